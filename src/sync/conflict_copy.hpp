// Sync's own conflict copies: when a download would overwrite a local version that changed since
// the last sync, that version is kept beside it under a name of sync's own, and uploaded later like
// any new file.
//
// The name rule is pure. Keeping a copy never replaces a file that already has the copy's name (two
// conflicts of one file in one millisecond keep both copies) and never loses the local version: when
// no copy can be made the caller must leave the local file in place. Thread-safe; the caller holds
// the note write lock around the copy and the install that follows it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// True when the fourth "/"-separated segment of the path is exactly "history" (the history slots
// of a note, notes/<shard>/<id>/history/<n>.json).
bool is_history_path(std::string_view path);

// The conflict-copy path of a vault-relative path: the path without its final ".json", then
// ".conflict-<label>-<ms>.json", in the same folder. Nothing for "vault.json" (it is merged), for
// attachments (named by content), for history slots, for copies made by cloud folders (".Conflict",
// ".conflicted", ".conflict-", ".sync-conflict-" anywhere in the path) and for paths that do not
// end with ".json" (case-sensitive) or are shorter than 5 characters.
std::optional<std::string> conflict_copy_path(std::string_view path, std::string_view device_label, int64_t time_ms);

// Moves the local file `local` (whose vault-relative path is `path`) to its conflict-copy name in
// the same folder, starting at the time `time_ms`. The move never replaces an existing file: when
// the name is taken the time is raised by one millisecond and the move tried again, at most 1000
// times. Answers the vault-relative path of the copy, or the system's error text when the copy
// could not be made (the local file is then where it was). `path` must admit a copy.
std::expected<std::string, std::string> keep_conflict_copy(const std::filesystem::path& local, std::string_view path,
                                                           std::string_view device_label, int64_t time_ms);

}  // namespace orvik
