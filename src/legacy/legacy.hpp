// Moving the earlier version's data over: its per-vault index and sync databases, the device keys
// of sync encryption and the small settings files, from the earlier program's data folder (beside
// this program's, named "com.pelmorin.tavlen") into this program's data folder, once, before this
// program has a vault of its own.
//
// The earlier folder is only ever read. A database is copied with "VACUUM INTO" to "<name>.part"
// in the data folder, its row counts compared with the earlier database's, and only when every copy
// matches are the copies switched to their final names. A database left in WAL mode is read from
// a private snapshot of its files taken into the data folder, so that SQLite creates no shared-
// memory or log file in the earlier program's folder.
//
// Files that hold secrets (device keys, settings) are written owner-only from their first byte
// and renamed into place; `config.json` is replaced under the settings-file lock, so a settings
// write running at the same moment comes after the copy rather than undoing it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The earlier program's data folder: the data folder's parent joined with "com.pelmorin.tavlen";
// empty when the data folder has no parent.
Path legacy_dir_for(const Path& data_dir);

// The folder's entries whose names begin with `prefix` and end with `suffix`, sorted by path. An
// unlistable folder gives none; unreadable entries are passed over; the kind is not looked at.
std::vector<Path> list_prefixed_files(const Path& folder, std::string_view prefix, std::string_view suffix);

// Opens a database read-only, without the connection's own mutex, with the "UNICASE" collation
// the earlier index's schema names. Errors: "<path>: <error>", or the database's error text when
// the collation cannot be registered.
std::expected<SqliteConnection, std::string> open_legacy_db(const Path& path);

// {"notes": n, "note_vec": n, "blob_text": n, "tag_llm": n}, in that order, for the tables that can
// be counted; an empty object when the database cannot be opened.
OrderedJson table_row_counts(const Path& path);

struct LegacyStatus {
  bool available = false;
  std::string legacy_dir;
  std::optional<std::string> last_vault;
  bool running = false;

  // {"available", "legacyDir", "lastVault", "running"} in that order.
  OrderedJson to_json() const;
};

// Whether the earlier application runs; the platform probe in the program, a fake in tests.
using RunningProbe = std::function<bool()>;

// Whether there is anything to move: the earlier folder holds an index database while this
// program's data folder holds none and its config.json names no last vault.
LegacyStatus read_legacy_status(const Path& data_dir, const RunningProbe& running);

// The move. Answers {"databases": [{"file", "rows"}...], "files": [...], "lastVault"}. Errors:
// "Quit the previous ORVIK Archive first: it keeps syncing, and the copy would fall behind.",
// "Nothing to move: no previous version, or this app already has a vault.", the opening errors of
// open_legacy_db, "Row counts differ after copying, nothing was switched: <problems>", and system
// error texts of the folder creation, the switch and the small files' copies.
// Points at which tests step into a move: after each database copy was made (its ".part" path),
// and while the settings-file lock is held for the copy of config.json, before it is written.
struct LegacyMoveHooks {
  std::function<void(const Path& part)> after_copy;
  std::function<void()> before_config;
};
std::expected<OrderedJson, std::string> migrate_legacy_data(const Path& data_dir, const RunningProbe& running,
                                                            const LegacyMoveHooks& hooks = {});

}  // namespace orvik
