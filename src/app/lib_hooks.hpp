// Entry points through which start-up reaches subsystems that are not part of the application
// core: the compiled-in context, the native menu, the updater, locked-note content, update
// recovery, window geometry, the clipper, capture and the import entry.
//
// Each function here is the one place its subsystem plugs in. Until that subsystem exists its body
// is an inert placeholder that does nothing (or answers "<command>: not available yet" where a
// command waits for it); the subsystem replaces the body with a call into its own code, keeping
// the signature. All are called on the main thread unless said otherwise.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;
struct AppState;

// ---- Application context ----
// The compiled-in context: identity, the declared main window, policy, scope, grants, pages.
// Built on a thread with a large stack; an error ends start-up.
std::expected<AppContext, std::string> app_context();

// ---- Native menu ----
// The menu bar in the current menu language.
std::expected<Menu, std::string> build_app_menu(AppHandle& app);
// The menu-event handler: own items announce themselves to the pages.
void on_menu_event(AppHandle& app, std::string_view item_id);
// Records the menu language `lang`, writes `ui-lang` and installs the menu in that language.
std::expected<void, std::string> install_app_menu(AppHandle& app, std::string_view lang);
// Where the saved interface language lives: `ui-lang` in the application data folder.
Path ui_lang_path(const Path& data_dir);

// ---- Updates ----
// The program's own updater plug-in with its default settings: its configuration is the context's
// `plugins.updater` object; one that does not read stops the build with the plug-in's message.
Plugin updater_plugin();
// Test runs only: the updater reads its configuration from this JSON file instead of the
// context's (orvik-cmd --updater-config, ORVIK_TEST_UPDATER_CONFIG with ORVIK_TEST_AUTOMATION=1).
void use_updater_config_file(const Path& file);
// Finishes a pending update's one-time relaunch; may end the process. Never fails.
void finish_pending_update_relaunch(AppHandle& app, const Path& data_dir);

// ---- Locked-note content ----
// Answers one request of the `notelock` scheme (off the main thread).
UriSchemeResponse serve_notelock_request(AppHandle& app, const UriSchemeRequest& request);

// ---- Window geometry ----
// Before the main window is shown: records the data folder for geometry saving, reads whether
// geometry is remembered (setting window_remember_enabled) and restores the saved frame.
void restore_main_window_geometry(AppHandle& app, Window& main, const Path& data_dir);
// After the main window is shown: starts the saver thread and registers the geometry handler on
// the window. The error (only "failed to spawn thread") stops start-up.
std::expected<void, std::string> start_main_window_geometry_saver(AppHandle& app,
                                                                  const std::shared_ptr<Window>& main);
// Saves the main window's geometry now (called while remembering is on).
void snapshot_window_state(Window& main);
// The bodies of the inline commands `window_state_get` and `window_state_set`.
std::expected<Json, std::string> window_state_get_answer(AppHandle& app, AppState& state);
std::expected<Json, std::string> window_state_set_answer(AppHandle& app, AppState& state, bool on);

// ---- Clipper ----
// Creates the clipper state and inbox, the converter window, the retry thread and the loopback
// server. Never fails; it logs its own failures.
void start_clipper(AppHandle& app, const Path& data_dir);
// Creates the hidden converter window unless it exists.
void open_converter_window(AppHandle& app);

// ---- Capture ----
// The body of a "capture" thread, started by a hot-key press with the shortcut's id.
void capture_hotkey_worker(AppHandle& app, std::string shortcut_id);

// ---- Import entry of the system ----
// Registers the program as a provider of the system's import entries (records the application
// handle for them first).
void register_services_provider(AppHandle& app);

}  // namespace orvik
