/*
 * Wraps SQLite handles in owning types and turns result codes into SqlError values. A connection
 * prepares statements; a statement takes its binds, is stepped, and then has its columns read.
 * Cached statements belong to the connection's State and are finalized before the database handle
 * is closed. A transaction keeps a pointer to its connection and sends BEGIN, COMMIT and ROLLBACK
 * through exec, so the connection object must neither move nor die while the transaction is
 * active.
 */
#include "util/sqlite.hpp"

#include <unordered_map>
#include <utility>

namespace orvik {
namespace {

// `db` may be null, as after an open that could not allocate a handle. Only the low bytes are
// compared, because they hold the primary code: extended code 517 (SQLITE_BUSY_SNAPSHOT) still
// matches 5 (SQLITE_BUSY), and the connection's message is kept.
SqlError error_of(sqlite3* db, int rc) {
  SqlError e;
  e.code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // After some failures (a bind, a misuse) the connection's message describes an older event;
  // SQLite's text for the code itself is then the honest description.
  if (!msg || (db && (sqlite3_extended_errcode(db) & 0xff) != (rc & 0xff))) msg = sqlite3_errstr(rc);
  e.message = msg ? msg : "unknown error";
  return e;
}

// Together with std::equal_to<>, this lets cached() look up a string_view without building a
// std::string for it.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string sql_error_text(std::string_view label, const SqlError& error) {
  std::string out(label);
  out.append(": ");
  out.append(error.message);
  return out;
}

// ---- statements ----

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The source's handle is set to null so that its destructor does not finalize the same statement
// again.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      bind_rc_(other.bind_rc_),
      bind_message_(std::move(other.bind_message_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The old statement has to go before its handle is overwritten; otherwise it would leak and
    // keep its database from closing.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    bind_rc_ = other.bind_rc_;
    bind_message_ = std::move(other.bind_message_);
  }
  return *this;
}

// Keeps the first failure of a chain, so later binds cannot hide it. The message is copied at once
// because further calls on the connection may replace it.
SqliteStatement& SqliteStatement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) {
    bind_rc_ = rc;
    bind_message_ = error_of(db_, rc).message;
  }
  return *this;
}

SqliteStatement& SqliteStatement::bind_int64(int index, int64_t value) {
  return note_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqliteStatement& SqliteStatement::bind_double(int index, double value) {
  return note_bind(sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not live until
// step().
SqliteStatement& SqliteStatement::bind_text(int index, std::string_view text) {
  // A non-null pointer even for an empty view: a null pointer would bind NULL, not "".
  return note_bind(sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::string_view bytes) {
  // As with text, the non-null fallback binds an empty view as a zero-length blob instead of NULL.
  return note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(),
                                       SQLITE_TRANSIENT));
}

SqliteStatement& SqliteStatement::bind_null(int index) { return note_bind(sqlite3_bind_null(stmt_, index)); }

SqliteStatement& SqliteStatement::bind_opt_int64(int index, const std::optional<int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

SqliteStatement& SqliteStatement::bind_opt_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

SqlResult<void> SqliteStatement::bind_status() const {
  if (bind_rc_ != SQLITE_OK) return std::unexpected(SqlError{bind_rc_, bind_message_});
  return {};
}

SqlResult<bool> SqliteStatement::step() {
  // SQLite treats an unset parameter as NULL, so running after a failed bind would give a wrong
  // result instead of an error.
  if (bind_rc_ != SQLITE_OK) return std::unexpected(SqlError{bind_rc_, bind_message_});
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

SqlResult<void> SqliteStatement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

bool SqliteStatement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<std::string> SqliteStatement::column_text(int column) const {
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its length. Using the count also keeps NUL characters inside the text.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string SqliteStatement::column_blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; column_is_null tells them apart.
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

void SqliteStatement::reset() {
  if (!stmt_) return;
  // The result is ignored because sqlite3_reset only repeats the error of the last step, which
  // step() has already returned. Resetting does not unbind parameters, hence the separate call
  // below.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
  bind_message_.clear();
}

// ---- connections ----

struct SqliteConnection::State {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>, StringHash, std::equal_to<>> cache;

  ~State() {
    cache.clear();  // finalize before the close
    if (db) sqlite3_close_v2(db);
  }
};

// These are defined here, after State, because the unique_ptr needs the complete type to delete
// it.
SqliteConnection::SqliteConnection() = default;
SqliteConnection::~SqliteConnection() = default;
SqliteConnection::SqliteConnection(SqliteConnection&&) noexcept = default;
SqliteConnection& SqliteConnection::operator=(SqliteConnection&&) noexcept = default;

SqlResult<SqliteConnection> SqliteConnection::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(SqlError{SQLITE_CANTOPEN, "path holds a NUL character"});
  std::string p(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, so the error is read
    // first, and it must be closed all the same.
    SqlError e = error_of(db, rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  SqliteConnection conn;
  conn.state_ = std::make_unique<State>();
  conn.state_->db = db;
  return conn;
}

bool SqliteConnection::is_open() const { return state_ && state_->db; }

sqlite3* SqliteConnection::handle() const { return state_ ? state_->db : nullptr; }

SqlResult<void> SqliteConnection::exec(std::string_view sql) {
  sqlite3* db = handle();
  if (!db) return std::unexpected(SqlError{SQLITE_MISUSE, "database connection is closed"});
  // sqlite3_exec wants a NUL-terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied into `e` before SQLite's own buffer is freed; freeing a null `err`
    // does nothing.
    SqlError e{rc, err ? err : (sqlite3_errstr(rc) ? sqlite3_errstr(rc) : "unknown error")};
    sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

SqlResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3* db = handle();
  if (!db) return std::unexpected(SqlError{SQLITE_MISUSE, "database connection is closed"});
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = error_of(db, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(e));
  }
  // SQLite reports success with a null statement when the text is empty or holds only blanks or
  // comments.
  if (!stmt) return std::unexpected(SqlError{SQLITE_MISUSE, "empty statement"});
  return SqliteStatement(stmt, db);
}

SqlResult<CachedStatement> SqliteConnection::cached(std::string_view sql) {
  if (!state_) return std::unexpected(SqlError{SQLITE_MISUSE, "database connection is closed"});
  auto it = state_->cache.find(sql);
  if (it == state_->cache.end()) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // The loan below is a raw pointer to this heap object, which stays where it is when further
    // entries make the map grow.
    it = state_->cache.emplace(std::string(sql), std::make_unique<SqliteStatement>(std::move(*stmt))).first;
  }
  // Asking for the same text while an earlier loan is alive reaches the same object, so this would
  // rewind the earlier user's query and drop its parameters.
  it->second->reset();
  return CachedStatement(it->second.get());
}

SqlResult<int64_t> SqliteConnection::query_int64(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqlError{SQLITE_DONE, "query returned no rows"});
  // A NULL column reads as 0: max() over an empty table gives one row holding NULL, so the result
  // is 0 and not the "no rows" error.
  return stmt->column_int64(0);
}

int64_t SqliteConnection::last_insert_rowid() const {
  return handle() ? sqlite3_last_insert_rowid(handle()) : 0;
}

std::string SqliteConnection::main_file_name() const {
  if (!handle()) return {};
  const char* name = sqlite3_db_filename(handle(), "main");
  return name ? std::string(name) : std::string();
}

void SqliteConnection::close() { state_.reset(); }

SqlResult<void> SqliteConnection::close_now() {
  if (!state_ || !state_->db) {
    state_.reset();
    return {};
  }
  // sqlite3_close refuses with SQLITE_BUSY while any statement exists, so the cached ones go
  // first; only those from prepare() can then stand in the way.
  state_->cache.clear();
  int rc = sqlite3_close(state_->db);
  if (rc != SQLITE_OK) {
    SqlError e = error_of(state_->db, rc);
    state_.reset();  // sqlite3_close_v2 then closes once the last statement goes
    return std::unexpected(std::move(e));
  }
  // The handle is already closed here, and null keeps State's destructor from closing it again.
  state_->db = nullptr;
  state_.reset();
  return {};
}

// ---- transactions ----

SqlResult<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& conn, bool immediate) {
  auto r = conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return SqliteTransaction(&conn);
}

SqliteTransaction::~SqliteTransaction() {
  // A destructor cannot report a failure, and ROLLBACK also fails when SQLite has already rolled
  // back by itself, as it may after a full disk.
  if (conn_) (void)conn_->exec("ROLLBACK");
}

SqlResult<void> SqliteTransaction::commit() {
  if (!conn_) return std::unexpected(SqlError{SQLITE_MISUSE, "transaction is not active"});
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; the destructor then rolls it back.
  if (r) conn_ = nullptr;
  return r;
}

SqlResult<void> SqliteTransaction::rollback() {
  if (!conn_) return {};
  // Cleared before the ROLLBACK runs, so the destructor does not try again even if it fails.
  SqliteConnection* c = std::exchange(conn_, nullptr);
  return c->exec("ROLLBACK");
}

}  // namespace orvik
