// A thin owner of SQLite connections and statements, shared by every database of the program (the
// search index, the sync database, the attachment-text tables).
//
// Failures carry SQLite's extended result code and its message; `sql_error_text` turns one into the
// program's "<label>: <message>" form. A connection is opened without SQLite's own mutex where the
// caller asks for it: its owner must then let only one thread use it (and its statements) at a time.
// Nothing here throws.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

struct SqlError {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;      // SQLite's description

  int primary() const { return code & 0xff; }
};

template <typename T>
using SqlResult = std::expected<T, SqlError>;

// "<label>: <message>", the one form in which database failures leave a component.
std::string sql_error_text(std::string_view label, const SqlError& error);

// One prepared statement. Parameters are numbered from 1. A failed bind is remembered and
// reported by the next `step`, so a chain of binds needs one check.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;

  SqliteStatement& bind_int64(int index, int64_t value);
  SqliteStatement& bind_double(int index, double value);
  SqliteStatement& bind_text(int index, std::string_view text);
  SqliteStatement& bind_blob(int index, std::string_view bytes);
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind_opt_int64(int index, const std::optional<int64_t>& value);
  SqliteStatement& bind_opt_text(int index, const std::optional<std::string>& text);

  // The first failure of a bind since the statement was prepared or reset; step() reports it too.
  SqlResult<void> bind_status() const;

  // Advances one row: true when a row is ready, false when the statement has finished.
  SqlResult<bool> step();
  // Steps until the statement finishes, ignoring rows.
  SqlResult<void> run();

  int column_count() const;
  bool column_is_null(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The column as text; nothing for NULL. (Numbers come back in SQLite's text form.)
  std::optional<std::string> column_text(int column) const;
  std::string column_blob(int column) const;

  // Makes the statement ready to run again and clears its parameters.
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  SqliteStatement& note_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_rc_ = SQLITE_OK;
  std::string bind_message_;
};

// A statement lent out of a connection's cache; it is reset (and its parameters cleared) when the
// handle is dropped, so no half-read query keeps a read snapshot open. The connection must outlive
// the handle, and one cached statement is lent to one user at a time.
class CachedStatement {
 public:
  explicit CachedStatement(SqliteStatement* stmt) : stmt_(stmt) {}
  ~CachedStatement() {
    if (stmt_) stmt_->reset();
  }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement(CachedStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  CachedStatement& operator=(CachedStatement&&) = delete;

  SqliteStatement* operator->() const { return stmt_; }
  SqliteStatement& operator*() const { return *stmt_; }

 private:
  SqliteStatement* stmt_;
};

class SqliteConnection {
 public:
  SqliteConnection();  // not open
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;

  // Opens `path` with the SQLITE_OPEN_* `flags`. A path holding a NUL character cannot be handed
  // to SQLite and fails here. A failed open leaves nothing open.
  static SqlResult<SqliteConnection> open(std::string_view path, int flags);

  bool is_open() const;
  sqlite3* handle() const;

  // Runs a batch of statements separated by semicolons, stopping at the first failure.
  SqlResult<void> exec(std::string_view sql);
  // Prepares one statement (the first of `sql`).
  SqlResult<SqliteStatement> prepare(std::string_view sql);
  // The cached statement for `sql`, prepared on first use and kept until the connection closes.
  SqlResult<CachedStatement> cached(std::string_view sql);
  // The first column of the first row as an integer; a query without rows is an error.
  SqlResult<int64_t> query_int64(std::string_view sql);

  int64_t last_insert_rowid() const;
  // The main database's file name as SQLite reports it (an absolute path); empty for an
  // in-memory or temporary database.
  std::string main_file_name() const;

  // Finalizes the cached statements and closes; statements handed out by `prepare` that are still
  // alive keep the database open until they are dropped.
  void close();
  // Finalizes the cached statements and closes at once: fails (and leaves the closing to SQLite,
  // once the last statement is dropped) when a statement from `prepare` is still alive, so a caller
  // that must know the file is released can tell.
  SqlResult<void> close_now();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A transaction on one connection, rolled back when dropped without `commit`.
class SqliteTransaction {
 public:
  // `immediate` takes the write lock at once ("BEGIN IMMEDIATE"), so a writer waits for other
  // writers at the start (within the busy timeout) rather than failing part-way.
  static SqlResult<SqliteTransaction> begin(SqliteConnection& conn, bool immediate = true);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  SqliteTransaction(SqliteTransaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;

  SqlResult<void> commit();
  SqlResult<void> rollback();

 private:
  explicit SqliteTransaction(SqliteConnection* conn) : conn_(conn) {}
  SqliteConnection* conn_;
};

}  // namespace orvik
