// The sync database: schema and migration, row operations, the stuck-file record.
#include <gtest/gtest.h>

#include <regex>

#include "support/held_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/db.hpp"

namespace orvik {
namespace {

using testing::TempDir;

// Opens the sync database on a fresh file, on one that it has set up before, on one with an older
// table and on one that holds something foreign. The row functions are then called and their
// effect is mostly read back with plain SQL, so the stored columns are checked and not just the
// getters. Tests that open a file twice let go of the first connection before the second open, so
// what they read has come from the file.
std::string db_path(const TempDir& dir) { return (dir / "sync-0123456789ab.sqlite").string(); }

TEST(SyncDb, OpensTwiceAndKeepsItsSettings) {
  TempDir dir;
  {
    auto db = open_sync_db(db_path(dir));
    ASSERT_TRUE(db) << db.error();
    // SQLite keeps this timeout per connection and in milliseconds, so each open has to set it
    // again; the WAL mode below is stored in the file.
    EXPECT_EQ(db->query_int64("PRAGMA busy_timeout").value(), 10000);
    auto mode = db->prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.column_text(0), "wal");
    ASSERT_TRUE(sync_kv_set(*db, "cursor", "42"));
  }
  auto again = open_sync_db(db_path(dir));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(sync_kv_get(*again, "cursor"), "42");
  // Counts every table in the file after two opens, so a table added to the schema needs a new
  // number here.
  EXPECT_EQ(again->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='table'").value(), 8);
}

TEST(SyncDb, AnOpenWaitsForAConnectionHoldingTheFile) {
  TempDir dir;
  // The connection ends inside the callback; only success or the error text gets out.
  auto held = testing::open_while_held(db_path(dir), [&]() -> std::expected<void, std::string> {
    auto db = open_sync_db(db_path(dir));
    if (!db) return std::unexpected(db.error());
    return {};
  });
  EXPECT_TRUE(held.waited);
  ASSERT_TRUE(held.result) << held.result.error();
  auto again = open_sync_db(db_path(dir));
  ASSERT_TRUE(again) << again.error();
  // The row of the connection that held the file is still there beside the schema added by the
  // open that waited.
  EXPECT_EQ(again->query_int64("SELECT COUNT(*) FROM held").value(), 1);
}

// The old row has no value for either new column: plain reads as NULL and enc as 0, the same as
// for a file recorded without a plaintext hash.
TEST(SyncDb, AFileFromBeforeTheMigrationGainsPlainAndEnc) {
  TempDir dir;
  {
    auto old = SqliteConnection::open(db_path(dir), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    ASSERT_TRUE(old.exec("CREATE TABLE known(path TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mtime INTEGER NOT NULL, "
                         "size INTEGER NOT NULL);"
                         "INSERT INTO known VALUES('tags/x.json','aa',1,2);"));
  }
  auto db = open_sync_db(db_path(dir));
  ASSERT_TRUE(db) << db.error();
  auto row = db->prepare("SELECT plain, enc FROM known WHERE path='tags/x.json'").value();
  ASSERT_TRUE(row.step().value());
  EXPECT_TRUE(row.column_is_null(0));
  EXPECT_EQ(row.column_int64(1), 0);
  // Drops the finished query before the connection is closed below, as SQLite does not fully close
  // a connection while a statement is left on it.
  row = SqliteStatement();
  // The columns are there for new rows too, and a second open does not add them again.
  ASSERT_TRUE(known_put(*db, "tags/y.json", "bb", 3, 4, std::string("cc")));
  db->close();
  // Adding a column twice is an error in SQLite, so success shows that the migration copes with a
  // file it has already changed.
  ASSERT_TRUE(open_sync_db(db_path(dir)));
}

// The start of the text tells how far the open got: a folder fails at the file itself, while the
// view sits in a valid database and fails only at the schema.
TEST(SyncDb, OpenFailuresNameTheirContext) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder.sqlite");
  auto folder = open_sync_db((dir / "folder.sqlite").string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("opening " + (dir / "folder.sqlite").string() + ": ")) << folder.error();

  // A table of that name that is something else breaks the schema batch.
  {
    auto other = SqliteConnection::open(db_path(dir), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    ASSERT_TRUE(other.exec("CREATE VIEW known AS SELECT 1 AS path;"));
  }
  auto broken = open_sync_db(db_path(dir));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("sync schema: ")) << broken.error();
}

// There is one row for each path. A repeat replaces the text and raises tries, so two records for
// tags/x.json leave second and 2, and tags/y.json keeps its own count.
TEST(SyncDb, StuckRecordCountsTriesAndKeepsTheLastError) {
  TempDir dir;
  auto db = open_sync_db(db_path(dir)).value();
  ASSERT_TRUE(stuck_record(db, "tags/x.json", "first"));
  ASSERT_TRUE(stuck_record(db, "tags/x.json", "second"));
  ASSERT_TRUE(stuck_record(db, "tags/y.json", "other"));
  auto row = db.prepare("SELECT err, at, tries FROM stuck WHERE path='tags/x.json'").value();
  ASSERT_TRUE(row.step().value());
  EXPECT_EQ(row.column_text(0), "second");
  EXPECT_EQ(row.column_int64(2), 2);
  // The time comes from the clock, so only its form is checked.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(*row.column_text(1), rfc3339)) << *row.column_text(1);
  EXPECT_EQ(db.query_int64("SELECT tries FROM stuck WHERE path='tags/y.json'").value(), 1);
  ASSERT_TRUE(stuck_clear(db, "tags/x.json"));
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM stuck").value(), 1);
}

// The second argument is in nanoseconds. A zero fraction is left out; otherwise it takes the
// shortest of three, six or nine digits that loses nothing, so 120000000 gives .120 and 1 gives
// .000000001.
TEST(SyncDb, Rfc3339UsesAsManyFractionDigitsAsNeeded) {
  EXPECT_EQ(rfc3339_utc(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(1700000000, 120000000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(1700000000, 123456000), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(rfc3339_utc(1700000000, 1), "2023-11-14T22:13:20.000000001+00:00");
}

TEST(SyncDb, RowOperations) {
  TempDir dir;
  auto db = open_sync_db(db_path(dir)).value();
  // kv: a NULL value reads as missing, like a missing row.
  ASSERT_TRUE(db.exec("INSERT INTO kv(k,v) VALUES('empty', NULL)"));
  EXPECT_EQ(sync_kv_get(db, "empty"), std::nullopt);
  EXPECT_EQ(sync_kv_get(db, "absent"), std::nullopt);

  ASSERT_TRUE(known_put(db, "tags/x.json", "aa", 1, 2, std::nullopt));
  // Replaces the row of the same path. The enc column follows the last argument: 1 with a
  // plaintext hash, and back to 0 when the next put has none.
  ASSERT_TRUE(known_put(db, "tags/x.json", "bb", 3, 4, std::string("pp")));
  EXPECT_EQ(db.query_int64("SELECT enc FROM known WHERE path='tags/x.json'").value(), 1);
  ASSERT_TRUE(known_put(db, "tags/x.json", "cc", 3, 4, std::nullopt));
  EXPECT_EQ(db.query_int64("SELECT enc FROM known WHERE path='tags/x.json'").value(), 0);

  ASSERT_TRUE(srv_set(db, "tags/x.json", std::string("dd")));
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM srv").value(), 1);
  // Setting no hash deletes the row instead of storing NULL.
  ASSERT_TRUE(srv_set(db, "tags/x.json", std::nullopt));
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM srv").value(), 0);

  ASSERT_TRUE(blobmap_put(db, "p1", "s1"));
  ASSERT_TRUE(blobmap_put(db, "p3", "s3"));
  EXPECT_EQ(blobmap_server_for(db, "p1"), "s1");
  EXPECT_EQ(blobmap_server_for(db, "p2"), std::nullopt);
  // The answer keeps the order of the names asked for and leaves out those without an entry, so
  // p3, p2, p1 gives p3 and then p1.
  EXPECT_EQ(blobmap_server_names(db, {"p3", "p2", "p1"}),
            (std::vector<std::pair<std::string, std::string>>{{"p3", "s3"}, {"p1", "s1"}}));
}

}  // namespace
}  // namespace orvik
