// Opening a vault's index file: the connection settings every index connection gets, the check at
// vault open that clears an interrupted rebuild's leftovers and replaces an unreadable file, and
// the file operations on an index file with its write-ahead-log companions ("-wal", "-shm").
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/sqlite.hpp"

namespace orvik {

using Path = std::filesystem::path;

// Read-write, create, URI file names, no SQLite mutex (0x8046).
inline constexpr int kIndexOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// In what state `open_index_checked` found the index.
enum class IndexOpenState {
  Ready,         // current schema, holds notes
  NeedsRebuild,  // another schema version that still holds notes: migrated in place and kept
  NeedsFill,     // new, emptied or recreated, or without notes
};

// Opens one connection to an index file with the connection settings (write-ahead log, normal
// synchronisation, in-memory temporary storage, 32000 KiB cache, 10 s busy timeout, secure delete)
// and the "UNICASE" collation. Errors: "opening index <path>: <error>", "pragma: <error>",
// "collation: <error>". The connection has no mutex: its owner lets one thread use it at a time.
std::expected<SqliteConnection, std::string> open_index_db(const Path& path);

// The session's writer: open_index_db with a cache of 8000 KiB. When a write rebalances b-tree
// pages SQLite renumbers them through a page number far past the file's end, and the commit then
// walks the connection's whole page cache to drop what lies past the end: a save's commit costs
// more the larger the writer's cache. A bulk change's writes fit in this one; a pull's at a large
// index do not, and its hold of the merges gives the writer a larger cache meanwhile
// (index_hold_merges). The readers, which never rebalance, keep the larger cache.
inline constexpr int kWriterCacheKiB = 8000;
std::expected<SqliteConnection, std::string> open_index_writer(const Path& path);

struct CheckedIndex {
  SqliteConnection conn;
  IndexOpenState state = IndexOpenState::NeedsFill;
};

// The first connection of a vault open. Removes an interrupted rebuild's side file, deletes an
// index file SQLite cannot read (both with a "[index]" line on standard error), opens the file,
// brings its schema up to date and tells the state. Runs before the session exists, so nothing
// else uses the file meanwhile. The connection is opened as the writer (open_index_writer).
std::expected<CheckedIndex, std::string> open_index_checked(const Path& index_path);

// The result of "SELECT EXISTS(SELECT 1 FROM notes)".
std::expected<int64_t, std::string> vault_has_notes(SqliteConnection& conn);
// True when the index holds a note; false also when the question fails.
bool index_has_notes(SqliteConnection& conn);

// The rebuild side file: the index file's name with ".rebuild" appended, in the same folder.
Path rebuild_db_path(const Path& index_path);

// The second name the previous index file keeps while a rebuilt one is swapped in: the index
// file's name with ".previous" appended, in the same folder. A leftover is removed at the next open.
Path previous_index_path(const Path& index_path);

// Removes the file, then "-wal", then "-shm". A missing file is no error; the first other failure
// stops and is returned as "removing <path>: <error>".
std::expected<void, std::string> remove_db_with_companions(const Path& path);

}  // namespace orvik
