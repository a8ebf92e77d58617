// Start-up recovery after an update, and the relaunch script.
//
// The relaunch script is a fixed shell script started detached (its own session, standard
// streams on /dev/null, no other descriptor, not waited for). It waits until the program that
// started it has ended, starts the bundle's `Contents/MacOS/orvik-archive` in a session of its own,
// optionally waits for the new copy to confirm its start, and puts the previous version back when
// the new copy never comes up. Every file name it touches comes as a positional parameter:
//   1 the starting program's process id   2 the bundle to start   3 the previous version, or ""
//   4 always "" (no disk images here)     5 the log file          6 a file to delete after a
//   put-back, or ""                        7 the confirmation file awaited, or ""
//   8 a folder to remove when empty after a put-back, or ""
// Its lines go to the log as "<local time>  location: helper: <message>".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

using Path = std::filesystem::path;

inline constexpr std::string_view kUpdateTxnIdVariable = "ORVIK_UPDATE_TXN_ID";
inline constexpr int kRelaunchWaitChecks = 300;  // 0.2 s apart: one minute

// The application bundle around `path`: the nearest folder (the path itself included) whose name
// has the extension "app" (lower case, after a dot that is not the name's first character) and
// that holds a `Contents` folder.
std::optional<Path> enclosing_app_bundle(const Path& path);

// The script's text with the wait limit written in.
std::string relaunch_script(int wait_checks);

struct RelaunchArgs {
  Path bundle;
  std::optional<Path> previous;
  Path log_file;
  std::optional<Path> delete_after;
  std::optional<Path> confirmation;
  std::optional<Path> remove_if_empty;
  int wait_checks = kRelaunchWaitChecks;
};

// Starts the script (not waited for) with the program's environment copy minus the transaction
// id. Error: "relaunch: <system error>".
std::expected<void, std::string> run_relocation_helper(const RelaunchArgs& args);

// Writes the recovery's line "<local time>  reown: first start after the update was launched by
// the previous copy; restarting once through open" to the open descriptor and closes it.
std::expected<void, std::string> log_reown_restart(int fd);

// The recovery step of start-up. Answers true when this start is the first of an updated copy
// launched by its previous copy and the script that restarts it has been started: the caller then
// ends the process at once with status 0. `version` is the program's own version.
bool reown_after_update(const Path& data_folder, std::string_view version, int wait_checks = kRelaunchWaitChecks);

}  // namespace orvik
