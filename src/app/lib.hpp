// The desktop application's start: what the program hangs on the shell, the handlers the shell
// calls on its main thread, the setup hook, and the process-wide values start-up leaves behind.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The event that tells the pages to take the opened files with `open_files_take`.
inline constexpr std::string_view kOpenFilesEvent = "open-files";

// ---- Start ----

// The builder in registration order: menu and menu-event handler; plug-ins (global shortcut with
// on_global_shortcut, updater, opener, dialog, process, then tlstorage, tlgdrive-off, tlshare,
// tlpicker, tlkeystore); the `notelock` scheme; invoke_command; setup_app.
AppBuilder make_app_builder();

// Builds the context on a thread with an 8 MiB stack, builds the application on `shell` and runs
// its event loop on the calling (main) thread. Returns the process's exit status: the loop's exit
// code, or 101 after a start-up failure (its message written to standard error).
int run(Shell& shell);

// What the program does once its event loop has ended, before the application goes: stops the
// running sync engine (its threads end on their own; nothing waits for them) and closes the event
// slot, waiting for the events being sent, so that no background thread reaches the application
// afterwards.
void shut_down_app(AppHandle& app);

// ---- Handlers the shell calls on the main thread ----

// The invoke handler: hands the message to dispatch_command.
bool invoke_command(InvokeMessage&& message);

// The run-event handler: Reopen shows the main window; Opened queues the files and announces
// them; ExitRequested saves the main window's geometry; everything else is ignored.
void on_run_event(AppHandle& app, const RunEvent& event);

// The global-shortcut handler: a press of a registered capture hot-key starts a "capture" thread.
void on_global_shortcut(AppHandle& app, const Shortcut& shortcut, ShortcutState state);

// The setup hook (see setup_app in lib.cpp for the steps). Fails only when the application data
// folder cannot be resolved or created.
std::expected<void, std::string> setup_app(AppHandle& app);

// ---- Main window ----

// Unminimizes, shows and focuses the window `main`, ignoring failures; nothing without one.
void show_main_window(AppHandle& app);
// Saves the main window's geometry when remembering is on and the window exists.
void snapshot_main_window(AppHandle& app);

// ---- Files opened with the program ----

// The local paths of the addresses of an Opened event, in order: an address with a path and no
// host (or the host "localhost") gives its percent-decoded path, invalid UTF-8 replaced by U+FFFD;
// others are skipped.
std::vector<std::string> opened_file_paths(const std::vector<std::string>& urls);
// The process-wide list of opened files waiting for the pages, under its own mutex.
void append_pending_open_files(const std::vector<std::string>& paths);
// Takes the whole list, oldest first, leaving it empty.
std::vector<std::string> take_pending_open_files();

// ---- Process-wide values set at start-up ----

// The secret store the setup hook gives `AppState`: the desktop program hands in the system's
// keyring before it starts; without one, secrets are kept in memory for the life of the process.
void use_secret_store(std::shared_ptr<SecretStore> secrets);

// The application data folder, once the setup hook has recorded it.
std::optional<Path> app_data_folder();
// Whether the main window got a translucent background. This platform has none: always false.
bool glass_applied();

}  // namespace orvik
