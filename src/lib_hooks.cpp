// Placeholders for the subsystems that plug in through lib_hooks.hpp. Each subsystem replaces its
// own bodies here with calls into its code.
#include "lib_hooks.hpp"

#include "app_state.hpp"

namespace orvik {

// Fills in a single window and returns the context by value, so no error arises here. The window's
// smallest size, 480 by 400, lies below its opening size of 1200 by 800.
std::expected<AppContext, std::string> app_context() {
  AppContext context;
  context.product_name = "ORVIK Archive";
  context.version = "3.1.19";
  context.identifier = "biz.orvik.archive";
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "ORVIK Archive";
  main.width = 1200;
  main.height = 800;
  main.min_width = 480;
  main.min_height = 400;
  main.visible = false;  // start-up shows it once its frame is restored
  main.transparent = true;
  main.title_hidden = true;
  context.windows.push_back(main);
  context.asset_scope = {"$APPDATA/**", "$APPCACHE/**", "$TEMP/orvik-archive-capture/**"};
  return context;
}

// An empty menu counts as a success, not as an error.
std::expected<Menu, std::string> build_app_menu(AppHandle&) { return Menu{}; }

void on_menu_event(AppHandle&, std::string_view) {}

// Answers success without touching the handle or the text it is given, so a caller that checks the
// result carries on.
std::expected<void, std::string> install_app_menu(AppHandle&, std::string_view) { return {}; }

// Joins the name to the folder and nothing more: the file need not exist, and no folder is
// created.
Path ui_lang_path(const Path& data_dir) { return data_dir / "ui-lang"; }

// The plugin is told apart by its name alone; its other members keep their defaults.
Plugin updater_plugin() {
  Plugin plugin;
  plugin.name = std::string(kUpdaterPlugin);
  return plugin;
}

void finish_pending_update_relaunch(AppHandle&, const Path&) {}

// Each request, whatever its address, gets status 404 with the response's other members at their
// defaults.
UriSchemeResponse serve_notelock_request(AppHandle&, const UriSchemeRequest&) {
  UriSchemeResponse response;
  response.status = 404;
  return response;
}

void restore_main_window_geometry(AppHandle&, Window&, const Path&) {}

// Reports success with no saver running, and takes no share of the window's ownership.
std::expected<void, std::string> start_main_window_geometry_saver(AppHandle&, const std::shared_ptr<Window>&) {
  return {};
}

void snapshot_window_state(Window&) {}

// An error instead of an empty value, so that the caller cannot take the answer for a stored
// state.
std::expected<Json, std::string> window_state_get_answer(AppHandle&, AppState&) {
  return std::unexpected(std::string("window_state_get: not available yet"));
}

// The flag is ignored and the error names this command, which tells its failure apart from that of
// the getter.
std::expected<Json, std::string> window_state_set_answer(AppHandle&, AppState&, bool) {
  return std::unexpected(std::string("window_state_set: not available yet"));
}

void check_ai_engine(const Path&) {}

void start_clipper(AppHandle&, const Path&) {}

void open_converter_window(AppHandle&) {}

void manage_capture_state(AppHandle&) {}

void finish_capture(AppHandle&, WindowEvent&) {}

// No capture hot-keys are registered until capture itself can run.
Json load_capture_settings(AppHandle&) { return Json::object(); }

// Returns at once, so a thread given this as its body ends immediately.
void capture_hotkey_worker(AppHandle&, std::string) {}

void register_services_provider(AppHandle&) {}

}  // namespace orvik
