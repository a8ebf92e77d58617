// Notebooks, tags and favorites as the page drives them, through the headless command runner on a
// real vault; the index is then read directly to see what search will find.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "index/index_fixture.hpp"
#include "index/open.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "vault/meta_records.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::texts_of;
using testing::write_bytes;

// Scripts of notebook, tag and favorite commands run here against a vault in a temporary home,
// with notes and odd records written straight to disk between runs. The fixture's run puts
// vault_open before each script and removes its answer, so an answer's index is that of its
// command. Later scripts use ids taken from earlier answers, which works because the runs of one
// test share the same home. After the tag changes, found_by_tag skips the commands and queries the
// SQLite index file itself.
std::string organize_commands_cmd(const std::string& name, Json args = Json::object()) {
  return Json{{"cmd", name}, {"args", std::move(args)}}.dump();
}

// A failed check does not stop the test here, since a fatal assertion cannot be used in a function
// that returns a value; the caller gets a JSON null instead.
Json ok_of(const Json& line) {
  EXPECT_TRUE(line.contains("ok")) << line.dump();
  return line.value("ok", Json());
}

// GoogleTest makes a new fixture for each test, so each starts with an empty home of its own.
class OrganizeCommands : public ::testing::Test {
 protected:
  // The script is taken by value because vault_open is inserted at its front.
  std::vector<Json> run(std::vector<std::string> script) {
    script.insert(script.begin(), organize_commands_cmd("vault_open", {{"path", root()}}));
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // One line per command is required, so a command that also sent an event would fail here
    // instead of shifting the answers after it.
    EXPECT_EQ(out.lines.size(), script.size()) << out.err;
    // Guards the access to the first line when the runner printed nothing.
    if (!out.lines.empty()) {
      EXPECT_TRUE(out.lines[0].contains("ok")) << out.lines[0].dump();
      out.lines.erase(out.lines.begin());
    }
    return out.lines;
  }
  std::string root() const { return (home / "vault").string(); }
  fs::path vault() const { return home / "vault"; }
  fs::path note_file(const std::string& id) const { return vault() / "notes" / id.substr(0, 2) / id / "note.json"; }
  // The notebook is only written into the note and needs no record of its own; the tag test uses
  // nb-any, which does not exist. The fixed updated stamp of 2000 lets a test see whether a
  // command changed it.
  void note(const std::string& id, const std::string& notebook, Json tags) const {
    write_bytes(note_file(id), Json{{"id", id},
                                    {"title", "Note " + id},
                                    {"notebook", notebook},
                                    {"tags", std::move(tags)},
                                    {"created", 1000},
                                    {"updated", 2000}}
                                   .dump(2));
  }
  Json note_json(const std::string& id) const { return read_json_file(note_file(id)).value(); }

  // The notes whose indexed tag names hold the word (letters only), sorted.
  std::vector<std::string> found_by_tag(const std::string& word) {
    // The index name comes from the vault id, so this must use the same root string that run
    // passes to vault_open. In the query below, the tags: prefix limits the match to the tags
    // column, so a word in a title does not count.
    fs::path index = home / "data" / "biz.orvik.archive" / ("index-" + vault_id(root()) + ".sqlite");
    auto conn = open_index_db(index);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return {};
    // The full-text table keeps no content of its own; its rows share the notes' row ids.
    return texts_of(*conn, "SELECT n.id FROM notes n JOIN notes_fts f ON f.rowid = n.rowid WHERE notes_fts MATCH 'tags:" +
                               word + "' ORDER BY n.id");
  }

  TempDir home;
};

TEST_F(OrganizeCommands, NotebooksAreCreatedRenamedAndDeleted) {
  // Two of these saves repeat an earlier notebook. Spaces and case are ignored, so " work " is
  // Work again, and Clipped is taken for the same notebook as Decupaje.
  auto lines = run({
      organize_commands_cmd("notebook_save", {{"notebook", {{"name", "Work"}}}}),
      organize_commands_cmd("notebook_save", {{"notebook", {{"name", " work "}}}}),
      organize_commands_cmd("notebook_save", {{"notebook", {{"name", "Home"}, {"stack", "Life"}}}}),
      organize_commands_cmd("notebook_save", {{"notebook", {{"name", "Decupaje"}}}}),
      organize_commands_cmd("notebook_save", {{"notebook", {{"name", "Clipped"}}}}),
      organize_commands_cmd("notebook_save", {{"notebook", "Work"}}),
      organize_commands_cmd("notebooks_list"),
  });
  ASSERT_EQ(lines.size(), 7u);
  Json work = ok_of(lines[0]);
  // The id is derived from the name without regard to case: the notebook was saved as Work, yet
  // the id is that of work.
  EXPECT_EQ(work["id"], named_record_id(RecordKind::Notebooks, "work"));
  EXPECT_EQ(work["stack"], nullptr);
  // Saving a known name returns the existing record, with the same id and creation time, rather
  // than an error.
  EXPECT_EQ(ok_of(lines[1]), work);
  const std::string home_id = ok_of(lines[2])["id"];
  EXPECT_EQ(ok_of(lines[4]), ok_of(lines[3]));
  EXPECT_EQ(lines[5], Json({{"err", "notebook must be an object"}}));
  const std::string clips = ok_of(lines[3])["id"];
  const std::string work_id = work["id"];

  // This one note keeps Home from being deleted in the next script.
  note("note-one", home_id, Json::array());
  // The steps build on each other: the refused rename must leave Work as it was for the second
  // rename to start from, and the second delete of the clips notebook finds it gone.
  auto second = run({
      // Renaming into another notebook's name in the same stack is refused, in another one allowed.
      organize_commands_cmd("notebook_save", {{"notebook", {{"id", work_id}, {"name", "HOME"}, {"stack", "Life"}}}}),
      organize_commands_cmd("notebook_save", {{"notebook", {{"id", work_id}, {"name", "Home"}, {"stack", nullptr}}}}),
      organize_commands_cmd("notebook_delete", {{"id", home_id}}),
      organize_commands_cmd("notebook_delete", {{"id", clips}}),
      organize_commands_cmd("notebook_delete", {{"id", clips}}),
      organize_commands_cmd("notebook_delete", {{"id", "Bad Id"}}),
      organize_commands_cmd("notebooks_list"),
  });
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[0], Json({{"err", "a notebook with this name already exists"}}));
  EXPECT_EQ(ok_of(second[1])["name"], "Home");
  // A rename changes the record in place, so its id and creation time stay. The id is therefore no
  // longer the one its new name would give.
  EXPECT_EQ(ok_of(second[1])["created"], work["created"]);
  EXPECT_EQ(second[2],
            Json({{"err", "notebook " + home_id + " is not empty: 1 notes (including trash), move or delete them"}}));
  EXPECT_EQ(second[3], Json({{"ok", nullptr}}));
  EXPECT_EQ(second[4], Json({{"err", "notebook " + clips + " not found"}}));
  // A malformed id gets its own error, distinct from that of a well-formed id with no record.
  EXPECT_EQ(second[5], Json({{"err", "invalid id: Bad Id"}}));
  // Two notebooks of one name in two stacks; their order among themselves is not fixed.
  Json listed = ok_of(second[6]);
  ASSERT_EQ(listed.size(), 2u);
  // Puts the renamed notebook first, so the checks below hold for either order.
  if (listed[0]["id"] != work_id) std::swap(listed[0], listed[1]);
  EXPECT_EQ(listed[0], Json({{"id", work_id}, {"name", "Home"}, {"stack", nullptr}, {"count", 0}}));
  EXPECT_EQ(listed[1], Json({{"id", home_id}, {"name", "Home"}, {"stack", "Life"}, {"count", 1}}));
}

TEST_F(OrganizeCommands, TagsAreRenamedMergedAndDeletedAcrossTheNotes) {
  auto created = run({
      organize_commands_cmd("tag_save", {{"tag", {{"name", "Work"}}}}),
      organize_commands_cmd("tag_save", {{"tag", {{"name", "Job"}, {"synonyms", {"gig"}}}}}),
      organize_commands_cmd("tag_save", {{"tag", {{"name", "Projects"}}}}),
      organize_commands_cmd("tag_save", {{"tag", {{"name", "Spare"}}}}),
      organize_commands_cmd("tag_save", {{"tag", {{"name", " work"}}}}),
  });
  ASSERT_EQ(created.size(), 5u);
  const std::string work = ok_of(created[0])["id"], job = ok_of(created[1])["id"],
                    projects = ok_of(created[2])["id"], spare = ok_of(created[3])["id"];
  // Tags follow the same rule as notebooks: a name that differs only in case and outer spaces
  // gives back the existing tag.
  EXPECT_EQ(ok_of(created[4])["id"], work);
  // Job's child follows it into the target.
  const std::string child = "tag-child";
  write_bytes(vault() / "tags" / (child + ".json"), Json{{"id", child}, {"name", "Child"}, {"parent", job}}.dump());
  // Valid JSON, but an array, so it can be read and still not serve as a tag.
  write_bytes(vault() / "tags" / "tag-bad.json", "[]");
  // Note-one has both the source and the target of the merge, and note-two has the source twice,
  // so a plain replacement would leave duplicates in each.
  note("note-one", "nb-any", {work, job});
  note("note-two", "nb-any", {job, spare, job});
  note("note-three", "nb-any", {projects});
  const std::string one_before = read_bytes(note_file("note-one"));

  // The order matters: the merge into the bad target runs while the notes still have job, and
  // spare is deleted once before tags_delete asks for it again.
  auto lines = run({
      organize_commands_cmd("tag_merge", {{"from", {job}}, {"into", "tag-bad"}}),
      organize_commands_cmd("tag_merge", {{"from", {job, "Not An Id", work}}, {"into", work}}),
      organize_commands_cmd("tag_merge", {{"from", {job}}, {"into", work}}),
      organize_commands_cmd("tag_save", {{"tag", {{"id", projects}, {"name", "Archive"}, {"parent", nullptr}, {"synonyms", Json::array()}}}}),
      organize_commands_cmd("tag_delete", {{"id", spare}}),
      organize_commands_cmd("tags_delete", {{"ids", {spare}}}),
      organize_commands_cmd("tag_redirects"),
      organize_commands_cmd("tags_list"),
  });
  ASSERT_EQ(lines.size(), 8u);
  // A target that is no object fails before any note is touched.
  EXPECT_EQ(lines[0], Json({{"err", "tag tag-bad is not an object"}}));
  // The malformed id and the target listed among its own sources do not stop the merge. The count
  // is of notes, not of tags replaced, so note-two adds 1 although it names job twice.
  EXPECT_EQ(ok_of(lines[1]), Json({{"notesChanged", 2}}));
  // Repeating a finished merge is no error; it just finds no note left to change.
  EXPECT_EQ(ok_of(lines[2]), Json({{"notesChanged", 0}}));
  EXPECT_EQ(ok_of(lines[3])["name"], "Archive");
  // Only note-two had spare.
  EXPECT_EQ(ok_of(lines[4]), Json({{"notesChanged", 1}}));
  // Deleting a list of tags fails when none of them exists.
  EXPECT_EQ(lines[5], Json({{"err", "none of these tags are in the vault"}}));
  EXPECT_EQ(ok_of(lines[6]), Json::object());
  Json tags = ok_of(lines[7]);
  // Archive, Child and Work remain, in order of name; the malformed record is left out of the list
  // without failing it.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], Json({{"count", 1}, {"id", projects}, {"name", "Archive"}, {"parent", nullptr}, {"synonyms", Json::array()}}));
  // Its parent was job, and the merge pointed it at work.
  EXPECT_EQ(tags[1], Json({{"count", 0}, {"id", child}, {"name", "Child"}, {"parent", work}, {"synonyms", Json::array()}}));
  // The target takes over the name of the merged tag and its synonyms, so Job and gig both lead to
  // Work.
  EXPECT_EQ(tags[2], Json({{"count", 2}, {"id", work}, {"name", "Work"}, {"parent", nullptr}, {"synonyms", {"Job", "gig"}}}));

  EXPECT_NE(read_bytes(note_file("note-one")), one_before);
  EXPECT_EQ(note_json("note-one")["tags"], Json({work}));
  EXPECT_EQ(note_json("note-two")["tags"], Json({work}));
  // Two commands rewrote the tags of this note, the merge and the deletion of spare, and neither
  // counts as an edit of it.
  EXPECT_EQ(note_json("note-two")["updated"], 2000);
  EXPECT_EQ(note_json("note-three")["tags"], Json({projects}));

  // The script had no sync command, so these queries show the index as the tag commands left it.
  EXPECT_EQ(found_by_tag("work"), (std::vector<std::string>{"note-one", "note-two"}));
  EXPECT_EQ(found_by_tag("archive"), (std::vector<std::string>{"note-three"}));
  // The index holds tag names, so a rename has to reach the notes that use the tag: note-three is
  // now found under archive only.
  EXPECT_TRUE(found_by_tag("projects").empty());
  EXPECT_TRUE(found_by_tag("spare").empty());
}

TEST_F(OrganizeCommands, FavoritesKeepTheirOrder) {
  // The script is fixed before its first answer comes, so the tag's id is computed from its name.
  // A favorite may point at a note that does not exist, but its kind must match exactly, and Tag
  // with a capital is refused.
  auto lines = run({
      organize_commands_cmd("tag_save", {{"tag", {{"name", "Work"}}}}),
      organize_commands_cmd("favorite_add", {{"kind", "tag"}, {"ref", named_record_id(RecordKind::Tags, "work")}}),
      organize_commands_cmd("favorite_add", {{"kind", "note"}, {"ref", "note-none"}}),
      organize_commands_cmd("favorite_add", {{"kind", "Tag"}, {"ref", "note-none"}}),
      organize_commands_cmd("favorites_list"),
  });
  ASSERT_EQ(lines.size(), 5u);
  const std::string first = ok_of(lines[1])["id"], second = ok_of(lines[2])["id"];
  EXPECT_EQ(lines[3], Json({{"err", "favorite_add: unknown kind Tag"}}));
  Json listed = ok_of(lines[4]);
  ASSERT_EQ(listed.size(), 2u);
  // The title shown is the name of the tag the favorite refers to.
  EXPECT_EQ(listed[0]["title"], "Work");
  // A favorite whose target is absent stays in the list and is marked, so the page can still show
  // or remove it.
  EXPECT_EQ(listed[1]["missing"], true);

  // The new order names only one of the two favorites, and a partial list is accepted.
  auto after = run({
      organize_commands_cmd("favorites_reorder", {{"ids", {second}}}),
      organize_commands_cmd("favorite_remove", {{"id", first}}),
      organize_commands_cmd("favorites_list"),
  });
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], Json({{"ok", nullptr}}));
  EXPECT_EQ(after[1], Json({{"ok", nullptr}}));
  Json rest = ok_of(after[2]);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], second);
  // Named first in the new order, it has position 0 and keeps it after the other favorite is
  // removed.
  EXPECT_EQ(rest[0]["order"], 0.0);
}

}  // namespace
}  // namespace orvik
