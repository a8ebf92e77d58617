#include "app/lib.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "commands/sync_control.hpp"
#include "app/lib_hooks.hpp"
#include "capture/capture_settings.hpp"
#include "capture/capture_state.hpp"
#include "capture/capture_window.hpp"
#include "config/ai_config.hpp"
#include "shell/user_agent.hpp"
#include "notelock/key_archive.hpp"
#include "window_state.hpp"
#include "util/diag.hpp"
#include "util/events.hpp"
#include "util/executor.hpp"
#include "util/fs.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"
#include "util/guarded.hpp"
#include "vault/blob_copies.hpp"

namespace orvik {
namespace {

// ---- Process-wide values ----

using PathCell = Guarded<std::optional<Path>>;

Guarded<std::vector<std::string>>& pending_open_files() {
  static auto* files = new Guarded<std::vector<std::string>>;  // lives as long as the process, like its readers
  return *files;
}

PathCell& app_data_folder_cell() {
  static auto* cell = new PathCell;
  return *cell;
}

Guarded<std::shared_ptr<SecretStore>>& secret_store_cell() {
  static auto* cell = new Guarded<std::shared_ptr<SecretStore>>;
  return *cell;
}

std::shared_ptr<SecretStore> chosen_secret_store() { return secret_store_cell().get(); }

std::atomic<bool> g_glass_applied{false};

// ---- Small helpers ----

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The local path of one address, or nothing when it names no local file.
std::optional<std::string> local_path_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (!authority.empty() && !equals_ignoring_ascii_case(authority, "localhost")) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  return utf8_lossy(percent_decode(rest));
}

// ---- Setup steps ----

// The saved interface language picks the menu's language when it is one of the translations.
void apply_saved_menu_language(AppHandle& app, const Path& data_dir) {
  auto saved = read_file_bytes(ui_lang_path(data_dir));
  if (!saved) return;
  std::string_view lang = trim_ascii_space(*saved);
  if (lang != "ro" && lang != "ru") return;
  if (auto installed = install_app_menu(app, lang); !installed) diag("[menu]", installed.error());
}

void open_capture_window(AppHandle& app) {
  WindowConfig config;
  config.label = "capture";
  config.page = "capture.html";
  config.title = "Clip to ORVIK Archive";
  config.width = 560;
  config.height = 600;
  config.min_width = 420;
  config.min_height = 360;
  config.center = true;
  config.visible = false;
  config.always_on_top = true;
  config.visible_on_all_workspaces = true;
  auto window = app.create_window(config);
  if (!window) {
    diag("[capture]", fmt::format("окно подтверждения: {}", window.error()));
    return;
  }
  (*window)->on_window_event([&app](WindowEvent& event) { finish_capture(app, event); });
}

// The main window outlives its close button: closing hides it until it is shown again.
void hide_main_window_on_close(const std::shared_ptr<Window>& main) {
  std::weak_ptr<Window> weak = main;
  main->on_window_event([weak](WindowEvent& event) {
    if (event.kind() != WindowEventKind::CloseRequested) return;
    event.prevent_close();
    if (auto window = weak.lock()) (void)window->hide();
  });
}

std::expected<void, std::string> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

// ---- The context thread ----

struct ContextThreadResult {
  std::expected<AppContext, std::string> context = std::unexpected(std::string());
};

void* build_context_thread(void* arg) {
  auto* result = static_cast<ContextThreadResult*>(arg);
  result->context = app_context();
  return nullptr;
}

// The context is built on a thread with a large stack, as its construction needs one.
std::expected<AppContext, std::string> build_context_with_large_stack(bool& thread_failed) {
  thread_failed = false;
  ContextThreadResult result;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) {
    thread_failed = true;
    return std::unexpected(std::string());
  }
  int rc = pthread_attr_setstacksize(&attr, 8u << 20);
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread_failed = true;
    return std::unexpected(std::string());
  }
  pthread_join(thread, nullptr);
  return std::move(result.context);
}

}  // namespace

// ---- Start ----

AppBuilder make_app_builder() {
  AppBuilder builder;
  builder.menu = [](AppHandle& app) { return build_app_menu(app); };
  builder.on_menu_event = on_menu_event;

  Plugin shortcuts;
  shortcuts.name = std::string(kGlobalShortcutPlugin);
  shortcuts.on_shortcut = on_global_shortcut;
  builder.plugins.push_back(std::move(shortcuts));
  builder.plugins.push_back(updater_plugin());
  for (std::string_view name : {kOpenerPlugin, kDialogPlugin, kProcessPlugin}) {
    builder.plugins.push_back(Plugin{std::string(name)});
  }
  // The program's own named plug-ins stand for services of other platforms: they only register.
  auto no_setup = [](AppHandle&) -> std::expected<void, std::string> { return {}; };
  for (std::string_view name : {"tlstorage", "tlgdrive-off", "tlshare", "tlpicker", "tlkeystore"}) {
    Plugin own{std::string(name)};
    if (name == "tlstorage" || name == "tlshare" || name == "tlpicker") own.setup = no_setup;
    builder.plugins.push_back(std::move(own));
  }

  builder.uri_schemes.push_back(UriScheme{"notelock", serve_notelock_request});
  builder.invoke_handler = invoke_command;
  builder.setup = setup_app;
  return builder;
}

int run(Shell& shell) {
  // Test runs point the updater at a server of their own; only with the switch that admits
  // WebDriver, so an ordinary start never reads another configuration.
  if (const char* file = std::getenv("ORVIK_TEST_UPDATER_CONFIG");
      file && *file && test_automation_requested(std::getenv(kTestAutomationVariable))) {
    use_updater_config_file(file);
  }
  AppBuilder builder = make_app_builder();
  bool thread_failed = false;
  auto context = build_context_with_large_stack(thread_failed);
  if (thread_failed) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 context.error().c_str());
    return 101;
  }
  auto app = shell.build(std::move(builder), std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    return 101;
  }
  const int status = (*app)->run(on_run_event);
  shut_down_app((*app)->handle());
  return status;
}

void shut_down_app(AppHandle& app) {
  if (auto state = app.state().get<AppState>()) stop_running_sync(*state);
  close_event_sender();
}

// ---- Handlers ----

bool invoke_command(InvokeMessage&& message) { return dispatch_command(std::move(message)); }

void on_run_event(AppHandle& app, const RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::Reopen:
      show_main_window(app);
      break;
    case RunEvent::Kind::Opened: {
      auto paths = opened_file_paths(event.urls);
      if (paths.empty()) return;
      show_main_window(app);
      append_pending_open_files(paths);
      // The paths stay queued when the pages cannot be told; they take them when they start.
      if (auto sent = app.emit(kOpenFilesEvent, nullptr); !sent) diag("[open]", sent.error());
      break;
    }
    case RunEvent::Kind::ExitRequested:
      snapshot_main_window(app);
      break;
    default:
      break;
  }
}

void on_global_shortcut(AppHandle& app, const Shortcut& shortcut, ShortcutState state) {
  if (state != ShortcutState::Pressed) return;
  auto capture = app.state().get<Capture>();
  if (!capture) return;
  std::optional<std::string> id;
  {
    std::lock_guard lock(capture->shortcuts_mutex);
    for (const auto& [shortcut_id, text] : capture->shortcuts) {
      auto parsed = parse_shortcut(text);
      if (parsed && *parsed == shortcut) {
        id = shortcut_id;
        break;
      }
    }
  }
  if (!id) return;
  diag("[capture]", fmt::format("клавиша {}", *id));
  // A press while a capture runs starts another thread; refusing it is the worker's business.
  try {
    spawn_named_thread("capture", [&app, id = *id] { capture_hotkey_worker(app, id); });
  } catch (const std::system_error&) {
  }
}

// The steps run in this order; a later step may rely on an earlier one.
std::expected<void, std::string> setup_app(AppHandle& app) {
  // 1. The application data folder; without it the program cannot keep anything.
  auto folders = app_folders(app.context().identifier, current_folder_inputs());
  if (!folders.data_dir) return std::unexpected(folders.data_dir.error());
  const Path data_dir = *folders.data_dir;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("creating {}: {}", data_dir.string(), io_error_text(ec)));

  // 2. A pending update's one-time relaunch (may end the process).
  finish_pending_update_relaunch(app, data_dir);

  // 3. The main window: restored geometry, shown, geometry saving.
  if (auto main = app.get_window("main")) {
    restore_main_window_geometry(app, *main, data_dir);
    (void)main->show();
    if (auto started = start_main_window_geometry_saver(app, main); !started) return started;
  }

  // 4, 5. Folders other subsystems find without a state handle.
  app_data_folder_cell().set(data_dir);
  set_note_key_pins_path(data_dir / "note-key-pins.json");

  // 6. The menu in the saved interface language.
  apply_saved_menu_language(app, data_dir);

  // 7. The caches folder and the state every command handler receives.
  auto state = std::make_shared<AppState>(data_dir, folders.cache_dir, chosen_secret_store());
  // Locking a note removes its attachments' copies there, also those of earlier runs.
  add_blob_copies_folder(folders.cache_dir);
  app.state().manage(state);

  // 8. The AI settings check, once, off the main thread.
  std::shared_ptr<const SecretStore> secrets = state->secrets;
  if (auto started = start_detached_thread([data_dir, secrets] { check_ai_engine(data_dir, *secrets); }); !started)
    return started;

  // 9. The clipper.
  start_clipper(app, data_dir);

  // 10. Capture: its state, the converter window (again, should the clipper have skipped it) and
  // the hidden confirmation window.
  app.state().manage(std::make_shared<Capture>());
  open_converter_window(app);
  open_capture_window(app);

  // 11. The capture shortcuts.
  register_capture_shortcuts(app);

  // 12. The system's import entries.
  register_services_provider(app);

  // 13. No translucent window material exists here, so glass_applied stays false.

  // 14. The main window's close button hides it.
  if (auto main = app.get_window("main")) hide_main_window_on_close(main);
  return {};
}

// ---- Main window ----

void show_main_window(AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void snapshot_main_window(AppHandle& app) {
  if (!window_remember_enabled()) return;
  if (auto main = app.get_window("main")) snapshot_window_state(*main);
}

// ---- Files opened with the program ----

std::vector<std::string> opened_file_paths(const std::vector<std::string>& urls) {
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    if (auto path = local_path_of(url)) paths.push_back(std::move(*path));
  }
  return paths;
}

void append_pending_open_files(const std::vector<std::string>& paths) {
  pending_open_files().with([&](std::vector<std::string>& pending) {
    pending.insert(pending.end(), paths.begin(), paths.end());
  });
}

std::vector<std::string> take_pending_open_files() {
  return pending_open_files().exchange({});
}

// ---- Process-wide values ----

std::optional<Path> app_data_folder() {
  return app_data_folder_cell().get();
}

void use_secret_store(std::shared_ptr<SecretStore> secrets) { secret_store_cell().set(std::move(secrets)); }

bool glass_applied() { return g_glass_applied.load(); }

}  // namespace orvik
