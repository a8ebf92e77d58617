// Ids, attachment names and the paths built from them; the listing of a vault's note files; and
// white-space folding for short texts shown in listings.
//
// A record id is 3 to 64 characters of a-z, 0-9 and '-'. It names note folders and record files,
// so every id that arrives from outside (a command, a file's contents) goes through this rule
// before it becomes part of a path. An attachment name is the lower-case hex SHA-256 of its bytes.
//
// Nothing here holds state or takes a lock; every function is thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The record-id rule: 3 to 64 bytes, each a-z, 0-9 or '-'.
bool is_record_id(std::string_view id);
// The attachment-name rule: exactly 64 bytes, each 0-9 or a-f.
bool is_blob_name(std::string_view name);

// A name made by a cloud-synchronised folder for a conflicting copy (".Conflict", ".conflicted",
// ".conflict-", ".sync-conflict-", exact case). Such files are passed over by the vault listings.
bool is_conflict_copy_name(std::string_view name);

// <vault>/notes/<first two characters of id>/<id>; error "invalid note id: <id>".
std::expected<Path, std::string> note_dir(const Path& vault, std::string_view id);
// <vault>/blobs/<first two characters of name>/<name>; error "invalid sha256: <name>".
std::expected<Path, std::string> blob_file_path(const Path& vault, std::string_view name);

// read_json_file of note.json in note_dir(vault, id); the errors of either.
std::expected<Json, std::string> read_note_json(const Path& vault, std::string_view id);

// The text under "id" of a JSON object; error "no id" when there is none. The form is not
// checked: pass it through note_dir or is_record_id before it names anything on disk.
std::expected<std::string, std::string> json_note_id(const Json& value);

struct NoteFileEntry {
  std::string id;
  // Always "notes/<first two characters of id>/<id>/note.json", whatever shard the file was in.
  std::string rel_path;
  // Modification time in whole milliseconds since the epoch (negative before 1970).
  int64_t mtime = 0;
  uint64_t size = 0;

  friend bool operator==(const NoteFileEntry&, const NoteFileEntry&) = default;
};

// The entry for the note file at `path` (status read following a symbolic link), or nothing when
// the status cannot be read, the file is not a regular file, or `id` breaks the record-id rule.
std::optional<NoteFileEntry> note_file_entry(const Path& path, std::string_view id);

struct NoteFileScan {
  std::vector<NoteFileEntry> entries;
  // Conflict copies met (files and folders), which are otherwise ignored.
  size_t conflict_copies = 0;
};

// Lists every notes/<shard>/<id>/note.json of the vault, shards walked in parallel on the shared
// pool, in the order the file system lists them. History folders are not entered, symbolic links
// are not followed, unreadable folders are skipped. Reads file status only; never fails.
NoteFileScan scan_note_files(const Path& vault);

// The ids of scan_note_files, in its order.
std::vector<std::string> vault_note_entries(const Path& vault);

// Folds runs of Unicode white space: dropped at both ends, one space between words; the result is
// cut to at most 300 characters without leaving a space at its end.
std::string normalize_whitespace(std::string_view text);

// True when the id follows the record-id rule and <vault>/secure/<id>/notebook.json is a regular
// file (a symbolic link is followed). Never fails.
bool is_secure_notebook(const Path& vault, std::string_view notebook_id);

}  // namespace orvik
