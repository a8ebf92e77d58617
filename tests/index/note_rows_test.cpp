/*
 * Checks the rows one note leaves in the index: its notes row, tags, redirected tags, links,
 * attachments and full-text entry. Notes are built as JSON, turned into fields by doc_to_text()
 * and written by insert_note_rows() with name maps loaded beforehand, or queued in a NoteRowsBatch
 * whose full-text part appears at flush(). Tests read the tables back with SQL and search through
 * a join on rowid, which ties a full-text row to its note. Replacing, deleting, error labels and
 * the record kept for a running rebuild are covered as well.
 */
#include "index/note_rows.hpp"

#include <gtest/gtest.h>

#include "index/open.hpp"
#include "index/rebuild_registry.hpp"
#include "index/schema.hpp"
#include "index_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using orvik::testing::exec_ok;
using orvik::testing::int_of;
using orvik::testing::texts_of;
using Strings = std::vector<std::string>;

const std::string kPdf(64, 'a');
const std::string kImg(64, 'b');

// Gives each test its own index file with the real schema. Tags, notebooks and redirects start out
// empty, so tests insert them directly when names matter.
class IndexNoteRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_index_db(dir_ / "index.sqlite");
    ASSERT_TRUE(c) << c.error();
    db_ = std::move(*c);
    ASSERT_TRUE(ensure_index_schema(db_));
  }

  // With `by_key`, the names are read for this note alone (as a save does), else whole tables.
  void insert(const Json& note, std::optional<std::string_view> rel_path = "notes/ab/abc/note.json",
              bool by_key = false) {
    // `fields` has to stay alive through the whole call, since the keyed load gets a pointer to it
    // and the insert reads it again.
    const NoteIndexFields fields = doc_to_text(note);
    auto maps = by_key ? load_index_names_of(db_, {&fields}) : load_index_name_maps(db_);
    ASSERT_TRUE(maps) << maps.error();
    // The arguments 1700 and 42 end up in the mtime and size columns, where NotesRowColumns looks
    // for them.
    auto r = insert_note_rows(db_, fields, rel_path, 1700, 42, *maps);
    ASSERT_TRUE(r) << r.error();
  }

  // Searches exactly as given, with no normalising of the term. The join leaves out full-text rows
  // without a note, so tests that look for such leftovers count in notes_fts directly.
  Strings fts_ids(const std::string& match) {
    return texts_of(db_, "SELECT n.id FROM notes_fts f JOIN notes n ON n.rowid = f.rowid WHERE notes_fts MATCH '" +
                             match + "' ORDER BY n.id");
  }

  // Rows of every table that belongs to one note.
  int64_t rows_of(const std::string& id) {
    // Links are counted by their source only; a link from another note to this one belongs to that
    // other note. The full-text table is not part of the sum.
    return int_of(db_, "SELECT (SELECT count(*) FROM notes WHERE id='" + id + "') + (SELECT count(*) FROM note_tags WHERE note_id='" +
                           id + "') + (SELECT count(*) FROM tag_redirect_rows WHERE note_id='" + id +
                           "') + (SELECT count(*) FROM note_links WHERE src='" + id +
                           "') + (SELECT count(*) FROM note_blobs WHERE note_id='" + id + "')");
  }

  // Declared before the connection and therefore destroyed after it, so the database is closed
  // before its directory goes away.
  orvik::testing::TempDir dir_;
  SqliteConnection db_;
};

// Makes one paragraph with one text node. Other tests reach that node as doc.content[0].content[0]
// to add a link mark, so the shape must stay as it is.
Json note_with_text(const std::string& id, const std::string& title, const std::string& body) {
  return Json{{"id", id},
              {"title", title},
              {"doc", {{"type", "doc"}, {"content", Json::array({{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", body}}})}}})}}}};
}

// The notes row keeps ё for display, while the full-text entry has е in its place: "зелёная" is
// indexed as "зеленая".
TEST_F(IndexNoteRows, StoredTextKeepsYoWhileSearchFindsYe) {
  insert(note_with_text("abc", "Ёлка", "зелёная ёлочка"));
  EXPECT_EQ(texts_of(db_, "SELECT title FROM notes"), (Strings{"Ёлка"}));
  EXPECT_EQ(texts_of(db_, "SELECT snippet FROM notes"), (Strings{"зелёная ёлочка"}));
  EXPECT_EQ(fts_ids("елка"), (Strings{"abc"}));
  EXPECT_EQ(fts_ids("title:елка AND body:зеленая"), (Strings{"abc"}));
  EXPECT_EQ(fts_ids("ёлка"), Strings{});  // terms are normalised by the searcher, not by the table
}

// Sets every optional field once and reads the columns back, then writes a second note without
// them to show what absence looks like.
TEST_F(IndexNoteRows, NotesRowColumns) {
  Json note = note_with_text("abc", "T", "body");
  note["notebook"] = "nb1";
  note["created"] = 5;
  note["updated"] = 6;
  note["deletedAt"] = 7;
  note["source"] = {{"url", "https://example.com/a"}, {"kind", "clipper"}};
  note["pinned"] = true;
  note["resources"] = Json::array({{{"mime", "image/png"}, {"sha256", kImg}}});
  insert(note);
  auto stmt = db_.prepare(
      "SELECT rel_path, mtime, size, notebook, created, updated, deleted_at, source_url, source_kind, mimes, thumb, "
      "pinned, locked, has_todo FROM notes");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "notes/ab/abc/note.json");
  EXPECT_EQ(stmt->column_int64(1), 1700);
  EXPECT_EQ(stmt->column_int64(2), 42);
  EXPECT_EQ(stmt->column_text(3), "nb1");
  EXPECT_EQ(stmt->column_int64(4), 5);
  EXPECT_EQ(stmt->column_int64(5), 6);
  EXPECT_EQ(stmt->column_int64(6), 7);
  EXPECT_EQ(stmt->column_text(7), "https://example.com/a");
  EXPECT_EQ(stmt->column_text(8), "clipper");
  // The space on both sides lets a search for " image/png " match one whole type and not part of a
  // longer one.
  EXPECT_EQ(stmt->column_text(9), " image/png ");
  // The thumbnail column takes the hash of the note's image attachment.
  EXPECT_EQ(stmt->column_text(10), kImg);
  EXPECT_EQ(stmt->column_int64(11), 1);
  EXPECT_EQ(stmt->column_int64(12), 0);
  EXPECT_EQ(stmt->column_int64(13), 0);

  // A note indexed without a file has a NULL rel_path, and its missing creation time is stored as
  // NULL, not as 0.
  insert(note_with_text("abd", "remote", "x"), std::nullopt);
  EXPECT_EQ(texts_of(db_, "SELECT coalesce(rel_path, 'NULL') FROM notes WHERE id='abd'"), (Strings{"NULL"}));
  EXPECT_EQ(texts_of(db_, "SELECT typeof(created) FROM notes WHERE id='abd'"), (Strings{"null"}));
}

// The second version has no tags and none of the first one's words, so any old tag or term still
// found would be left over from the replaced row.
TEST_F(IndexNoteRows, ReplacingANoteLeavesNoOldRows) {
  Json v1 = note_with_text("abc", "first", "alpha t4vlen");
  v1["tags"] = {"t1"};
  insert(v1);
  Json v2 = note_with_text("abc", "second", "beta");
  insert(v2);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(fts_ids("alpha"), Strings{});
  EXPECT_EQ(fts_ids("first"), Strings{});
  EXPECT_EQ(fts_ids("beta"), (Strings{"abc"}));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_tags"), 0);
}

TEST_F(IndexNoteRows, LinksAndAttachments) {
  // Puts all the links in one paragraph, each on its own text node.
  auto linking = [](const std::string& id, const Strings& hrefs) {
    Json content = Json::array();
    for (const auto& h : hrefs)
      content.push_back({{"type", "text"}, {"text", "x"}, {"marks", Json::array({{{"type", "link"}, {"attrs", {{"href", h}}}}})}});
    return Json{{"id", id}, {"doc", {{"type", "doc"}, {"content", Json::array({{{"type", "paragraph"}, {"content", content}}})}}}};
  };
  // The first link points to the note itself and is not recorded. The other two lead to the same
  // note, one with a query part, and collapse into a single row for xyz.
  Json note = linking("abc", {"t4vlen://note/abc", "t4vlen://note/xyz", "t4vlen://note/xyz?again"});
  note["resources"] = Json::array({{{"mime", "application/pdf"}, {"sha256", kPdf}}, {{"mime", "image/png"}, {"sha256", kImg}}});
  // The attachment texts must be in blob_text before the note is inserted, because the note's
  // `ocr` column is filled from them at that moment.
  exec_ok(db_, "INSERT INTO blob_text VALUES('" + kPdf + "', 'pdf', 5, 'contract', 1), ('" + kImg + "', 'ocr', 5, 'receipt', 1)");
  insert(note);
  EXPECT_EQ(texts_of(db_, "SELECT dst FROM note_links WHERE src='abc'"), (Strings{"xyz"}));
  EXPECT_EQ(texts_of(db_, "SELECT sha FROM note_blobs WHERE note_id='abc' ORDER BY sha"), (Strings{kPdf, kImg}));
  // Both words are found in one note, so the texts of all its attachments share the same full-text
  // column.
  EXPECT_EQ(fts_ids("ocr:contract AND ocr:receipt"), (Strings{"abc"}));

  // A locked note keeps its own rows but refers to no attachment.
  note["id"] = "abd";
  // The resources are carried over from the first note, so the missing note_blobs rows come from
  // the lock and not from an empty list.
  note["locked"] = {{"data", "sealed"}};
  note["tags"] = {"t1"};
  insert(note);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_blobs WHERE note_id='abd'"), 0);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_tags WHERE note_id='abd'"), 1);
  EXPECT_EQ(int_of(db_, "SELECT locked FROM notes WHERE id='abd'"), 1);
  EXPECT_EQ(fts_ids("receipt"), (Strings{"abc", "abd"}));
}

// Redirects affect three places differently. note_tags keeps the ids the note itself lists,
// without duplicates; tag_redirect_rows holds targets reached only through a redirect; and the
// full-text column gets the names of the tags that remain after redirecting.
TEST_F(IndexNoteRows, TagsThroughRedirectsAndNames) {
  // `gone` redirects to an empty id, which means no target at all. t4 has no record of its own, so
  // only its target t5 can supply a name.
  exec_ok(db_,
          "INSERT INTO tags VALUES('t2', 'Ёжик', NULL, NULL), ('t3', 'Gamma', NULL, NULL), ('t5', 'Epsilon', NULL, NULL),"
          " ('gone', 'Gone', NULL, NULL);"
          "INSERT INTO notebooks VALUES('nb', 'Работа', NULL);"
          "INSERT INTO tag_redirects VALUES('gone', ''), ('t2', 't3'), ('t4', 't5');");
  Json note = note_with_text("abc", "x", "y");
  note["tags"] = {"gone", "t2", "t4", "t5", "t2"};
  note["notebook"] = "nb";
  // Loading just the names this note needs must give the same rows as loading the whole tables, so
  // the same checks run for both.
  for (bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "names read by key" : "names read by table");
    // Clears the rows of the first pass so that the second cannot pass on what is already there.
    // In the first pass there is nothing to delete, and that still counts as success.
    ASSERT_TRUE(delete_note_rows(db_, "abc"));
    insert(note, "notes/ab/abc/note.json", by_key);
    EXPECT_EQ(texts_of(db_, "SELECT tag_id FROM note_tags WHERE note_id='abc' ORDER BY tag_id"),
              (Strings{"gone", "t2", "t4", "t5"}));
    // Of the redirect targets only t3 is listed: `gone` leads nowhere, and t5 is already one of
    // the note's own tags.
    EXPECT_EQ(texts_of(db_, "SELECT tag_id FROM tag_redirect_rows WHERE note_id='abc'"), (Strings{"t3"}));
    EXPECT_EQ(fts_ids("tags:gamma AND tags:epsilon"), (Strings{"abc"}));
    // The tag has a name in the table, but its redirect to nothing keeps that name out of the
    // search text.
    EXPECT_EQ(fts_ids("tags:gone"), Strings{});
    EXPECT_EQ(fts_ids("tags:ежик"), Strings{});  // t2 itself is redirected away
    EXPECT_EQ(fts_ids("notebook:работа"), (Strings{"abc"}));
  }
}

// Gives one note rows in every table, with a second note that links back to it and shares the word
// "text", then checks that only the first one's rows go.
TEST_F(IndexNoteRows, DeleteRemovesEveryRow) {
  exec_ok(db_, "INSERT INTO tag_redirects VALUES('t2', 't3')");
  Json note = note_with_text("abc", "title", "t4vlen text");
  note["tags"] = {"t1", "t2"};
  note["resources"] = Json::array({{{"mime", "image/png"}, {"sha256", kImg}}});
  note["doc"]["content"][0]["content"][0]["marks"] = Json::array({{{"type", "link"}, {"attrs", {{"href", "t4vlen://note/xyz"}}}}});
  insert(note);
  Json other = note_with_text("xyz", "other", "text");
  other["doc"]["content"][0]["content"][0]["marks"] = Json::array({{{"type", "link"}, {"attrs", {{"href", "t4vlen://note/abc"}}}}});
  insert(other);
  // One notes row, two tags, one redirect row for t3, one link and one attachment make 6, so the
  // later 0 covers every table.
  ASSERT_EQ(rows_of("abc"), 6);

  auto gone = delete_note_rows(db_, "abc");
  ASSERT_TRUE(gone) << gone.error();
  // The value inside the result says whether a notes row existed; the result itself says whether
  // the deletes succeeded.
  EXPECT_TRUE(*gone);
  EXPECT_EQ(rows_of("abc"), 0);
  EXPECT_EQ(fts_ids("title"), Strings{});
  // Counted without the join, which would hide an entry whose note row is gone.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'text'"), 1);  // xyz only
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM note_links WHERE dst='abc'"), 1);  // links to it stay

  // Without a notes row the companions still go.
  exec_ok(db_, "INSERT INTO note_tags VALUES('abc', 't1'); INSERT INTO note_links VALUES('abc', 'xyz');"
               "INSERT INTO note_blobs VALUES('abc', 's'); INSERT INTO tag_redirect_rows VALUES('abc', 't3')");
  // This state can be cleaned up too: the call succeeds and returns false, yet the four companion
  // tables are emptied for this id.
  gone = delete_note_rows(db_, "abc");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(rows_of("abc"), 0);
}

// An error starts with the step that failed, followed by SQLite's message, so a caller's log shows
// which table was involved.
TEST_F(IndexNoteRows, FailuresAreLabelled) {
  exec_ok(db_, "DROP TABLE note_blobs");
  auto r = delete_note_rows(db_, "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("delete note_blobs: no such table")) << r.error();

  exec_ok(db_, "DROP TABLE tag_redirects");
  auto maps = load_index_name_maps(db_);
  ASSERT_FALSE(maps);
  EXPECT_TRUE(maps.error().starts_with("meta: no such table")) << maps.error();
  Json note = note_with_text("abc", "x", "y");
  // The tag gives the keyed load something to look up; it must then fail with the same label as
  // the load of the whole tables.
  note["tags"] = {"t1"};
  const NoteIndexFields fields = doc_to_text(note);
  maps = load_index_names_of(db_, {&fields});
  ASSERT_FALSE(maps);
  EXPECT_TRUE(maps.error().starts_with("meta: no such table")) << maps.error();
}

// Whole-table loading turns a NULL name into an empty string and skips a row whose key is a blob.
// X'35' is the byte of the character 5, and that row is why three inserted tags give a map of two.
TEST_F(IndexNoteRows, NameMaps) {
  exec_ok(db_,
          "INSERT INTO tags VALUES('t1', NULL, NULL, NULL), (X'35', 'blob key', NULL, NULL), ('t2', 'Two', NULL, NULL);"
          "INSERT INTO notebooks VALUES('nb', 'Book', NULL);"
          "INSERT INTO tag_redirects VALUES('a', 'b');");
  auto maps = load_index_name_maps(db_);
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->tag_names.size(), 2u);
  EXPECT_EQ(maps->tag_names.at("t1"), "");
  EXPECT_EQ(maps->tag_names.at("t2"), "Two");
  EXPECT_EQ(maps->notebook_names.at("nb"), "Book");
  EXPECT_EQ(maps->tag_redirects.at("a"), "b");

  // By key: only what the notes name, each as the whole tables give it.
  Json a = note_with_text("n1", "x", "y");
  // "5" has the same byte as the blob key but is text, so it must not find that row; "nope" has no
  // row at all. "a" is no tag record either and matters only for its redirect.
  a["tags"] = {"t1", "5", "a", "nope"};
  a["notebook"] = "nb";
  Json b = note_with_text("n2", "x", "y");
  b["tags"] = {"t2"};
  b["notebook"] = "elsewhere";
  const NoteIndexFields fa = doc_to_text(a), fb = doc_to_text(b);
  // Names for several notes are gathered in one call. t2 is found for the second note, and the
  // unknown notebook "elsewhere" is left out instead of getting an empty entry.
  auto keyed = load_index_names_of(db_, {&fa, &fb});
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(keyed->tag_names, (std::unordered_map<std::string, std::string>{{"t1", ""}, {"t2", "Two"}}));
  EXPECT_EQ(keyed->notebook_names, (std::unordered_map<std::string, std::string>{{"nb", "Book"}}));
  EXPECT_EQ(keyed->tag_redirects, (std::unordered_map<std::string, std::string>{{"a", "b"}}));
}

// A batch holds its full-text changes until flush(): what a search finds afterwards is what the
// same notes written one at a time leave, whatever the run holds.
TEST_F(IndexNoteRows, ABatchLeavesTheRowsNotesWrittenOneAtATimeLeave) {
  // `remote` marks a note written without a file path, as for one known only from a catalog.
  struct Step {
    std::string id, title, body;
    bool remote = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> before;  // written one at a time first
    std::vector<Step> batch;
  };
  // Each case aims at a way held changes could go wrong: plain inserts, replacement of rows from
  // before the batch, a reused rowid, the same note twice in one run, and a path replacing a NULL.
  const std::vector<Case> cases = {
      {"new notes", {}, {{"n1", "apple", "red fruit"}, {"n2", "pear", "green fruit"}, {"n3", "plum", "blue"}}},
      {"replacing notes written before", {{"n1", "apple", "red fruit"}, {"n2", "pear", "green"}},
       {{"n1", "quince", "yellow fruit"}, {"n2", "fig", "purple"}}},
      // n2 holds the highest rowid: its new row takes the same rowid again.
      {"the last row replaced", {{"n1", "apple", "red"}, {"n2", "pear", "green"}}, {{"n2", "fig", "purple"}}},
      {"one note twice in a run", {}, {{"n1", "apple", "red"}, {"n2", "pear", "green"}, {"n1", "quince", "yellow"}}},
      {"a remote row replaced by its file's", {{"n1", "apple", "catalog snippet", true}},
       {{"n2", "pear", "green"}, {"n1", "apple", "whole text"}}},
  };
  // Holds every word of all the cases, including those of replaced versions, so a word that ought
  // to have vanished is searched for too.
  const Strings words = {"apple", "pear", "plum", "quince", "fig", "red", "green", "blue", "yellow",
                         "purple", "fruit", "catalog", "snippet", "whole", "text"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same steps one note at a time in a second index, for the answers to compare with.
    orvik::testing::TempDir other_dir;
    auto other = open_index_db(other_dir / "index.sqlite");
    ASSERT_TRUE(other);
    ASSERT_TRUE(ensure_index_schema(*other));
    // The fixture's index is shared by all cases and has to be emptied for each, while the
    // comparison index is new every time.
    exec_ok(db_, "DELETE FROM notes; DELETE FROM note_tags; DELETE FROM notes_fts");
    auto maps = load_index_name_maps(db_);
    ASSERT_TRUE(maps);
    // The view points to a string literal, so it stays valid after the lambda returns.
    auto path_of = [](const Step& s) {
      return s.remote ? std::nullopt : std::optional<std::string_view>("notes/x/note.json");
    };
    // Both indexes get the starting rows in the same order and by the same function, so any later
    // difference comes from the batch.
    for (const auto& s : c.before)
      for (SqliteConnection* conn : {&db_, &*other})
        ASSERT_TRUE(insert_note_rows(*conn, doc_to_text(note_with_text(s.id, s.title, s.body)), path_of(s), 1, 1, *maps));
    // The vector is filled completely before the first add() and outlives the batch, so no element
    // moves or disappears between its add() and the flush().
    std::vector<NoteIndexFields> fields;
    fields.reserve(c.batch.size());
    for (const auto& s : c.batch) fields.push_back(doc_to_text(note_with_text(s.id, s.title, s.body)));
    {
      // The batch and the single inserts receive the same fields, paths and maps step by step;
      // only the moment the full-text rows are written differs.
      NoteRowsBatch batch(db_, *maps);
      for (size_t i = 0; i < c.batch.size(); ++i) {
        ASSERT_TRUE(batch.add(fields[i], path_of(c.batch[i]), 1, 1));
        ASSERT_TRUE(insert_note_rows(*other, fields[i], path_of(c.batch[i]), 1, 1, *maps));
      }
      ASSERT_TRUE(batch.flush());
    }
    auto found = [&](SqliteConnection& conn, const std::string& word) {
      return texts_of(conn, "SELECT n.id FROM notes_fts f JOIN notes n ON n.rowid = f.rowid WHERE notes_fts MATCH '" +
                                word + "' ORDER BY n.id");
    };
    // For "one note twice in a run", "apple" must find nothing and "quince" must find n1, just as
    // after two separate saves.
    for (const auto& word : words) EXPECT_EQ(found(db_, word), found(*other, word)) << word;
    EXPECT_EQ(texts_of(db_, "SELECT id || ' ' || coalesce(rel_path, '-') || ' ' || title FROM notes ORDER BY id"),
              texts_of(*other, "SELECT id || ' ' || coalesce(rel_path, '-') || ' ' || title FROM notes ORDER BY id"));
    // Every full-text row belongs to a note row: none was left behind by a replaced row.
    EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes_fts WHERE rowid NOT IN (SELECT rowid FROM notes)"), 0);
  }
}

// Between add() and flush() the two parts are out of step: the notes row is already visible, but a
// search does not find the note yet. Code that searches after a batch therefore has to flush
// first.
TEST_F(IndexNoteRows, ABatchsFullTextRowsWaitForItsFlush) {
  auto maps = load_index_name_maps(db_);
  ASSERT_TRUE(maps);
  const NoteIndexFields fields = doc_to_text(note_with_text("abc", "apple", "red"));
  NoteRowsBatch batch(db_, *maps);
  ASSERT_TRUE(batch.add(fields, "notes/ab/abc/note.json", 1, 1));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes WHERE id='abc'"), 1);
  EXPECT_EQ(fts_ids("apple"), Strings{});
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(fts_ids("apple"), (Strings{"abc"}));
  ASSERT_TRUE(batch.flush());  // nothing held: nothing written twice
  // Counts in the full-text table directly, so a second entry from the repeated flush would show.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'apple'"), 1);
}

// A rebuild registers under the path of an index file and then collects the ids of notes inserted
// or deleted through any connection to that file. The cases around it show what is not collected:
// changes before or after the registration, on another path or in a memory database.
TEST_F(IndexNoteRows, ChangesAreRecordedWithARunningRebuildOfTheSameFile) {
  insert(note_with_text("abc", "a", "b"));  // no rebuild runs: nothing to record
  // The path must be the one SQLite reports for the connection, since changes are matched to a
  // rebuild by file.
  uint64_t token = register_rebuild(db_.main_file_name());
  auto other = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  uint64_t unrelated = register_rebuild("/elsewhere/index.sqlite");

  insert(note_with_text("zzz", "a", "b"));
  ASSERT_TRUE(delete_note_rows(db_, "abc"));
  record_rebuild_change(*other, "mem");  // an in-memory database has no file: nothing recorded
  // The insert of zzz came first, yet the ids come back in sorted order. Taking them also empties
  // the list, so the next call returns nothing.
  EXPECT_EQ(take_rebuild_changes(token), (Strings{"abc", "zzz"}));
  EXPECT_EQ(take_rebuild_changes(token), Strings{});
  EXPECT_EQ(take_rebuild_changes(unrelated), Strings{});

  unregister_rebuild(token);
  unregister_rebuild(unrelated);
  // The delete itself works as before once no rebuild is registered, and the old token now simply
  // yields an empty list.
  ASSERT_TRUE(delete_note_rows(db_, "zzz"));
  EXPECT_EQ(take_rebuild_changes(token), Strings{});
}

}  // namespace
}  // namespace orvik
