// The update transaction's commands: begin before an update is installed, abort when installing
// failed, confirm once the new version has started and opened its vault, and whether one is
// pending. Every decision is one line in the update log.
//
// Begin records where the previous copy of the bundle will wait (`.vessa_current_app-<id>` beside
// the running bundle) and sets ORVIK_UPDATE_TXN_ID in the environment copy children inherit.
// Confirm and abort remove a previous copy only after the safety checks: a real folder (not a
// link) of the program's own naming, beside the running bundle, owned by this user and writable
// by nobody else. Abort and the empty-folder cases remove only empty folders, never recursively.
//
// The running bundle comes from the executable path and the running version is handed in, so
// tests run these on temporary trees.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

using Path = std::filesystem::path;

// Where the program runs: the application data folder (none before start-up recorded it), the
// executable path read at start (or its error) and the program's version.
struct TxnRunning {
  std::optional<Path> data_folder;
  std::expected<Path, std::string> executable = std::unexpected(std::string());
  std::string version;
};

// ---- Folder operations ----

struct PathPresence {
  enum class Kind { Present, Absent, Unknown };
  Kind kind = Kind::Absent;
  std::string error;  // Unknown
};
// The path itself, a final link not followed (a dangling link is present).
PathPresence path_presence(const Path& path);
// True only for a directory (not a link) that can be listed and has no entries.
bool is_empty_folder(const Path& path);
// The canonical path; the path unchanged when something in it does not exist; any other failure
// is the refusal "<path> cannot be checked (<error>)".
std::expected<Path, std::string> canonical_or_raw(const Path& path);
bool same_location(const Path& a, const Path& b);

struct RemovalCheck {
  enum class Kind { Allowed, Refused, Unknown };
  Kind kind = Kind::Allowed;
  std::string reason;
};
RemovalCheck check_removable_dir(const Path& folder, const Path& running_bundle);

struct EmptyFolderRemoval {
  bool removed = false;
  std::string reason;  // when not removed
  bool may_drop = true;
  std::string note;    // when the record must stay
};
EmptyFolderRemoval remove_empty_folder(const Path& folder, const Path& running_bundle);

// ---- The transactions ----

// Answers the new id, or the error text. The kind is checked by the command.
std::expected<std::string, std::string> begin_update_txn(const TxnRunning& running, std::string_view to_version);
// Both answer the lines they logged, in order (also appended to the update log).
std::vector<std::string> confirm_update_txn(const TxnRunning& running);
std::vector<std::string> abort_update_txn(const TxnRunning& running, std::string_view id);
bool update_txn_pending(const std::optional<Path>& data_folder);

}  // namespace orvik
