#include "sync/db.hpp"

#include <time.h>

#include <fmt/format.h>

namespace orvik {
namespace {

// The busy timeout comes first: the switch to WAL takes a lock, and without the timeout a second
// connection opening while another holds the file fails at once with "database is locked".
constexpr std::string_view kSchema =
    "PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE IF NOT EXISTS known(path TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mtime INTEGER NOT NULL, "
    "size INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS catalog(id TEXT PRIMARY KEY, notebook TEXT, title TEXT, snippet TEXT, tags TEXT, "
    "created INTEGER, updated INTEGER, deleted_at INTEGER, thumb TEXT, size_bytes INTEGER);"
    "CREATE INDEX IF NOT EXISTS catalog_nb ON catalog(notebook);"
    "CREATE TABLE IF NOT EXISTS nb_mode(notebook TEXT PRIMARY KEY, mode TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS blobmap(plain TEXT PRIMARY KEY, server TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS blobmap_server ON blobmap(server);"
    "CREATE TABLE IF NOT EXISTS srv(path TEXT PRIMARY KEY, sha256 TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS stuck(path TEXT PRIMARY KEY, err TEXT NOT NULL, at TEXT NOT NULL, "
    "tries INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS seen(path TEXT PRIMARY KEY);";

// Rows that exist before the change get a NULL `plain` and `enc` 0, so they read as not encrypted
// and their `sha256` stays the digest to compare with.
constexpr std::string_view kAddPlainColumns =
    "ALTER TABLE known ADD COLUMN plain TEXT; ALTER TABLE known ADD COLUMN enc INTEGER NOT NULL DEFAULT 0;";

std::string failure(std::string_view context, const SqlError& error) { return sql_error_text(context, error); }

// Runs one cached statement to its end with the binds `bind` applies.
template <typename Bind>
std::expected<void, std::string> run_cached(SqliteConnection& db, std::string_view context, std::string_view sql,
                                            Bind&& bind) {
  // Preparing and running fail with the same `context`, so the text names the table but not which
  // of the two steps failed.
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(failure(context, stmt.error()));
  bind(**stmt);
  if (auto done = (*stmt)->run(); !done) return std::unexpected(failure(context, done.error()));
  return {};
}

}  // namespace

std::expected<SqliteConnection, std::string> open_sync_db(const std::string& path) {
  auto db = SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(fmt::format("opening {}: {}", path, db.error().message));
  // The batch runs on every open, so each statement in it must be harmless on a file that already
  // has the tables; hence IF NOT EXISTS throughout.
  if (auto done = db->exec(kSchema); !done) return std::unexpected("sync schema: " + done.error().message);
  // Preparing is enough as a test, since SQLite resolves column names then and no row is read. The
  // schema batch creates `known` without these columns, so a new file takes this path too.
  if (!db->prepare("SELECT plain, enc FROM known LIMIT 0")) {
    if (auto done = db->exec(kAddPlainColumns); !done)
      return std::unexpected("sync schema: known.enc: " + done.error().message);
  }
  return std::move(*db);
}

std::optional<std::string> sync_kv_get(SqliteConnection& db, std::string_view key) {
  auto stmt = db.prepare("SELECT v FROM kv WHERE k=?");
  if (!stmt) return std::nullopt;
  stmt->bind_text(1, key);
  // Two levels: the outer value is missing when the step failed, the inner one is false when no
  // row matched.
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

std::expected<void, std::string> sync_kv_set(SqliteConnection& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare("INSERT OR REPLACE INTO kv(k,v) VALUES(?,?)");
  if (!stmt) return std::unexpected(failure("kv", stmt.error()));
  stmt->bind_text(1, key).bind_text(2, value);
  if (auto done = stmt->run(); !done) return std::unexpected(failure("kv", done.error()));
  return {};
}

std::expected<void, std::string> known_put(SqliteConnection& db, std::string_view path, std::string_view sha256,
                                           int64_t mtime, int64_t size, const std::optional<std::string>& plain) {
  // REPLACE puts a whole new row in place of the old one, so a call without `plain` also clears a
  // digest stored earlier and sets `enc` back to 0.
  return run_cached(db, "known",
                    "INSERT OR REPLACE INTO known(path,sha256,mtime,size,plain,enc) VALUES(?,?,?,?,?,?)",
                    [&](SqliteStatement& s) {
                      s.bind_text(1, path).bind_text(2, sha256).bind_int64(3, mtime).bind_int64(4, size);
                      s.bind_opt_text(5, plain).bind_int64(6, plain ? 1 : 0);
                    });
}

SyncError sync_db_error(const SqlError& error) { return SyncError::local(error.message); }

std::expected<void, SyncError> known_delete(SqliteConnection& db, std::string_view path) {
  auto done = run_cached(db, "known", "DELETE FROM known WHERE path=?", [&](SqliteStatement& s) { s.bind_text(1, path); });
  if (!done) return std::unexpected(SyncError::local(done.error()));
  return {};
}

namespace {

// Shared by the three lookups below. It steps once, so when several rows match it answers the
// first one SQLite finds.
std::optional<std::string> first_text_of(SqliteConnection& db, std::string_view sql, std::string_view name) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::nullopt;
  (*stmt)->bind_text(1, name);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  return (*stmt)->column_text(0);
}

}  // namespace

std::optional<std::string> srv_digest(SqliteConnection& db, std::string_view path) {
  return first_text_of(db, "SELECT sha256 FROM srv WHERE path=?", path);
}

std::optional<std::string> blobmap_server_for(SqliteConnection& db, std::string_view plain) {
  return first_text_of(db, "SELECT server FROM blobmap WHERE plain=?", plain);
}

// `server` has an index but no unique constraint: if two local names map to one server name, which
// of them comes back is not fixed.
std::optional<std::string> blobmap_plain_for(SqliteConnection& db, std::string_view server) {
  return first_text_of(db, "SELECT plain FROM blobmap WHERE server=?", server);
}

std::expected<void, std::string> blobmap_put(SqliteConnection& db, std::string_view plain, std::string_view server) {
  return run_cached(db, "blobmap", "INSERT OR REPLACE INTO blobmap(plain, server) VALUES(?,?)",
                    [&](SqliteStatement& s) { s.bind_text(1, plain).bind_text(2, server); });
}

std::vector<std::pair<std::string, std::string>> blobmap_server_names(SqliteConnection& db,
                                                                      const std::vector<std::string>& plains) {
  std::vector<std::pair<std::string, std::string>> out;
  // A name without a row is left out, so the result can be shorter than the input and positions do
  // not match: a, b, c with rows for a and c give two pairs. Callers go by the first member of the
  // pair.
  for (const auto& plain : plains)
    if (auto server = blobmap_server_for(db, plain)) out.emplace_back(plain, std::move(*server));
  return out;
}

std::expected<void, std::string> srv_set(SqliteConnection& db, std::string_view path,
                                         const std::optional<std::string>& sha256) {
  // The path is parameter 1 in both statements, so one bind serves both; parameter 2 exists in the
  // insert alone. Forgetting a path that has no row succeeds.
  auto stmt = sha256 ? db.prepare("INSERT OR REPLACE INTO srv(path, sha256) VALUES(?,?)")
                     : db.prepare("DELETE FROM srv WHERE path=?");
  if (!stmt) return std::unexpected(failure("srv", stmt.error()));
  stmt->bind_text(1, path);
  if (sha256) stmt->bind_text(2, *sha256);
  if (auto done = stmt->run(); !done) return std::unexpected(failure("srv", done.error()));
  return {};
}

// Dropping the row also drops its count, so a later failure of the path starts again at 1 try. A
// path without a row is no error.
std::expected<void, std::string> stuck_clear(SqliteConnection& db, std::string_view path) {
  return run_cached(db, "stuck", "DELETE FROM stuck WHERE path=?",
                    [&](SqliteStatement& s) { s.bind_text(1, path); });
}

std::expected<void, std::string> stuck_record(SqliteConnection& db, std::string_view path, std::string_view error) {
  const std::string at = rfc3339_utc_now();
  // In the update, `excluded` is the row that could not be inserted, while the bare `tries` is the
  // stored one. Three failures in a row thus give 1, 2, 3; `excluded.tries+1` would stay at 2.
  return run_cached(db, "stuck",
                    "INSERT INTO stuck(path, err, at, tries) VALUES(?,?,?,1)\n"
                    "         ON CONFLICT(path) DO UPDATE SET err=excluded.err, at=excluded.at, tries=tries+1",
                    [&](SqliteStatement& s) { s.bind_text(1, path).bind_text(2, error).bind_text(3, at); });
}

// `nanos` is the part within the second, 0 to 999,999,999; a larger value would not carry into the
// seconds.
std::string rfc3339_utc(int64_t seconds, int64_t nanos) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two additions.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The coarsest unit is tested first, because whole milliseconds are whole microseconds too.
  // 500,000,000 gives ".500", 1,500,000 gives ".001500" and 1 gives ".000000001"; the zero padding
  // keeps the digits in their places.
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  // The offset can be fixed text because gmtime_r breaks the time down in UTC whatever the local
  // zone is.
  return out + "+00:00";
}

// Reads the wall clock, which can be set back, so a later call may give an earlier time.
std::string rfc3339_utc_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return rfc3339_utc(ts.tv_sec, ts.tv_nsec);
}

}  // namespace orvik
