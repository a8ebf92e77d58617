// Which vault files take part in sync, in which class they travel, which note a path belongs to,
// and the one `known` row that tells a path's last synchronised state.
//
// Paths are vault-relative with "/" between segments. Nothing here holds state; the path rules are
// thread-safe, `known_entry` uses the sync database connection (its caller holds the engine's
// database mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"
#include "vault/paths.hpp"

namespace orvik {

// True for the files that the local side offers to the server: vault.json, note files
// notes/<shard>/<id>/<name>.json, attachments blobs/<shard>/<64 hex> and the small records of
// tags/, notebooks/, favorites/, searches/ and settings/. Refuses every shape that could leave the
// vault folder or name an unfinished write (empty, "." and ".." segments, backslashes, ".tmp-",
// bytes outside A-Z a-z 0-9 . _ -, more than 1024 bytes). keys/vault-key.json and catalog files
// travel through their own steps and are not syncable paths.
bool is_syncable_path(std::string_view path);

// Upload order class: 0 attachment, 1 vault.json, 2 any other path, 3 note folder content.
int path_class(std::string_view path);

// notes/<a>/<b>/note.json: begins "notes/", ends "/note.json", exactly 4 segments.
bool is_note_json_path(std::string_view path);

// The third segment of a path whose first segment is "notes" and which has a second one; the id
// is not checked.
std::optional<std::string> note_id_of_path(std::string_view path);

// "blobs/<first two characters>/<hash>" for a hash of at least two characters.
std::string attachment_server_path(std::string_view hash);

// The read shape of a `known` row.
struct KnownEntry {
  std::string sha256;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  int64_t size = 0;
  std::optional<std::string> plain;
  bool enc = false;
  friend bool operator==(const KnownEntry&, const KnownEntry&) = default;
};

// The `known` row of `path`, through the connection's statement cache. No row, a failing statement
// and a column of the wrong type all give nothing.
std::optional<KnownEntry> known_entry(SqliteConnection& db, std::string_view path);
// The row read from the current row of `stmt`, whose columns from `first` on are "sha256, mtime,
// size, plain, enc"; nothing when a column has the wrong type.
std::optional<KnownEntry> known_entry_of_row(const SqliteStatement& stmt, int first);

// True when the note's folder holds a note.json; an invalid id gives false.
bool note_file_exists(const Path& vault, std::string_view id);
// The ids among `ids` for which note_file_exists is false, in their order. The looks run side by
// side: a pull asks for hundreds or thousands at a time.
std::vector<std::string> ids_without_note_file(const Path& vault, const std::vector<std::string>& ids);

// Modification time (nanoseconds since the Unix epoch, from stat's st_mtim) and size of a regular
// file; nothing for a missing file or anything that is not a regular file.
struct SyncFileStamp {
  int64_t mtime = 0;
  int64_t size = 0;
  friend bool operator==(const SyncFileStamp&, const SyncFileStamp&) = default;
};
std::optional<SyncFileStamp> file_stamp(const Path& path);

}  // namespace orvik
