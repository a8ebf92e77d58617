/*
 * Runs the index schema code on a SQLite file and reads back which tables, indexes, triggers and
 * rows come out. The starting states are an empty file, a version-3 index without the later tables
 * and columns, an index of another version, and a version-3 file without notes. Each state is
 * written with raw SQL on the fixture's connection before the schema code runs on that same
 * connection. The tests on note_list and note_tag_rids then go on writing to notes and note_tags,
 * because triggers have to keep those two tables in step after the first fill.
 */
#include "index/schema.hpp"

#include <gtest/gtest.h>

#include "index/open.hpp"
#include "index_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::exec_ok;
using testing::has_object;
using testing::int_of;
using testing::texts_of;
using Strings = std::vector<std::string>;

// These are not all the objects of the schema: note_list, note_tag_rids and their indexes and
// triggers are checked by name in a test further down.
const std::vector<std::string> kAllTables = {
    "notes",     "note_tags",  "notebooks",   "tags",       "searches",       "notes_fts",
    "favorites", "tag_redirects", "tag_redirect_rows", "blob_text", "attach_meta", "attach_pending",
    "note_blobs", "note_vec",  "tag_llm",     "note_links"};
const std::vector<std::string> kAllIndexes = {"note_tags_tag", "notes_updated", "notes_created",
                                              "notes_notebook", "note_blobs_sha", "note_links_dst"};

// A version-3 index as an earlier release left it: `notes` without pinned and locked, and none of
// the tables added since.
void make_early_v3(SqliteConnection& db, int version) {
  exec_ok(db,
          "CREATE TABLE notes(id TEXT PRIMARY KEY, rel_path TEXT, mtime INTEGER, size INTEGER, title TEXT, "
          "notebook TEXT, created INTEGER, updated INTEGER, deleted_at INTEGER, source_url TEXT, source_kind TEXT, "
          "mimes TEXT, has_todo INTEGER, todo_done INTEGER, todo_open INTEGER, has_encrypted INTEGER, snippet TEXT, "
          "thumb TEXT);"
          "CREATE TABLE note_tags(note_id TEXT, tag_id TEXT, PRIMARY KEY(note_id, tag_id));"
          "CREATE TABLE notebooks(id TEXT PRIMARY KEY, name TEXT, stack TEXT);"
          "CREATE TABLE tags(id TEXT PRIMARY KEY, name TEXT, parent TEXT, synonyms TEXT);"
          "CREATE TABLE searches(id TEXT PRIMARY KEY, name TEXT, query TEXT);"
          "INSERT INTO notes(id, title) VALUES('abc', 'kept'), ('abd', 'kept too');"
          "INSERT INTO tags VALUES('t1', 'Work', NULL, NULL);"
          "PRAGMA user_version=" +
              std::to_string(version));
}

// db_ is declared after dir_ and so is destroyed first: the connection is gone before the
// directory object that its file lives under.
class IndexSchema : public ::testing::Test {
 protected:
  // The work is done here and not in a constructor because ASSERT_TRUE returns from the function
  // on failure; GoogleTest then skips the test body, so no test runs on an unopened db_.
  void SetUp() override {
    auto c = SqliteConnection::open((dir_ / "index.sqlite").string(), kIndexOpenFlags);
    ASSERT_TRUE(c);
    db_ = std::move(*c);
  }
  orvik::testing::TempDir dir_;
  SqliteConnection db_;
};

TEST_F(IndexSchema, NewFileGetsVersionThreeWithEveryTable) {
  ASSERT_TRUE(ensure_index_schema(db_));
  EXPECT_EQ(int_of(db_, "PRAGMA user_version"), 3);
  for (const auto& t : kAllTables) EXPECT_TRUE(has_object(db_, t)) << t;
  for (const auto& i : kAllIndexes) EXPECT_TRUE(has_object(db_, i)) << i;
  // This name must not exist once a new index has been created.
  EXPECT_FALSE(has_object(db_, "note_links_ready"));
  // cid is the column's position, so the order is fixed here as well as the names. pinned and
  // locked stand last, where ALTER TABLE ADD COLUMN puts new columns, which gives a new index and
  // an upgraded one the same layout.
  EXPECT_EQ(texts_of(db_, "SELECT name FROM pragma_table_info('notes') ORDER BY cid"),
            (std::vector<std::string>{"id", "rel_path", "mtime", "size", "title", "notebook", "created", "updated",
                                      "deleted_at", "source_url", "source_kind", "mimes", "has_todo", "todo_done",
                                      "todo_open", "has_encrypted", "snippet", "thumb", "pinned", "locked"}));
  // Running it again changes nothing.
  exec_ok(db_, "INSERT INTO notes(id) VALUES('abc')");
  // The file now has version 3 and a notes table, so this call has to take it as an existing
  // index; the surviving row shows that it was not recreated.
  ASSERT_TRUE(ensure_index_schema(db_));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes"), 1);
}

TEST_F(IndexSchema, EarlierVersionThreeGainsColumnsAndTablesAndKeepsRows) {
  make_early_v3(db_, 3);
  ASSERT_TRUE(ensure_index_schema(db_));
  EXPECT_EQ(texts_of(db_, "SELECT title FROM notes ORDER BY id"), (std::vector<std::string>{"kept", "kept too"}));
  // A NULL would not satisfy either comparison, so a count of 2 proves that the rows from before
  // the upgrade hold 0 in both added columns.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes WHERE pinned=0 AND locked=0"), 2);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM tags"), 1);
  // An upgraded index must have each listed table except notes_fts, about which this test says
  // nothing.
  for (const auto& t : kAllTables)
    if (t != "notes_fts") {
      EXPECT_TRUE(has_object(db_, t)) << t;
    }
}

TEST_F(IndexSchema, AnIndexWithoutTheListTableGainsItFilledAndKeptInStep) {
  make_early_v3(db_, 3);
  // The rows are written before the schema call, so what note_list and note_tag_rids hold
  // afterwards comes from the first fill and not from triggers.
  exec_ok(db_, "UPDATE notes SET notebook='nb', updated=5 WHERE id='abc';"
               "INSERT INTO note_tags VALUES('abc', 't1'), ('abd', 't1'), ('abd', 't2');");
  ASSERT_TRUE(ensure_index_schema(db_));
  for (const char* name : {"note_list", "note_list_notebook", "note_list_created", "note_list_order",
                           "note_tags_tag_note", "note_list_insert", "note_list_update", "note_list_delete",
                           "note_tag_rids", "note_tag_rids_rid"})
    EXPECT_TRUE(has_object(db_, name)) << name;
  // The rows already there are copied under their rowids.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_list l JOIN notes n ON n.rowid = l.rid AND n.id = l.id"), 2);
  EXPECT_EQ(texts_of(db_, "SELECT notebook || '/' || updated FROM note_list WHERE id='abc'"), Strings{"nb/5"});
  // The added tables do not raise the version, so a file marked 3 may still lack them, and the
  // number alone cannot tell whether there is work to do.
  EXPECT_EQ(int_of(db_, "PRAGMA user_version"), 3);

  // Every later write to notes reaches it, also one that replaces a row under a new rowid.
  exec_ok(db_,
          "INSERT INTO notes(id, created, deleted_at, pinned) VALUES('new', 7, 9, 1);"
          "UPDATE notes SET pinned=1, updated=6 WHERE id='abc';"
          "UPDATE notes SET rel_path='x' WHERE id='abd';"
          "DELETE FROM notes WHERE id='abd';"
          "INSERT OR REPLACE INTO notes(id, updated) VALUES('abc', 8);");
  // The replaced 'abc' is a new row with updated 8, no deleted_at and pinned back at 0, although
  // the UPDATE before had set it to 1. The join on both rowid and id only finds it if the list
  // followed it to its new rowid.
  EXPECT_EQ(texts_of(db_, "SELECT l.id || '/' || coalesce(l.updated, '-') || '/' || l.pinned || '/' || "
                          "coalesce(l.deleted_at, '-') FROM note_list l JOIN notes n ON n.rowid = l.rid AND n.id = l.id "
                          "ORDER BY l.id"),
            (Strings{"abc/8/0/-", "new/-/1/9"}));
  // The join above hides list rows that have no matching note, so this plain count is what shows
  // that the deleted 'abd' and the old row of 'abc' are gone.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_list"), 2);

  // Opening again adds nothing twice and keeps the rows.
  ASSERT_TRUE(ensure_index_schema(db_));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_list"), 2);
}

TEST_F(IndexSchema, TagMembershipByRowidFollowsTagsAndNotes) {
  make_early_v3(db_, 3);
  // 'nowhere' has no row in notes and therefore no rowid to be stored under: of these four rows,
  // three can be carried over.
  exec_ok(db_, "INSERT INTO note_tags VALUES('abc', 't1'), ('abd', 't1'), ('abd', 't2'), ('nowhere', 't1');");
  ASSERT_TRUE(ensure_index_schema(db_));
  // The membership as the tag filter sees it, by the note ids its rowids lead to.
  auto members = [&] {
    return texts_of(db_, "SELECT l.id || '/' || t.tag_id FROM note_tag_rids t JOIN note_list l ON l.rid = t.rid "
                         "ORDER BY 1");
  };
  EXPECT_EQ(members(), (Strings{"abc/t1", "abd/t1", "abd/t2"}));
  // Counted without the join, so a row stored for 'nowhere' would show here.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_tag_rids"), 3);

  // Each step runs on what the steps before it left.
  const std::vector<std::pair<std::string, Strings>> steps = {
      // a note replaced under a new rowid keeps its tags; a deleted note loses them
      {"INSERT OR REPLACE INTO notes(id, updated) VALUES('abc', 8); DELETE FROM notes WHERE id='abd';", {"abc/t1"}},
      // tags written before and after the note's own row, one removed and one changed
      {"INSERT INTO note_tags VALUES('new', 't3'); INSERT INTO notes(id) VALUES('new');"
       "INSERT INTO note_tags VALUES('new', 't4'); DELETE FROM note_tags WHERE note_id='abc';"
       "UPDATE note_tags SET tag_id='t5' WHERE note_id='new' AND tag_id='t4';",
       {"new/t3", "new/t5"}},
      // a rowid used again by another note brings none of the earlier holder's tags along
      // (a REPLACE drops the old list row without a delete trigger, so its rowid's rows stay behind)
      {"CREATE TEMP TABLE old_rid AS SELECT rid FROM note_list WHERE id='new';"
       "INSERT OR REPLACE INTO notes(id) VALUES('new');"
       "INSERT INTO notes(rowid, id) SELECT rid, 'other' FROM old_rid;",
       {"new/t3", "new/t5"}},
  };
  // In the second step t3 is written before its note exists, so the later insert into notes has to
  // pick it up. In the last step 'new' moves to another rowid and 'other' takes the one it left;
  // if the rows left behind there still counted, the result would also hold other/t3 and other/t5.
  for (const auto& [sql, want] : steps) {
    exec_ok(db_, sql);
    EXPECT_EQ(members(), want) << sql;
  }
}

TEST_F(IndexSchema, OtherVersionIsRecreatedKeepingCarriedTables) {
  make_early_v3(db_, 2);
  // make_early_v3 creates none of these tables, so they are added here to have rows whose fate can
  // be checked.
  ASSERT_TRUE(create_attach_tables(db_));
  ASSERT_TRUE(create_semantic_tables(db_));
  exec_ok(db_,
          "CREATE TABLE note_links(src TEXT, dst TEXT, PRIMARY KEY(src, dst));"
          "INSERT INTO note_links VALUES('abc', 'abd');"
          "INSERT INTO blob_text VALUES('s1', 'ocr', 5, 'hello', 1);"
          "INSERT INTO attach_pending VALUES('s2', 0, '[]', 1);"
          "INSERT INTO attach_meta VALUES('note_blobs_ready', '1'), ('other', 'x');"
          "INSERT INTO note_blobs VALUES('abc', 's1');"
          "INSERT INTO note_vec VALUES('abc', 1, 'h', NULL);");
  ASSERT_TRUE(ensure_index_schema(db_));
  EXPECT_EQ(int_of(db_, "PRAGMA user_version"), 3);
  // What the recreation drops is notes, tags and note_blobs. blob_text, attach_pending, note_links
  // and note_vec keep their rows.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_blobs"), 0);
  // attach_meta is carried over row by row: the note_blobs_ready key goes together with the
  // emptied note_blobs, while a key it does not concern stays.
  EXPECT_EQ(texts_of(db_, "SELECT k FROM attach_meta"), (std::vector<std::string>{"other"}));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM blob_text"), 1);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM attach_pending"), 1);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_links"), 1);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_vec"), 1);
}

TEST_F(IndexSchema, VersionThreeWithoutNotesTableIsTreatedAsNew) {
  exec_ok(db_, "PRAGMA user_version=3; CREATE TABLE tags(id TEXT PRIMARY KEY, name TEXT, parent TEXT, synonyms TEXT);"
               "INSERT INTO tags VALUES('t', 'x', NULL, NULL)");
  // The stored version matches, yet the missing notes table decides: the file is built anew and
  // the old row in tags does not survive.
  ASSERT_TRUE(ensure_index_schema(db_));
  EXPECT_TRUE(has_object(db_, "notes"));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM tags"), 0);
}

TEST_F(IndexSchema, FullTextTableKeepsNoText) {
  ASSERT_TRUE(ensure_index_schema(db_));
  exec_ok(db_, "INSERT INTO notes_fts(rowid, note_id, title) VALUES(7, 'abc', 'hello world')");
  // The text can be searched but reads back as NULL, which texts_of prints as <null>. A hit
  // therefore leads to its note by rowid only, which is why the rowid is given on insert.
  EXPECT_EQ(texts_of(db_, "SELECT note_id FROM notes_fts WHERE notes_fts MATCH 'hello'"),
            (std::vector<std::string>{"<null>"}));
  EXPECT_EQ(int_of(db_, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'wo*'"), 7);
}

TEST_F(IndexSchema, FailuresAreLabelled) {
  // A view in place of a table the migration must alter.
  exec_ok(db_, "CREATE VIEW notes AS SELECT 1 AS id; PRAGMA user_version=3");
  auto r = migrate_index_schema(db_);
  // The name notes is taken by a view, which ALTER TABLE refuses. Only the label is compared,
  // since the rest of the message is not the schema code's own text.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("alter pinned: ")) << r.error();
}

}  // namespace
}  // namespace orvik
