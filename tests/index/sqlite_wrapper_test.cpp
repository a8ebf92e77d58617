/*
 * Checks the SQLite wrapper on in-memory databases: binding and reading of values, error codes and
 * texts, reuse of cached statements, and rollback of transactions. Binds can be chained because
 * they report nothing themselves; a failed one comes out at the next step. Cached statements and
 * transactions do their cleanup at the end of a scope, so those tests use inner blocks and look at
 * the database afterwards.
 */
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include "index_fixture.hpp"

namespace orvik {
namespace {

using testing::exec_ok;
using testing::int_of;

// Each call gives a separate, empty database. The check is an EXPECT because ASSERT cannot be used
// in a function that returns a value.
SqliteConnection memory_db() {
  auto conn = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn);
  return std::move(*conn);
}

TEST(IndexSqlite, BindsStepsAndReadsColumns) {
  auto db = memory_db();
  exec_ok(db, "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d BLOB)");
  auto ins = db.prepare("INSERT INTO t VALUES(?,?,?,?)");
  ASSERT_TRUE(ins);
  // A default string_view has a null data pointer, which sqlite3_bind_text would store as NULL;
  // the wrapper has to store an empty text. The blob is given its length of 3 so that the zero
  // byte does not end it.
  ins->bind_int64(1, -5).bind_text(2, std::string_view()).bind_double(3, 1.5).bind_blob(4, std::string("x\0y", 3));
  ASSERT_TRUE(ins->run());
  // SQLite refuses binds on a statement that has been stepped and not reset.
  ins->reset();
  ins->bind_opt_int64(1, std::nullopt).bind_opt_text(2, std::nullopt).bind_null(3).bind_null(4);
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db.last_insert_rowid(), 2);

  auto sel = db.prepare("SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->column_int64(0), -5);
  EXPECT_EQ(sel->column_text(1), std::optional<std::string>(""));  // an empty text is not NULL
  EXPECT_EQ(sel->column_double(2), 1.5);
  EXPECT_EQ(sel->column_blob(3), std::string("x\0y", 3));
  ASSERT_TRUE(*sel->step());
  EXPECT_TRUE(sel->column_is_null(0));
  EXPECT_EQ(sel->column_text(1), std::nullopt);
  EXPECT_FALSE(*sel->step());
}

TEST(IndexSqlite, ErrorsCarryCodeAndMessage) {
  auto db = memory_db();
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), SQLITE_ERROR);
  EXPECT_EQ(sql_error_text("meta", bad.error()), "meta: near \"SELEC\": syntax error");

  exec_ok(db, "CREATE TABLE u(x TEXT PRIMARY KEY)");
  exec_ok(db, "INSERT INTO u VALUES('a')");
  auto dup = db.exec("INSERT INTO u VALUES('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().primary(), SQLITE_CONSTRAINT);

  // A bind to a parameter that does not exist shows at the step.
  auto st = db.prepare("SELECT ?");
  ASSERT_TRUE(st);
  st->bind_int64(5, 1);
  auto r = st->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary(), SQLITE_RANGE);

  // A path cut at the zero byte would open a file named "a", so open has to refuse it.
  auto nul = SqliteConnection::open(std::string_view("a\0b", 3), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(nul);
}

TEST(IndexSqlite, CachedStatementsAreResetWhenReturned) {
  auto db = memory_db();
  exec_ok(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1),(2)");
  {
    auto st = db.cached("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*(*st)->step());  // left half-read
    (*st)->bind_int64(7, 1);      // and with a failed bind pending
  }
  // A statement still active on the table would make the drop fail ("database table is locked").
  exec_ok(db, "DROP TABLE t");
  exec_ok(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(3)");
  auto again = db.cached("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(again);
  // The same SQL text is asked for again after the table was replaced: the row must come from the
  // new table, and the failed bind from before must not show up at this step.
  auto row = (*again)->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*again)->column_int64(0), 3);
}

TEST(IndexSqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  exec_ok(db, "CREATE TABLE t(x)");
  {
    auto tx = SqliteTransaction::begin(db);
    ASSERT_TRUE(tx);
    exec_ok(db, "INSERT INTO t VALUES(1)");
  }
  // No commit was called, so leaving the block undid the insert.
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM t"), 0);
  {
    auto tx = SqliteTransaction::begin(db);
    ASSERT_TRUE(tx);
    exec_ok(db, "INSERT INTO t VALUES(1)");
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace orvik
