// Placeholders for the subsystems that plug in through lib_hooks.hpp. Each subsystem replaces its
// own bodies here with calls into its code.
#include "app/lib_hooks.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "app/lib.hpp"
#include "app/menu.hpp"
#include "capture/capture_log.hpp"
#include "capture/frontmost_capture.hpp"
#include "capture/window_reader.hpp"
#include "clipper/clipper_state.hpp"
#include "clipper/converter.hpp"
#include "clipper/inbox.hpp"
#include "clipper/loopback.hpp"
#include "commands/app_state.hpp"
#include "notelock/scheme.hpp"
#include "share/share_save.hpp"
#include "update_txn/relaunch.hpp"
#include "updater/config.hpp"
#include "updater/plugin.hpp"
#include "util/diag.hpp"
#include "util/executor.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "window_state.hpp"

namespace orvik {

std::expected<AppContext, std::string> app_context() { return make_app_context(); }

std::expected<Menu, std::string> build_app_menu(AppHandle& app) {
  const AppContext& context = app.context();
  AboutInfo about{context.product_name, context.version, context.copyright, context.publisher};
  return app_menu_tree(menu_language(current_menu_language()), about);
}

void on_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == kShowMainItem) {
    show_main_window(app);
    return;
  }
  auto event = menu_event_for(item_id);
  if (!event) return;
  if (auto sent = app.emit(*event, nullptr); !sent) diag("[menu]", fmt::format("событие {}: {}", *event, sent.error()));
}

std::expected<void, std::string> install_app_menu(AppHandle& app, std::string_view lang) {
  const std::string chosen(menu_language(lang));
  set_current_menu_language(chosen);
  // The saved language only picks the next start's menu: a failed write is not worth a refusal.
  // Written as every settings file is, so a crash never leaves a cut or empty file behind.
  if (auto data_dir = app_folders(app.context().identifier, current_folder_inputs()).data_dir)
    (void)write_file_atomic(ui_lang_path(*data_dir), chosen);
  auto menu = build_app_menu(app);
  if (!menu) return std::unexpected(menu.error());
  return app.set_menu(std::move(*menu));
}

Path ui_lang_path(const Path& data_dir) { return data_dir / "ui-lang"; }

namespace {

std::mutex g_updater_config_mutex;
std::optional<Path> g_updater_config_file;

std::expected<std::string, std::string> updater_config_text(const AppContext& context) {
  std::optional<Path> file;
  {
    std::lock_guard lock(g_updater_config_mutex);
    file = g_updater_config_file;
  }
  if (file) {
    auto text = read_file_bytes(*file);
    if (!text) return std::unexpected(fmt::format("reading {}: {}", file->string(), text.error()));
    return *text;
  }
  auto it = context.plugin_config.find(std::string(kUpdaterPlugin));
  return it == context.plugin_config.end() ? std::string("null") : it->dump();
}

}  // namespace

void use_updater_config_file(const Path& file) {
  std::lock_guard lock(g_updater_config_mutex);
  g_updater_config_file = file;
}

Plugin updater_plugin() {
  Plugin plugin;
  plugin.name = std::string(kUpdaterPlugin);
  plugin.setup = [](AppHandle& app) -> std::expected<void, std::string> {
    auto text = updater_config_text(app.context());
    if (!text) return std::unexpected(text.error());
    return updater::read_updater_config(app, *text);
  };
  plugin.on_command = updater::updater_command;
  return plugin;
}

void finish_pending_update_relaunch(AppHandle& app, const Path& data_dir) {
  if (!reown_after_update(data_dir, app.context().version)) return;
  // The relaunch script starts the updated copy once this process has ended: end it now, before
  // any window shows or a background thread starts.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

UriSchemeResponse serve_notelock_request(AppHandle&, const UriSchemeRequest& request) {
  NotelockResponse served = orvik::serve_notelock_request(request.uri);
  UriSchemeResponse response;
  response.status = served.status;
  response.headers = std::move(served.headers);
  response.body = std::move(served.body);
  return response;
}

void restore_main_window_geometry(AppHandle& app, Window& main, const Path& data_dir) {
  restore_window_geometry(app, main, data_dir);
}

std::expected<void, std::string> start_main_window_geometry_saver(AppHandle&, const std::shared_ptr<Window>& main) {
  return start_geometry_saver(main);
}

void snapshot_window_state(Window& main) { take_window_snapshot(main); }

std::expected<Json, std::string> window_state_get_answer(AppHandle&, AppState& state) {
  return Json(window_state_get_value(state.data_dir));
}

std::expected<Json, std::string> window_state_set_answer(AppHandle& app, AppState& state, bool on) {
  auto set = window_state_set_value(state.data_dir, on, [&app] { snapshot_main_window(app); });
  if (!set) return std::unexpected(set.error());
  return Json(*set);
}

void start_clipper(AppHandle& app, const Path& data_dir) {
  // The capture log belongs to the program's state, which this layer hands down as a lookup.
  set_capture_log_folder([](AppHandle& handle) -> std::optional<Path> {
    auto state = handle.state().get<AppState>();
    if (!state) return std::nullopt;
    return state->data_dir;
  });

  AppHandle* handle = &app;
  auto clipper = std::make_shared<ClipperState>(
      data_dir, [handle]() -> std::expected<std::shared_ptr<VaultSession>, std::string> {
        auto state = handle->state().get<AppState>();
        if (!state) return std::unexpected(std::string("no vault is open"));
        return current_vault(*state);
      });
  clipper->share_builder = save_share_clip;
  std::error_code ec;
  std::filesystem::create_directories(clipper_inbox_path(data_dir), ec);
  if (ec) {
    diag("[clipper]", fmt::format("inbox: {}", io_error_text(ec)));
    return;
  }
  app.state().manage(clipper);
  // A state already in the store stays; the rest of the clipper works with that one.
  clipper = app.state().get<ClipperState>();

  open_converter_window(app);
  // The thread keeps the state alive; the application outlives it (the process ends with it).
  if (!try_spawn_named_thread("clipper-retry", [handle, clipper] { clipper_inbox_loop(*handle, *clipper); })) {
    diag("[clipper]", "retry thread: failed to spawn thread");
  }
  // The store keeps the server for the life of the process.
  if (std::shared_ptr<LoopbackServer> server = start_loopback_server(*clipper)) app.state().manage(server);
}

void capture_hotkey_worker(AppHandle& app, std::string shortcut_id) {
  run_capture_hotkey(app, shortcut_id, [](AppHandle& handle, bool area, uint64_t closed_at_start) {
    CaptureTools tools;
    tools.read_window = [](const std::optional<FrontWindow>& front) {
      return read_frontmost_window(*desktop_session(), front);
    };
    if (auto state = handle.state().get<AppState>()) tools.cache_dir = state->cache_dir;
    tools.own_pid = static_cast<int64_t>(::getpid());
    return capture_frontmost(handle, area, closed_at_start, tools);
  });
}

void register_services_provider(AppHandle&) {}

}  // namespace orvik
