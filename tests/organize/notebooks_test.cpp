/*
 * Checks the notebook listing and notebook deletion against a real vault on disk. Each test writes
 * notebook and note records as files through the fixture, brings the index up to date where the
 * operation needs it, then compares rendered JSON, exact error texts and the files left behind.
 * Deletion is held to two separate refusals: notes that lie in the notebook, and notes elsewhere
 * that are sealed with its key.
 */
#include "organize/notebooks.hpp"

#include <gtest/gtest.h>

#include "organize/organize_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::texts_of;

class OrganizeNotebooks : public testing::OrganizeTest {
 protected:
  // A failed listing is reported by the EXPECT and comes back as an empty vector, because ASSERT
  // cannot be used in a function that returns a value. The error text is only evaluated when the
  // check fails.
  std::vector<std::string> listing() {
    auto entries = notebooks_with_counts(session());
    EXPECT_TRUE(entries) << entries.error();
    std::vector<std::string> out;
    if (entries)
      for (const auto& e : *entries) out.push_back(notebook_list_entry_json(e).dump());
    return out;
  }
  void mirror() { ASSERT_TRUE(request_meta_mirror(session())); }
};

// base64 of 32 zero bytes: a well-formed public key.
constexpr const char* kPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST_F(OrganizeNotebooks, ListingCountsLiveNotesAndShowsLockState) {
  EXPECT_TRUE(listing().empty());
  notebook("nb-work", {{"name", "work"}, {"stack", "Jobs"}});
  notebook("nb-home", {{"name", "Home"}, {"lock", {{"kind", "universal"}, {"public", kPublicKey}}}});
  // A lock whose kind is a number counts as no lock: nb-odd is listed without any of the lock
  // members, while nb-home gets all three.
  notebook("nb-odd", {{"name", "odd"}, {"lock", {{"kind", 3}}}});
  note("nt1", Json::array(), {{"notebook", "nb-work"}});
  note("nt2", Json::array(), {{"notebook", "nb-work"}});
  // The only note of nb-home is in the trash, so its count is 0 although the index holds the note.
  note("nt3", Json::array(), {{"notebook", "nb-home"}, {"deletedAt", 123}});
  index();
  EXPECT_EQ(listing(), (std::vector<std::string>{
                           R"({"id":"nb-home","name":"Home","stack":null,"count":0,"locked":true,"lockKind":"universal","lockOpen":false})",
                           R"({"id":"nb-odd","name":"odd","stack":null,"count":0})",
                           R"({"id":"nb-work","name":"work","stack":"Jobs","count":2})",
                       }));
}

TEST_F(OrganizeNotebooks, DeletionIsRefusedWhileNotesRemainTrashIncluded) {
  // The malformed id gets an error of its own, distinct from the one for a well-formed id that has
  // no record.
  EXPECT_EQ(delete_notebook(session(), "NB").error(), "invalid id: NB");
  EXPECT_EQ(delete_notebook(session(), "nb-none").error(), "notebook nb-none not found");

  notebook("nb-a", {{"name", "a"}});
  mirror();
  // Written after the last catch-up: the deletion catches the index up before it counts.
  note("nt1", Json::array(), {{"notebook", "nb-a"}, {"deletedAt", 5}});
  EXPECT_EQ(delete_notebook(session(), "nb-a").error(),
            "notebook nb-a is not empty: 1 notes (including trash), move or delete them");
  EXPECT_TRUE(exists(record_file("notebooks", "nb-a")));

  // Writing nt1 again under the same id replaces its file, which moves the note to nb-b and takes
  // it out of the trash. That leaves nb-a with no notes, and the deletion passes without an
  // index() call in between.
  note("nt1", Json::array(), {{"notebook", "nb-b"}});
  ASSERT_TRUE(delete_notebook(session(), "nb-a"));
  EXPECT_FALSE(exists(record_file("notebooks", "nb-a")));
  EXPECT_TRUE(texts_of(f.db(), "SELECT id FROM notebooks").empty());
}

TEST_F(OrganizeNotebooks, NotesSealedWithTheNotebooksKeyKeepItAlive) {
  // Builds the members of a sealed note. Its `notebook` is nb-elsewhere, so nothing lies in
  // nb-lock itself and only the key's `nb` member can tie the note to it.
  Json sealed_by = [](const char* nb) {
    return Json{{"notebook", "nb-elsewhere"}, {"locked", {{"kind", "notebook"}, {"key", {{"nb", nb}}}}}};
  }("nb-lock");
  // The notebook has no current lock, just a retired one. That is enough for notebook_has_lock,
  // since notes may still be sealed with the old key.
  notebook("nb-lock", {{"name", "locked"}, {"lockRetired", {{{"kind", "universal"}, {"public", kPublicKey}}}}});
  note("nt1", Json::array(), sealed_by);
  note("nt2", Json::array(), sealed_by);
  // Other kinds, the earlier scheme and other notebooks' keys do not count.
  note("nt3", Json::array(), {{"locked", {{"kind", "own"}, {"key", {{"nb", "nb-lock"}}}}}});
  note("nt4", Json::array(), {{"locked", {{"v", 1}, {"kind", "notebook"}, {"key", {{"nb", "nb-lock"}}}}}});
  note("nt5", Json::array(), {{"locked", {{"kind", "notebook"}, {"key", {{"nb", "nb-other"}}}}}});
  index();
  EXPECT_TRUE(notebook_has_lock(session(), "nb-lock"));
  EXPECT_EQ(count_notes_sealed_by_notebook(session(), "nb-lock"), 2);
  EXPECT_EQ(delete_notebook(session(), "nb-lock").error(),
            "2 notes are encrypted with the key of this notebook; open them with its password and move them, then "
            "delete the notebook");

  // Without any lock entry the sealed notes are not looked for.
  notebook("nb-plain", {{"name", "plain"}});
  EXPECT_FALSE(notebook_has_lock(session(), "nb-plain"));
  ASSERT_TRUE(delete_notebook(session(), "nb-plain"));
}

}  // namespace
}  // namespace orvik
