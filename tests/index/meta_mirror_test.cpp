/*
 * Checks how changed tag, notebook, search and favorite records reach the index, and which notes
 * are indexed again as a result. The fixture indexes four notes, then changes their titles on disk
 * without telling the index, so a stored title "new" proves that a note was read again. Tests edit
 * record files, call mirror() and compare the rows, the full-text hits and that set of notes. The
 * order matters: the first catch-up has to run before the titles change, or every note would
 * already look reindexed.
 */
#include "index/meta_mirror.hpp"

#include <gtest/gtest.h>

#include "index/catch_up.hpp"
#include "index_fixture.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

using orvik::testing::exec_ok;
using orvik::testing::int_of;
using orvik::testing::texts_of;
using Strings = std::vector<std::string>;

// The tags and the notebook are ids, not names; the names come from the record files, which is why
// renaming a record can make a note's indexed text stale.
Json note(const std::string& id, const std::string& title, const Json& tags, const std::string& notebook = "nb-1") {
  return Json{{"id", id}, {"title", title}, {"tags", tags}, {"notebook", notebook}};
}

class IndexMetaMirror : public ::testing::Test {
 protected:
  // The notes cover the combinations the tests need: tag-a alone, both tags, tag-b alone and no
  // tag, with the last two in nb-2 and the first two in nb-1.
  void SetUp() override {
    f.write_record("tags", "tag-a", {{"id", "tag-a"}, {"name", "alpha"}});
    f.write_record("tags", "tag-b", {{"id", "tag-b"}, {"name", "beta"}});
    f.write_record("notebooks", "nb-1", {{"id", "nb-1"}, {"name", "first"}});
    f.write_record("notebooks", "nb-2", {{"id", "nb-2"}, {"name", "second"}});
    f.write_note("n-a", note("n-a", "old", {"tag-a"}));
    f.write_note("n-ab", note("n-ab", "old", {"tag-a", "tag-b"}));
    f.write_note("n-b", note("n-b", "old", {"tag-b"}, "nb-2"));
    f.write_note("n-0", note("n-0", "old", Json::array(), "nb-2"));
    catch_up();
    // Edit every note file behind the index's back: only a note that is indexed again shows it.
    for (auto id : {"n-a", "n-ab", "n-b", "n-0"}) {
      // Note folders are grouped by the first two characters of the id, so n-ab is read from
      // notes/n-/n-ab/note.json.
      auto j = read_json_file(f.vault() / "notes" / std::string(id).substr(0, 2) / id / "note.json").value();
      j["title"] = "new";
      f.write_note(id, j);
    }
  }

  void catch_up() {
    IndexBatch batch;
    auto r = sync_index_with_vault(f.db(), f.vault(), false, nullptr, batch);
    ASSERT_TRUE(r) << r.error();
  }
  // Only the mirror runs here, with no catch-up after it, so any note with a new title was
  // reindexed by the mirror itself.
  void mirror() {
    auto r = request_meta_mirror(*f.session);
    ASSERT_TRUE(r) << r.error();
  }
  // Lists the notes indexed again since SetUp; the others still carry the title "old".
  Strings reindexed() { return texts_of(f.db(), "SELECT id FROM notes WHERE title='new' ORDER BY id"); }
  Strings fts(const std::string& match) {
    return texts_of(f.db(), "SELECT n.id FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid WHERE notes_fts MATCH '" +
                                match + "' ORDER BY n.id");
  }

  orvik::testing::VaultFixture f;
};

TEST_F(IndexMetaMirror, RenamingATagReindexesExactlyItsNotes) {
  // Confirms that the old name is searchable first, so its absence at the end means something.
  EXPECT_EQ(fts("tags:alpha"), (Strings{"n-a", "n-ab"}));
  f.write_record("tags", "tag-a", {{"id", "tag-a"}, {"name", "gamma"}});
  mirror();
  EXPECT_EQ(reindexed(), (Strings{"n-a", "n-ab"}));
  EXPECT_EQ(fts("tags:gamma"), (Strings{"n-a", "n-ab"}));
  EXPECT_TRUE(fts("tags:alpha").empty());
}

// A note's indexed text depends on the names of its tags and notebook. A new parent, synonyms or
// stack, an added notebook and even the removal of nb-1, which holds n-a and n-ab, update the rows
// but leave the notes alone.
TEST_F(IndexMetaMirror, OtherChangesReindexNothing) {
  f.write_record("tags", "tag-b", {{"id", "tag-b"}, {"name", "beta"}, {"parent", "tag-a"}, {"synonyms", {"b"}}});
  f.write_record("notebooks", "nb-2", {{"id", "nb-2"}, {"name", "second"}, {"stack", "s"}});
  f.write_record("notebooks", "nb-3", {{"id", "nb-3"}, {"name", "third"}});
  std::filesystem::remove(f.vault() / "notebooks/nb-1.json");
  mirror();
  EXPECT_TRUE(reindexed().empty());
  EXPECT_EQ(texts_of(f.db(), "SELECT id || ':' || ifnull(stack,'-') FROM notebooks ORDER BY id"),
            (Strings{"nb-2:s", "nb-3:-"}));

  // Changing the name of nb-2 does matter, and only its two notes are indexed again.
  f.write_record("notebooks", "nb-2", {{"id", "nb-2"}, {"name", "Second!"}});
  mirror();
  EXPECT_EQ(reindexed(), (Strings{"n-0", "n-b"}));
}

// Fixes what is stored for missing or oddly typed fields. The id comes from inside the record, so
// tag-y.json gives the row other-id, and a record without an id gives no row. A missing tag name
// becomes an empty string, and synonyms are kept as JSON text even when they are not a list.
TEST_F(IndexMetaMirror, RowsTakeTheirValuesFromTheRecords) {
  f.write_record("tags", "tag-c", {{"id", "tag-c"}, {"synonyms", "one"}});
  f.write_record("tags", "tag-d", {{"id", "tag-d"}, {"name", "d"}, {"synonyms", {{{"b", 1}, {"a", "ü"}}}}});
  f.write_record("tags", "tag-x", {{"name", "no id"}});
  f.write_record("tags", "tag-y", {{"id", "other-id"}, {"name", "renamed file"}});
  f.write_record("searches", "s-1", {{"id", "s-1"}, {"query", "q"}});
  f.write_record("favorites", "f-1", {{"id", "f-1"}, {"kind", "tag"}, {"ref", "tag-a"}, {"order", 3}, {"created", 9}});
  f.write_record("favorites", "f-2", {{"id", "f-2"}, {"order", "3"}, {"created", 1.5}});
  f.write_record("favorites", "f-3", {{"id", "f-3"}, {"order", 2.5}, {"created", 18446744073709551615ull}});
  mirror();
  EXPECT_EQ(texts_of(f.db(), "SELECT id || '|' || name || '|' || ifnull(parent,'-') || '|' || synonyms FROM tags ORDER BY id"),
            (Strings{"other-id|renamed file|-|[]", "tag-a|alpha|-|[]", "tag-b|beta|-|[]", "tag-c||-|\"one\"",
                     "tag-d|d|-|[{\"a\":\"ü\",\"b\":1}]"}));
  // A search without a name stores NULL, unlike a tag, whose missing name is stored as an empty
  // string.
  EXPECT_EQ(texts_of(f.db(), "SELECT ifnull(name,'<null>') || '|' || query FROM searches"), Strings{"<null>|q"});
  // An order given as the string "3" counts as 0, while 2.5 is kept. A fractional `created`, or
  // one too large for a signed 64-bit integer, is stored as 0.
  EXPECT_EQ(texts_of(f.db(), "SELECT id || '|' || ifnull(kind,'-') || '|' || ifnull(ref,'-') || '|' || printf('%.1f', ord) || "
                             "'|' || created FROM favorites ORDER BY id"),
            (Strings{"f-1|tag|tag-a|3.0|9", "f-2|-|-|0.0|0", "f-3|-|-|2.5|0"}));
  EXPECT_EQ(int_of(f.db(), "SELECT typeof(ord) = 'real' FROM favorites WHERE id='f-1'"), 1);
}

// The rows make tag-b redirect to tag-a and give n-b the extra tag. The mirror empties both
// redirect tables and indexes the notes of either tag again, which puts n-b back to the tag its
// file names; n-0 has no tags and stays untouched.
TEST_F(IndexMetaMirror, RedirectsAreRemovedAndTheirNotesReindexed) {
  exec_ok(f.db(), "INSERT INTO tag_redirects(from_id, into_id) VALUES('tag-b', 'tag-a')");
  exec_ok(f.db(), "INSERT INTO tag_redirect_rows(note_id, tag_id) VALUES('n-b', 'tag-a')");
  exec_ok(f.db(), "INSERT INTO note_tags(note_id, tag_id) VALUES('n-b', 'tag-a')");
  mirror();
  EXPECT_EQ(int_of(f.db(), "SELECT (SELECT count(*) FROM tag_redirects) + (SELECT count(*) FROM tag_redirect_rows)"), 0);
  EXPECT_EQ(texts_of(f.db(), "SELECT tag_id FROM note_tags WHERE note_id='n-b'"), Strings{"tag-b"});
  EXPECT_EQ(reindexed(), (Strings{"n-a", "n-ab", "n-b"}));
}

TEST_F(IndexMetaMirror, AFailingStatementRollsBackAllFourTables) {
  f.write_record("searches", "s-1", {{"id", "s-1"}, {"name", "s"}});
  f.write_record("favorites", "f-1", {{"id", "f-1"}});
  mirror();
  // Joins all four tables into one string for comparison. A NULL would drop a row from
  // group_concat, so s-1 has a name and favorites contribute only their id.
  const std::string dump =
      "SELECT group_concat(v, ';') FROM (SELECT 'n' || id || name AS v FROM notebooks UNION ALL SELECT 't' || id || name "
      "FROM tags UNION ALL SELECT 's' || id || name FROM searches UNION ALL SELECT 'f' || id FROM favorites)";
  const Strings before = texts_of(f.db(), dump);

  f.write_record("tags", "tag-a", {{"id", "tag-a"}, {"name", "renamed"}});
  f.write_record("notebooks", "nb-9", {{"id", "nb-9"}, {"name", "ninth"}});
  f.write_record("searches", "s-2", {{"id", "s-2"}, {"name", "s2"}});
  f.write_record("favorites", "f-2", {{"id", "f-2"}});
  f.write_record("favorites", "f-bad", {{"id", "f-bad"}});
  // Only the insert of f-bad fails, so the valid changes to all four tables have to be undone
  // along with it.
  exec_ok(f.db(), "CREATE TRIGGER fail_fav BEFORE INSERT ON favorites WHEN NEW.id = 'f-bad' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto r = request_meta_mirror(*f.session);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "favorites: boom");
  EXPECT_EQ(texts_of(f.db(), dump), before);
  EXPECT_TRUE(reindexed().empty());
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM favorites"), 1);
  // Autocommit is on again only if the failed run left no transaction open on the connection.
  EXPECT_TRUE(sqlite3_get_autocommit(f.db().handle()));
}

// A record file that cannot be parsed counts as absent: the row of tag-b goes, the run still
// succeeds, and one diagnostic line reports the file.
TEST_F(IndexMetaMirror, DamagedRecordFileIsLeftOut) {
  orvik::testing::write_bytes(f.vault() / "tags/tag-b.json", "{");
  orvik::testing::DiagCapture diag;
  mirror();
  EXPECT_EQ(texts_of(f.db(), "SELECT id FROM tags"), Strings{"tag-a"});
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_TRUE(diag.lines()[0].starts_with("[vault] parsing ")) << diag.lines()[0];
}

}  // namespace
}  // namespace orvik
