// Pin, trash and restore of plain notes: receipts, trash ids, and what is (not) rewritten.
#include <gtest/gtest.h>

#include <set>

#include "notes/note_standing.hpp"
#include "support/vault_session.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::VaultFixture;
using testing::write_bytes;

const char* kId = "note-1";

// The file is read again on each call, so the expectations see what was saved and not what a call
// returned.
Json stored(VaultFixture& f) { return read_note_json(f.vault(), kId).value(); }
// The folder below notes/ is the first two characters of the id. The path is written out, so it
// must change together with kId.
std::filesystem::path file(VaultFixture& f) { return f.vault() / "notes/no/note-1/note.json"; }

// The base fixture is built first, so the vault exists when the note is written. The explicit null
// in deletedAt means the note is live, and the fixed updated value lets a test notice if it moves.
struct NoteFixture : VaultFixture {
  NoteFixture() {
    write_note(kId, Json{{"id", kId}, {"title", "T"}, {"updated", 1234}, {"created", 1000}, {"deletedAt", nullptr}});
  }
};

TEST(NoteTrash, AReceiptTwiceAnswersTheSameValuesAndDoesNotRewriteTheFile) {
  NoteFixture f;
  auto first = trash_note_with_receipt(*f.session, kId);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->already);
  EXPECT_EQ(first->trash_id.size(), 36u);
  EXPECT_GT(first->deleted_at, 0);
  // The receipt has to carry the values that reached the file, not a second clock reading or a
  // second id.
  EXPECT_EQ(stored(f)["deletedAt"], first->deleted_at);
  EXPECT_EQ(stored(f)["trashId"], first->trash_id);

  const std::string bytes = read_bytes(file(f));
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time
  // does.
  const auto mtime = std::filesystem::last_write_time(file(f));
  auto second = trash_note_with_receipt(*f.session, kId);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->already);
  EXPECT_EQ(second->deleted_at, first->deleted_at);
  EXPECT_EQ(second->trash_id, first->trash_id);
  EXPECT_EQ(read_bytes(file(f)), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(file(f)), mtime);

  // The text is compared as a whole, which also fixes the order of the members.
  EXPECT_EQ(trash_receipt_json(*second).dump(),
            R"({"id":"note-1","deletedAt":)" + std::to_string(first->deleted_at) + R"(,"trashId":")" +
                first->trash_id + R"(","already":true})");
}

TEST(NoteTrash, EveryTrashEventHasItsOwnIdAndUpdatedNeverMoves) {
  NoteFixture f;
  std::set<std::string> ids;
  // Each round trashes the note, collects its id and restores it. A reused id would leave fewer
  // than three entries in the set.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(set_note_trashed(*f.session, kId, true));
    ids.insert(stored(f)["trashId"].get<std::string>());
    ASSERT_TRUE(set_note_trashed(*f.session, kId, false));
    // Restoring keeps deletedAt as null but removes trashId altogether.
    EXPECT_TRUE(stored(f)["deletedAt"].is_null());
    EXPECT_FALSE(stored(f).contains("trashId"));
  }
  EXPECT_EQ(ids.size(), 3u);
  ASSERT_TRUE(pin_note(*f.session, kId, true));
  EXPECT_EQ(stored(f)["pinned"], true);
  // Unpinning removes the member instead of storing false. The repeated call shows that unpinning
  // an unpinned note succeeds.
  ASSERT_TRUE(pin_note(*f.session, kId, false));
  EXPECT_FALSE(stored(f).contains("pinned"));
  ASSERT_TRUE(pin_note(*f.session, kId, false));
  EXPECT_FALSE(stored(f).contains("pinned"));
  // After three trash rounds and three pin calls the edit time is still 1234 and no history slot
  // exists, so none of these counts as an edit.
  EXPECT_EQ(stored(f)["updated"], 1234);
  EXPECT_FALSE(std::filesystem::exists(f.vault() / "notes/no/note-1/history"));
}

TEST(NoteTrash, RestoreAnswersTheValuesTheNoteHadBefore) {
  NoteFixture f;
  // Restoring a live note is no error. It answers with zero and an empty id, since there was no
  // trash event to report.
  auto live = trash_note(*f.session, kId, false);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->deleted_at, 0);
  EXPECT_EQ(live->trash_id, "");
  EXPECT_TRUE(stored(f)["deletedAt"].is_null());

  auto moved = trash_note(*f.session, kId, true).value();
  auto back = trash_note(*f.session, kId, false).value();
  // The file no longer holds these values after the restore, so the answer is the caller's only
  // way to learn which trash event was undone.
  EXPECT_EQ(back.deleted_at, moved.deleted_at);
  EXPECT_EQ(back.trash_id, moved.trash_id);
  EXPECT_FALSE(back.already);
}

TEST(NoteTrash, AFractionalTrashTimeCountsAsTrashed) {
  VaultFixture f;
  // The note counts as trashed although the time is no whole number. The receipt cuts 1700.5 down
  // to 1700, and the absent trashId is reported as empty instead of being created.
  f.write_note(kId, Json{{"id", kId}, {"deletedAt", 1700.5}});
  auto receipt = trash_note_with_receipt(*f.session, kId).value();
  EXPECT_TRUE(receipt.already);
  EXPECT_EQ(receipt.deleted_at, 1700);
  EXPECT_EQ(receipt.trash_id, "");
}

TEST(NoteTrash, FailuresBeforeTheWriteLeaveTheFileAlone) {
  VaultFixture f;
  auto missing = set_note_trashed(*f.session, "nope-1", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("reading ")) << missing.error();
  // A failed attempt must not leave an empty folder for a note that does not exist.
  EXPECT_FALSE(std::filesystem::exists(f.vault() / "notes/no/nope-1"));

  auto bad = pin_note(*f.session, "../x", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid note id: ../x");

  // A record that names another note is not written over that other note.
  f.write_note("note-2", Json{{"id", "note-3"}, {"title", "odd"}});
  const std::string bytes = read_bytes(f.vault() / "notes/no/note-2/note.json");
  // Both calls run while the list is built, before the first check. Saving under the id in the
  // record would have written to note-3 instead of note-2.
  for (auto result : {set_note_trashed(*f.session, "note-2", true), pin_note(*f.session, "note-2", true)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "note note-2 holds the record of note note-3");
  }
  EXPECT_EQ(read_bytes(f.vault() / "notes/no/note-2/note.json"), bytes);
  EXPECT_FALSE(std::filesystem::exists(f.vault() / "notes/no/note-3"));

  // This is valid JSON, so parsing succeeds and the refusal comes from the check that a note is an
  // object.
  write_bytes(f.vault() / "notes/no/note-4/note.json", "[1, 2]");
  auto array = trash_note_with_receipt(*f.session, "note-4");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), "note must be an object");
  EXPECT_EQ(read_bytes(f.vault() / "notes/no/note-4/note.json"), "[1, 2]");
}

}  // namespace
}  // namespace orvik
