// Writing notes of encrypted notebooks: revisions, the editor's save with its revision check and
// conflict copies, tag changes, attachments sealed in, and finding a note's notebook.
#include <gtest/gtest.h>

#include "notelock/scheme.hpp"
#include "secure/blobs.hpp"
#include "secure/note_write.hpp"
#include "secure_support.hpp"
#include "util/digest.hpp"
#include "vault/blobs.hpp"

namespace orvik {
namespace {

using testing::SecureTest;
using testing::tag;
using testing::text_note;
using testing::write_bytes;

// Follows notes of an encrypted notebook through writing, viewing and saving while the notebook is
// open in the session. The setup stores a tag list and opens the notebook; the helpers then write
// or view through the opened notebook, while a third decrypts the file itself, so that tests can
// compare what was returned with what is on disk. A view carries the revision it was made from,
// and the editor's save compares it with the stored one to choose between replacing the note and
// keeping a conflict copy.
class SecureWrite : public SecureTest {
 protected:
  // The base setup has to run first, as it provides the vault, notebook and key used here. The
  // three tags cover the cases a note can meet: work is live, gone is deleted, and old is deleted
  // but merged into work.
  void SetUp() override {
    SecureTest::SetUp();
    ASSERT_TRUE(write_secure_tags(vault, nb, key, {tag("work"), tag("gone", true), tag("old", true, "work")}));
    open_in_session();
  }
  std::expected<Json, std::string> write(Json note, bool bump) {
    return with_opened_notebook<Json>(vault, nb, [&](OpenedNotebook& notebook) {
      return write_secure_note(vault, nb, notebook, std::move(note), bump);
    });
  }
  std::expected<Json, std::string> view(const std::string& id) {
    return with_opened_notebook<Json>(vault, nb, [&](OpenedNotebook& notebook) {
      return update_secure_note(vault, nb, notebook, id);
    });
  }
  // Reads past the opened notebook, straight from the file. If the file does not open, value()
  // throws and the test fails.
  Json stored(const std::string& id) { return parse_secure_note_file(nb, key, id, note_path(id)).value(); }
};

TEST_F(SecureWrite, RevisionsChangeWithContentOnly) {
  auto first = write(text_note("note-a", "title"), false);
  ASSERT_TRUE(first) << first.error();
  const std::string rev = (*first)["rev"];
  EXPECT_EQ((*first)["format"], "t4vlen-note");
  EXPECT_EQ((*first)["v"], 1);
  EXPECT_EQ((*first)["notebook"], nb);

  Json same = *first;
  // A new time and the view-only mark are not content, so this write changes nothing and returns
  // the stored note, with updated still 1000.
  same["updated"] = 99999;
  same["lockedView"] = true;
  auto unchanged = write(same, false);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ((*unchanged)["updated"], 1000);  // the stored note, not written

  Json pinned = *first;
  // Pinning and deletion are standing, not content: they leave both the revision and the time as
  // they were.
  pinned["pinned"] = true;
  pinned["deletedAt"] = 12345;
  auto standing = write(pinned, false);
  ASSERT_TRUE(standing);
  EXPECT_EQ((*standing)["rev"], rev);
  EXPECT_EQ((*standing)["updated"], 1000);

  Json retitled = *standing;
  retitled["title"] = "other";
  auto changed = write(retitled, false);
  ASSERT_TRUE(changed);
  EXPECT_NE((*changed)["rev"], rev);
  EXPECT_EQ(stored("note-a")["title"], "other");
  EXPECT_FALSE(stored("note-a").contains("lockedView"));
}

TEST_F(SecureWrite, EditorSavesCheckTheRevision) {
  Json note = text_note("note-a", "start", 5000);
  note["pinned"] = true;
  ASSERT_TRUE(write(note, false));
  Json shown = view("note-a").value();
  EXPECT_EQ(shown["lockedView"], true);
  EXPECT_EQ(shown["lockKind"], "secure");

  Json edit = shown;
  edit["title"] = "edited";
  // The editor's save must ignore these two. They are changed here on purpose, so that the stored
  // values can be seen to survive.
  edit["pinned"] = false;
  edit["deletedAt"] = 1;
  auto saved = save_secure_note(vault, nb, edit);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["title"], "edited");
  const Json after = stored("note-a");
  EXPECT_EQ(after["pinned"], true);        // standing keeps the stored values
  EXPECT_EQ(after["deletedAt"], nullptr);
  // The note was stored with 5000, and a save has to move the time forward by at least one.
  EXPECT_GE(after["updated"].get<int64_t>(), 5001);
  EXPECT_FALSE(saved->contains("conflictCopy"));

  // The same view saved again carries a stale revision: the edit becomes a conflict copy.
  Json stale = shown;
  // This starts from the first view, whose revision the save above has replaced. The stored note
  // keeps the title edited, and the older window's text goes into a new note with its own id.
  stale["title"] = "from an old window";
  auto copy = save_secure_note(vault, nb, stale);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ((*copy)["conflictCopy"], true);
  EXPECT_EQ((*copy)["title"], "from an old window (conflict copy)");
  EXPECT_EQ((*copy)["conflictOf"], "note-a");
  EXPECT_NE((*copy)["id"], "note-a");
  // The first view was pinned, but a conflict copy does not take that over.
  EXPECT_FALSE(copy->contains("pinned"));
  EXPECT_EQ(stored("note-a")["title"], "edited");
  EXPECT_EQ(diag_count("nb1/note-a: the window saved over another version, the edit is kept as "), 1u);

  // The copy's own view saves normally.
  Json again = *copy;
  again["title"] = "kept";
  auto normal = save_secure_note(vault, nb, again);
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_FALSE(normal->contains("conflictCopy"));
  EXPECT_EQ((*normal)["id"], (*copy)["id"]);

  // A note whose file went on another device: the save becomes a conflict copy too.
  std::filesystem::remove(note_path("note-a"));
  // The save does not bring the missing note back under its old id; the edit survives as a copy
  // instead.
  auto gone = save_secure_note(vault, nb, edit);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["conflictCopy"], true);

  EXPECT_EQ(save_secure_note(vault, nb, Json{{"id", "note-a"}, {"notebook", "nb2"}}).error(),
            "move notes of an encrypted notebook with Move to notebook");
  EXPECT_EQ(save_secure_note(vault, nb, Json{{"title", "x"}}).error(), "note has no id");
}

TEST_F(SecureWrite, TagChangesNeedAReadableListAndLiveTags) {
  Json note = text_note("note-t", "tagged");
  // The stored tag is the merged one. Viewing follows the merge and shows work, without the note
  // having been saved with it.
  note["tags"] = Json::array({"old"});
  ASSERT_TRUE(write(note, false));
  Json shown = view("note-t").value();
  EXPECT_EQ(shown["tags"], Json::array({"work"}));  // resolved through the merge

  struct Case {
    Json tags;
    std::string error;  // empty: saved
  };
  // An unknown tag and a deleted tag without a merge target both refuse the save. An entry that is
  // not text is dropped, so work and 3 are stored as work alone.
  const std::vector<Case> cases = {
      {Json::array({"nope"}), "tags unreadable"},
      {Json::array({"gone"}), "tags unreadable"},
      {Json::array({"work", 3}), ""},
  };
  for (const auto& c : cases) {
    // A fresh view each round carries the current revision. With an older one, a save could end as
    // a conflict copy and leave note-t untouched.
    Json edit = view("note-t").value();
    edit["tags"] = c.tags;
    edit["tagsChanged"] = true;
    auto saved = save_secure_note(vault, nb, edit);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(stored("note-t")["tags"], Json::array({"work"}));
    } else {
      EXPECT_EQ(saved.error(), c.error) << c.tags.dump();
    }
  }
  // Without tags.json no tag change passes.
  std::filesystem::remove(dir() / "tags.json");
  Json edit = view("note-t").value();
  edit["tagsChanged"] = true;
  EXPECT_EQ(save_secure_note(vault, nb, edit).error(), "tags unreadable");
  // Without the flag the tags are not checked against the list, so the same edit saves although
  // tags.json is gone.
  edit.erase("tagsChanged");
  EXPECT_TRUE(save_secure_note(vault, nb, edit));
}

TEST_F(SecureWrite, AttachmentsAreSealedInFromWhereverTheyAre) {
  const std::string bytes = "plain attachment";
  const std::string name = sha256_hex(bytes);
  // The bytes start in the vault's ordinary blob store. Writing the note has to find them there
  // and seal them into the notebook.
  ASSERT_TRUE(put_blob(vault, bytes));
  Json note = text_note("note-f", "with file");
  note["resources"] = Json::array({Json{{"sha256", name}}});
  auto written = write(note, false);
  ASSERT_TRUE(written) << written.error();
  auto sealed = load_secure_blob(vault, nb, key, name);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->view(), bytes);

  // Served from memory once shown, owned by the notebook.
  forget_memory_blobs({name});
  ASSERT_TRUE(view("note-f"));
  EXPECT_TRUE(has_memory_blob(name));
  EXPECT_EQ(blob_owners(name), (std::set<std::string>{nb}));

  Json missing = text_note("note-g", "without");
  missing["resources"] = Json::array({Json{{"sha256", std::string(64, 'd')}}});
  EXPECT_EQ(write(missing, false).error(),
            "Some attachments of this note are not on this device yet. Wait until they download, then try again.");
  // The attachments are checked before the note is written, so a refusal leaves no file that
  // refers to absent bytes.
  EXPECT_FALSE(std::filesystem::exists(note_path("note-g")));
  // A resource marked as missing is exempt from that check, and the same note is then written.
  missing["resources"][0]["missing"] = true;
  EXPECT_TRUE(write(missing, false));
}

TEST_F(SecureWrite, AnIdleNotebookStopsServingItsAttachments) {
  const std::string bytes = "served while open";
  const std::string name = sha256_hex(bytes);
  ASSERT_TRUE(put_blob(vault, bytes));
  Json note = text_note("note-s", "served");
  note["resources"] = Json::array({Json{{"sha256", name}}});
  ASSERT_TRUE(write(note, false));
  ASSERT_TRUE(view("note-s"));
  EXPECT_EQ(serve_notelock_request("notelock://localhost/" + name).status, 200);
  uptime.advance(330'000);
  // The request comes before any other call after the jump in time, so it has to notice the idle
  // limit by itself. Viewing the note afterwards reports the notebook as locked.
  EXPECT_EQ(serve_notelock_request("notelock://localhost/" + name).status, 404);
  EXPECT_FALSE(has_memory_blob(name));
  EXPECT_EQ(view("note-s").error(), "SECURE_LOCKED:nb1");
}

TEST_F(SecureWrite, LookupFindsOpenNotesThenFilesInIdOrder) {
  ASSERT_TRUE(write(text_note("note-l", "x"), false));
  EXPECT_EQ(secure_note_lookup(vault, "note-l"), nb);
  // An id that breaks the rules gives no notebook rather than an error, just like a valid id that
  // no notebook holds.
  EXPECT_EQ(secure_note_lookup(vault, "NOTE"), std::nullopt);
  EXPECT_EQ(secure_note_lookup(vault, "note-none"), std::nullopt);
  // On disk, closed: the notebook whose id sorts first.
  note_lock_lock();
  // Now three notebooks hold the same note id. With nb1 sorting between the two new ones, aaa is
  // found first, and once it is removed nb1 comes before zzz.
  for (const std::string other : {"aaa", "zzz"}) {
    write_bytes(vault / "secure" / other / "notebook.json", "{}");
    ASSERT_TRUE(write_sealed_note_file(vault, other, key, text_note("note-l", "x")));
  }
  EXPECT_EQ(secure_note_lookup(vault, "note-l"), "aaa");
  std::filesystem::remove_all(vault / "secure" / "aaa");
  EXPECT_EQ(secure_note_lookup(vault, "note-l"), "nb1");
}

}  // namespace
}  // namespace orvik
