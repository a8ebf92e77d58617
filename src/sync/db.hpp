// The per-vault sync database: what each local file looked like when it last matched the server,
// the journal cursor, catalog rows, notebook modes, the attachment name map of an encrypted server,
// what the server holds, files whose transfer keeps failing, and small settings.
//
// Every operation takes the connection explicitly. The engine's connection is used only under the
// engine's database mutex; a short-lived connection of another thread meets it only inside SQLite
// (WAL, busy time-out 10 000 ms). Failures are texts "<context>: <database error>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/protocol.hpp"
#include "util/sqlite.hpp"

namespace orvik {

// Opens or creates the file, runs the schema batch, and adds `known.plain` and `known.enc` to a
// file made before they existed. Errors: "opening <path>: <error>", "sync schema: <error>",
// "sync schema: known.enc: <error>". The connection carries no SQLite mutex of its own: one
// thread at a time.
std::expected<SqliteConnection, std::string> open_sync_db(const std::string& path);

// The value of a kv key; a missing row, a NULL value and any database error all give nothing.
std::optional<std::string> sync_kv_get(SqliteConnection& db, std::string_view key);
std::expected<void, std::string> sync_kv_set(SqliteConnection& db, std::string_view key, std::string_view value);

// Writes the `known` row of a path; `enc` is 1 exactly when a plaintext digest is given.
std::expected<void, std::string> known_put(SqliteConnection& db, std::string_view path, std::string_view sha256,
                                           int64_t mtime, int64_t size, const std::optional<std::string>& plain);

// A failing statement of the sync database without a context of its own: Local with its text.
SyncError sync_db_error(const SqlError& error);

// "DELETE FROM known WHERE path=?"; failure: Local "known: <database error>".
std::expected<void, SyncError> known_delete(SqliteConnection& db, std::string_view path);

// The digest `srv` records for the path; no row, a failing statement or read all give nothing.
std::optional<std::string> srv_digest(SqliteConnection& db, std::string_view path);

// The server name of a local attachment name; no row and any error give nothing.
std::optional<std::string> blobmap_server_for(SqliteConnection& db, std::string_view plain);
// The local attachment name of a server name; no row and any error give nothing.
std::optional<std::string> blobmap_plain_for(SqliteConnection& db, std::string_view server);
std::expected<void, std::string> blobmap_put(SqliteConnection& db, std::string_view plain, std::string_view server);
// (plain, server) for each given name that has a row, in the given order.
std::vector<std::pair<std::string, std::string>> blobmap_server_names(SqliteConnection& db,
                                                                      const std::vector<std::string>& plains);

// With a digest stores what the server holds for `path`; without one forgets it.
std::expected<void, std::string> srv_set(SqliteConnection& db, std::string_view path,
                                         const std::optional<std::string>& sha256);

std::expected<void, std::string> stuck_clear(SqliteConnection& db, std::string_view path);
// Records a failed transfer: a new path gets tries 1; a known one gets tries + 1 and the new error
// and time (`at`, RFC 3339 in UTC).
std::expected<void, std::string> stuck_record(SqliteConnection& db, std::string_view path, std::string_view error);

// RFC 3339 text of a UTC time: "YYYY-MM-DDTHH:MM:SS", then ".fff", ".ffffff" or ".fffffffff" as the
// nanoseconds need (none when they are zero), then "+00:00".
std::string rfc3339_utc(int64_t seconds, int64_t nanos);
std::string rfc3339_utc_now();

}  // namespace orvik
