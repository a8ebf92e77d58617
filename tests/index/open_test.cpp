#include "index/open.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "index/schema.hpp"
#include "index_fixture.hpp"
#include "support/held_database.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik::testing::DiagCapture;
using orvik::testing::exec_ok;
using orvik::testing::has_object;
using orvik::testing::int_of;
using orvik::testing::texts_of;
using orvik::testing::write_bytes;

Path with(const Path& p, const char* suffix) {
  Path out = p;
  out += suffix;
  return out;
}

class IndexOpen : public ::testing::Test {
 protected:
  orvik::testing::TempDir dir_;
  Path index_ = dir_ / "index-0123456789ab.sqlite";

  // An index of `version` whose notes table holds `notes` rows.
  void make_index(int version, int notes) {
    auto db = open_index_db(index_);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(ensure_index_schema(*db));
    for (int i = 0; i < notes; ++i)
      exec_ok(*db, "INSERT INTO notes(id, title) VALUES('note" + std::to_string(i) + "', 'x')");
    exec_ok(*db, "PRAGMA user_version=" + std::to_string(version));
  }
};

TEST_F(IndexOpen, ConnectionSettingsAndCollation) {
  auto db = open_index_db(index_);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(texts_of(*db, "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
  EXPECT_EQ(int_of(*db, "PRAGMA synchronous"), 1);
  EXPECT_EQ(int_of(*db, "PRAGMA temp_store"), 2);
  EXPECT_EQ(int_of(*db, "PRAGMA cache_size"), -32000);
  EXPECT_EQ(int_of(*db, "PRAGMA busy_timeout"), 10000);
  EXPECT_EQ(int_of(*db, "PRAGMA secure_delete"), 1);
  exec_ok(*db, "CREATE TABLE n(name TEXT); INSERT INTO n VALUES('banana'), ('Apple'), ('Äpfel'), ('apple2'), ('Zebra')");
  EXPECT_EQ(texts_of(*db, "SELECT name FROM n ORDER BY name COLLATE UNICASE"),
            (std::vector<std::string>{"Apple", "apple2", "banana", "Zebra", "Äpfel"}));
}

// The writer differs only in its smaller cache; the first connection of an open is the writer.
TEST_F(IndexOpen, TheWriterHasTheSettingsWithASmallerCache) {
  auto writer = open_index_writer(index_);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(texts_of(*writer, "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
  EXPECT_EQ(int_of(*writer, "PRAGMA cache_size"), -8000);
  EXPECT_EQ(int_of(*writer, "PRAGMA secure_delete"), 1);
  writer->close();
  auto checked = open_index_checked(index_);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(int_of(checked->conn, "PRAGMA cache_size"), -8000);
}

TEST_F(IndexOpen, AnOpenWaitsForAConnectionHoldingTheFile) {
  const Path path = dir_ / "held.sqlite";
  auto held = orvik::testing::open_while_held(path, [&]() -> std::expected<void, std::string> {
    auto conn = open_index_db(path);
    if (!conn) return std::unexpected(conn.error());
    return {};
  });
  EXPECT_TRUE(held.waited);
  EXPECT_TRUE(held.result) << held.result.error();
}

TEST_F(IndexOpen, TheWriteAheadLogShrinksOnceWrittenBack) {
  auto db = open_index_db(index_);
  ASSERT_TRUE(db) << db.error();
  // One transaction of 24 MiB: the log holds all of it until it commits.
  exec_ok(*db, "CREATE TABLE big(b BLOB); BEGIN; "
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24) "
               "INSERT INTO big SELECT randomblob(1048576) FROM n; COMMIT;");
  EXPECT_GT(fs::file_size(with(index_, "-wal")), 24u << 20);
  // Written back, the log starts over with the next write, and keeps no more than its limit.
  exec_ok(*db, "PRAGMA wal_checkpoint(PASSIVE); INSERT INTO big VALUES(x'00')");
  EXPECT_LE(fs::file_size(with(index_, "-wal")), 16u << 20);
}

TEST_F(IndexOpen, OpenFailuresNameThePath) {
  Path nowhere = dir_ / "missing" / "index.sqlite";
  auto r = open_index_db(nowhere);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("opening index " + nowhere.string() + ": ")) << r.error();
}

TEST_F(IndexOpen, NewFileIsCreatedAndNeedsFill) {
  auto r = open_index_checked(index_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, IndexOpenState::NeedsFill);
  EXPECT_EQ(int_of(r->conn, "PRAGMA user_version"), 3);
  EXPECT_TRUE(has_object(r->conn, "note_links"));
  EXPECT_FALSE(index_has_notes(r->conn));
}

TEST_F(IndexOpen, StatesByVersionAndRows) {
  struct Case {
    int version, notes;
    IndexOpenState want;
    int version_after, notes_after;
  };
  const Case cases[] = {
      {3, 2, IndexOpenState::Ready, 3, 2},
      {3, 0, IndexOpenState::NeedsFill, 3, 0},
      {2, 2, IndexOpenState::NeedsRebuild, 2, 2},  // kept searchable until a rebuild
      {2, 0, IndexOpenState::NeedsFill, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " notes " << c.notes);
    ASSERT_TRUE(remove_db_with_companions(index_));
    make_index(c.version, c.notes);
    for (int round = 0; round < 2; ++round) {  // the state holds on the next open too
      auto r = open_index_checked(index_);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->state, c.want);
      EXPECT_EQ(int_of(r->conn, "PRAGMA user_version"), c.version_after);
      EXPECT_EQ(int_of(r->conn, "SELECT count(*) FROM notes"), c.notes_after);
    }
  }
}

TEST_F(IndexOpen, OldIndexWithNotesGainsPinnedAndLocked) {
  {
    auto db = open_index_db(index_);
    ASSERT_TRUE(db);
    exec_ok(*db, "CREATE TABLE notes(id TEXT PRIMARY KEY, title TEXT); INSERT INTO notes VALUES('abc', 'old');"
                 "PRAGMA user_version=2");
  }
  auto r = open_index_checked(index_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, IndexOpenState::NeedsRebuild);
  EXPECT_EQ(int_of(r->conn, "SELECT count(*) FROM notes WHERE id='abc' AND pinned=0 AND locked=0"), 1);
  EXPECT_EQ(int_of(r->conn, "PRAGMA user_version"), 2);
}

TEST_F(IndexOpen, RandomBytesAreReplacedWithALine) {
  std::string junk;
  for (int i = 0; i < 8192; ++i) junk.push_back(static_cast<char>((i * 7919 + 13) % 251));
  write_bytes(index_, junk);
  write_bytes(with(index_, "-wal"), "stale");
  DiagCapture diag;
  auto r = open_index_checked(index_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, IndexOpenState::NeedsFill);
  EXPECT_EQ(int_of(r->conn, "PRAGMA user_version"), 3);
  EXPECT_EQ(diag.lines(), (std::vector<std::string>{"[index] " + index_.string() + " нечитаем: строится заново"}));
}

TEST_F(IndexOpen, LeftoverSideFileIsRemovedAndIndexKept) {
  make_index(3, 1);
  Path side = rebuild_db_path(index_);
  EXPECT_EQ(side, dir_ / "index-0123456789ab.sqlite.rebuild");
  write_bytes(with(side, "-wal"), "half a rebuild");
  DiagCapture diag;
  auto r = open_index_checked(index_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, IndexOpenState::Ready);
  EXPECT_FALSE(fs::exists(with(side, "-wal")));
  EXPECT_EQ(diag.lines(),
            (std::vector<std::string>{"[index] прерванная перестройка: " + side.string() + " удаляется, прежний индекс цел"}));
}

TEST_F(IndexOpen, LeftoverThatCannotBeRemovedFailsTheOpen) {
  Path side = rebuild_db_path(index_);
  fs::create_directories(with(side, "-shm") / "inner");  // a non-empty folder cannot be unlinked
  DiagCapture diag;
  auto r = open_index_checked(index_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("removing " + with(side, "-shm").string() + ": ")) << r.error();
}

TEST_F(IndexOpen, RemoveWithCompanionsToleratesMissingFiles) {
  write_bytes(index_, "x");
  write_bytes(with(index_, "-shm"), "x");
  ASSERT_TRUE(remove_db_with_companions(index_));
  EXPECT_FALSE(fs::exists(index_));
  EXPECT_FALSE(fs::exists(with(index_, "-shm")));
  EXPECT_EQ(rebuild_db_path(dir_.path() / ""), dir_.path() / ".rebuild");
}

TEST_F(IndexOpen, HasNotesIsFalseWithoutNotesTable) {
  auto db = open_index_db(index_);
  ASSERT_TRUE(db);
  EXPECT_FALSE(index_has_notes(*db));
  EXPECT_FALSE(vault_has_notes(*db));
}

}  // namespace
}  // namespace orvik
