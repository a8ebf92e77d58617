// The bundled SQLite: the features the index relies on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

// Each test gets an empty in-memory database, which is gone once the connection closes.
struct Db {
  sqlite3* db = nullptr;
  Db() { sqlite3_open(":memory:", &db); }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message belongs to SQLite and is null on success, so it is copied before being freed.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
  }
  // Gives the first column of the first row as text. No row and a NULL value both come back as an
  // empty string, so expect a non-empty value.
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

TEST(Sqlite, BundledVersionIsRecentEnough) {
  // 3043000 stands for 3.43.0, the first version with contentless_delete.
  EXPECT_GE(sqlite3_libversion_number(), 3043000);
  // The header compiled against and the library linked must be the same version.
  EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
}

TEST(Sqlite, ContentlessDeleteFts5WithDiacriticFoldingAndPrefixes) {
  Db d;
  // With content='' only the index is kept, not the texts, so the queries ask for counts and row
  // ids.
  d.exec("CREATE VIRTUAL TABLE t USING fts5(title, body, content='', contentless_delete=1, "
         "tokenize='unicode61 remove_diacritics 2', prefix='2 3')");
  d.exec("INSERT INTO t(rowid, title, body) VALUES (1, 'Ăsta e un test', 'Școala română')");
  d.exec("INSERT INTO t(rowid, title, body) VALUES (2, 'Ёлка', 'зимний лес')");
  EXPECT_EQ(d.one("SELECT count(*) FROM t WHERE t MATCH 'scoala'"), "1");
  EXPECT_EQ(d.one("SELECT rowid FROM t WHERE t MATCH 'зим*'"), "2");
  EXPECT_EQ(d.one("SELECT rowid FROM t WHERE t MATCH 'asta'"), "1");
  // Row 1 must leave the index while row 2 stays searchable.
  d.exec("DELETE FROM t WHERE rowid = 1");
  EXPECT_EQ(d.one("SELECT count(*) FROM t WHERE t MATCH 'scoala'"), "0");
  EXPECT_EQ(d.one("SELECT count(*) FROM t WHERE t MATCH 'лес'"), "1");
}

TEST(Sqlite, JsonFunctionsAreBuiltIn) {
  Db d;
  EXPECT_EQ(d.one("SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"), "2");
}

}  // namespace
