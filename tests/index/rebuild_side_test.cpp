// The side file of a full rebuild: what is carried over from the live index and how, the hostile
// definitions it refuses to run, the fill with its count check, the catch-up at the swap and the
// finish.
#include "index/rebuild_side.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "index/open.hpp"
#include "index_fixture.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

using orvik::testing::exec_ok;
using orvik::testing::has_object;
using orvik::testing::int_of;
using orvik::testing::texts_of;
using orvik::testing::write_bytes;
using Strings = std::vector<std::string>;

class RebuildSide : public ::testing::Test {
 protected:
  void write(const std::string& id, const std::string& title) { f.write_note(id, Json{{"id", id}, {"title", title}}); }

  void catch_up_live() {
    IndexBatch batch;
    auto r = sync_index_with_vault(f.db(), f.vault(), false, {}, batch);
    ASSERT_TRUE(r) << r.error();
  }

  RebuildContext prepared() {
    auto ctx = prepare_rebuild_db(f.session->index_path);
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? std::move(*ctx) : RebuildContext{};
  }

  // Opens the finished side file on its own.
  SqliteConnection open_side() {
    auto conn = open_index_db(rebuild_db_path(f.session->index_path));
    EXPECT_TRUE(conn) << conn.error();
    return conn ? std::move(*conn) : SqliteConnection{};
  }

  orvik::testing::VaultFixture f;
};

TEST_F(RebuildSide, KeptTablesCarryOverAndDerivedOnesAreWrittenAfresh) {
  for (const char* id : {"note-a", "note-b", "note-c"}) write(id, id);
  catch_up_live();
  exec_ok(f.db(),
          "INSERT INTO blob_text(sha, kind, chars, text, at) VALUES('s1', 'ocr', 5, 'hello', 1), ('s2', 'pdf', 3, 'abc', 2);"
          "INSERT INTO attach_pending(sha, pdf, notes, at) VALUES('s3', 1, 'note-a', 7);"
          "INSERT INTO attach_meta(k, v) VALUES('note_blobs_ready', '1'), ('catchup_floor', '42');"
          // A column this release's schema does not have: the rows come over without it.
          "ALTER TABLE blob_text ADD COLUMN extra TEXT;"
          "UPDATE blob_text SET extra='x';"
          // A table of another release, with quotes in its own and a column's name.
          "CREATE TABLE \"we\"\"ird\"(a TEXT PRIMARY KEY, \"b\"\"c\" INTEGER);"
          "CREATE INDEX \"we\"\"ird_b\" ON \"we\"\"ird\"(\"b\"\"c\");"
          "INSERT INTO \"we\"\"ird\" VALUES('one', 1), ('two', 2);"
          // Constraints and an expression index bring objects SQLite names and creates itself.
          "CREATE TABLE other_t(id INTEGER PRIMARY KEY AUTOINCREMENT, u TEXT UNIQUE, "
          "v TEXT DEFAULT (lower('X')) CHECK(length(v) > 0));"
          "CREATE INDEX other_t_expr ON other_t(lower(u)) WHERE u IS NOT NULL;"
          "INSERT INTO other_t(u) VALUES('p'), ('q');"
          // Derived rows of a note the vault no longer has: not carried over.
          "INSERT INTO notes(id, rel_path, title) VALUES('gone-note', 'notes/go/gone-note/note.json', 'gone');");

  RebuildContext ctx = prepared();
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  auto filled = fill_rebuild_db(ctx, *f.session, [&](uint64_t d, uint64_t t) { reports.emplace_back(d, t); });
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->scanned, 3u);
  EXPECT_EQ(filled->updated, 3u);
  EXPECT_EQ(filled->errors, 0u);
  // Only the first pass reports.
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {3, 3}}));

  // Nothing touched the live index since the preparation: nothing to catch up.
  auto caught = catch_up_at_swap(ctx, *f.session, {});
  ASSERT_TRUE(caught) << caught.error();
  EXPECT_EQ(*caught, 0u);

  const Path side = ctx.side_path;
  auto finished = finish_rebuild_db(std::move(ctx));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(finished->conn.is_open());
  EXPECT_FALSE(std::filesystem::exists(side.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(side.string() + "-shm"));

  SqliteConnection conn = open_side();
  EXPECT_EQ(texts_of(conn, "SELECT sha || ':' || text FROM blob_text ORDER BY sha"), (Strings{"s1:hello", "s2:abc"}));
  EXPECT_EQ(texts_of(conn, "SELECT name FROM pragma_table_info('blob_text') WHERE name='extra'"), Strings{});
  EXPECT_EQ(texts_of(conn, "SELECT sha || ':' || notes FROM attach_pending"), Strings{"s3:note-a"});
  EXPECT_EQ(texts_of(conn, "SELECT k FROM attach_meta ORDER BY k"), Strings{"catchup_floor"});
  EXPECT_EQ(texts_of(conn, "SELECT a || ':' || \"b\"\"c\" FROM \"we\"\"ird\" ORDER BY a"), (Strings{"one:1", "two:2"}));
  EXPECT_TRUE(has_object(conn, "we\"ird_b"));
  EXPECT_EQ(texts_of(conn, "SELECT id || u || v FROM other_t ORDER BY id"), (Strings{"1px", "2qx"}));
  EXPECT_TRUE(has_object(conn, "other_t_expr"));
  EXPECT_EQ(texts_of(conn, "SELECT id FROM notes ORDER BY id"), (Strings{"note-a", "note-b", "note-c"}));
  EXPECT_EQ(int_of(conn, "PRAGMA user_version"), 3);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'note'"), 3);
}

TEST_F(RebuildSide, CatchUpAtTheSwapTakesWhatTheLiveIndexGotMeanwhile) {
  for (const char* id : {"note-a", "note-b", "note-c"}) write(id, "before");
  catch_up_live();
  RebuildContext ctx = prepared();
  ASSERT_TRUE(fill_rebuild_db(ctx, *f.session, {}));

  // Meanwhile, in the live index: a new note, a changed one, a deleted one, new extracted text.
  write("note-d", "new");
  write("note-a", "changed");
  std::filesystem::remove_all(f.vault() / "notes" / "no" / "note-b");
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"note-a", "note-b", "note-d"}));
  exec_ok(f.db(), "INSERT INTO blob_text(sha, kind, chars, text, at) VALUES('s9', 'ocr', 3, 'new', 9)");

  auto caught = catch_up_at_swap(ctx, *f.session, {"note-a", "note-b", "note-d"});
  ASSERT_TRUE(caught) << caught.error();
  EXPECT_EQ(*caught, 3u);
  EXPECT_EQ(texts_of(ctx.conn, "SELECT id || ':' || title FROM main.notes ORDER BY id"),
            (Strings{"note-a:changed", "note-c:before", "note-d:new"}));
  EXPECT_EQ(texts_of(ctx.conn, "SELECT sha FROM main.blob_text"), Strings{"s9"});
  EXPECT_EQ(int_of(ctx.conn, "SELECT count(*) FROM main.notes_fts WHERE notes_fts MATCH 'before'"), 1);
  ASSERT_TRUE(finish_rebuild_db(std::move(ctx)));
}

TEST_F(RebuildSide, FillCountsTheNotesItCouldReadAndRefusesAMismatch) {
  orvik::testing::DiagCapture diag;
  write("note-a", "a");
  write_bytes(f.vault() / "notes" / "no" / "note-broken" / "note.json", "{ broken");
  catch_up_live();
  {
    // A note file made between the two passes is in the side file; a broken one only counts as an
    // error.
    RebuildContext ctx = prepared();
    bool written = false;
    auto filled = fill_rebuild_db(ctx, *f.session, [&](uint64_t done, uint64_t total) {
      if (done == total && total > 0 && !written) {
        write("note-late", "late");
        written = true;
      }
    });
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(filled->scanned, 3u);
    EXPECT_EQ(filled->errors, 1u);
    EXPECT_EQ(texts_of(ctx.conn, "SELECT id FROM main.notes ORDER BY id"), (Strings{"note-a", "note-late"}));
  }
  // A row that no file of the scan accounts for makes the counts disagree.
  set_rebuild_fill_hook([](SqliteConnection& side) {
    exec_ok(side, "INSERT INTO main.notes(id, rel_path) VALUES ('ghost', 'notes/gh/ghost/note.json')");
  });
  RebuildContext ctx = prepared();
  auto filled = fill_rebuild_db(ctx, *f.session, {});
  set_rebuild_fill_hook(nullptr);
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error(), "rebuilt index holds 3 notes, the vault scan read 2");
}

// Definitions in the live file's schema that are more than one CREATE TABLE or CREATE INDEX of
// the table they are listed for are never run on the side file.
TEST_F(RebuildSide, RefusesDefinitionsThatAreNotOneCreateOfTheirTable) {
  struct Case {
    std::string name;
    std::string sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"evil1", "CREATE TABLE evil1(a); DROP TABLE main.blob_text",
       "creating evil1: not a single CREATE TABLE statement"},
      {"evil2", "CREATE TEMP TABLE evil2(a)", "creating evil2: not a single CREATE TABLE statement"},
      {"evil3", "CREATE TABLE evil3(a);;  ATTACH DATABASE 'elsewhere.db' AS other",
       "creating evil3: not a single CREATE TABLE statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvik::testing::VaultFixture g;
    exec_ok(g.db(), "PRAGMA writable_schema=ON");
    auto insert = g.db().prepare("INSERT INTO sqlite_master(type, name, tbl_name, rootpage, sql) VALUES('table', ?1, ?1, 0, ?2)");
    ASSERT_TRUE(insert);
    insert->bind_text(1, c.name).bind_text(2, c.sql);
    ASSERT_TRUE(insert->run());
    exec_ok(g.db(), "PRAGMA writable_schema=OFF");

    auto ctx = prepare_rebuild_db(g.session->index_path);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error(), c.error);
    // The live index is untouched and nothing was attached elsewhere.
    EXPECT_TRUE(has_object(g.db(), "blob_text"));
    EXPECT_FALSE(std::filesystem::exists(g.dir / "elsewhere.db"));
    EXPECT_FALSE(std::filesystem::exists("elsewhere.db"));
  }
}

}  // namespace
}  // namespace orvik
