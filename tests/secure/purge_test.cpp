// Deleting notes of encrypted notebooks for good: the session rule, the trash mark, which
// attachments are set aside, and the 30-day clean-up of blobs-trash.
#include <gtest/gtest.h>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "secure/blobs.hpp"
#include "secure/purge.hpp"
#include "secure_support.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::SecureTest;
using testing::text_note;
using testing::write_bytes;

// Wall time in milliseconds given to the purge. Expected trash names end in this exact number, so
// no test may advance `wall`.
constexpr int64_t kPurgeNow = 1'800'000'000'000;

// Two separate clocks drive these tests: `wall` stamps and ages the files in blobs-trash, while
// the inherited `uptime` decides when the session lapses. Moving one never moves the other.
class SecurePurge : public SecureTest {
 protected:
  // A trashed note with one attachment, stored sealed; answers the attachment's name.
  std::string trashed_note_with_file(const std::string& id, const std::string& bytes) {
    // The attachment is named by the hash of its plain bytes. Its file on disk goes by whatever
    // `blob` resolves from that hash and the notebook key, which is why expectations go through
    // `blob`.
    const std::string name = sha256_hex(bytes);
    EXPECT_TRUE(store_secure_blob(vault, nb, key, name, bytes));
    Json note = text_note(id, "to delete");
    note["deletedAt"] = 5;
    note["resources"] = Json::array({Json{{"sha256", name}}});
    put_note(note);
    return name;
  }
  // Works out a path without needing the file to exist, so it can still be asked after the purge
  // has moved the attachment away. The result is dereferenced unchecked, so `name` must be a valid
  // hash.
  Path blob(const std::string& name) const { return *secure_blob_path(vault, nb, key, name); }
  std::vector<std::string> trash_entries() const {
    std::vector<std::string> out;
    // With the error code, a missing blobs-trash gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir() / "blobs-trash", ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before being compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  ManualClock wall{kPurgeNow};
};

// The purge is refused twice, first with no session at all and then with one left idle for 330'000
// ms. The second refusal must also empty the session slot, and the note file has to survive both.
TEST_F(SecurePurge, NeedsALiveSessionAndClosesAnIdleOne) {
  trashed_note_with_file("note-a", "bytes a");
  EXPECT_EQ(purge_secure_note(vault, nb, "note-a", wall).error(), "SECURE_LOCKED:nb1");
  open_in_session();
  uptime.advance(330'000);
  EXPECT_EQ(purge_secure_note(vault, nb, "note-a", wall).error(), "SECURE_LOCKED:nb1");
  // Starts as true so that the check fails if the callback never runs.
  bool exists = true;
  with_secure_session([&](std::optional<SecureSession>& slot) { exists = slot.has_value(); });
  EXPECT_FALSE(exists);
  EXPECT_TRUE(std::filesystem::exists(note_path("note-a")));
}

TEST_F(SecurePurge, TheTrashMarkIsAnyValueButNull) {
  struct Case {
    std::string name;
    std::optional<Json> deleted_at;  // nothing: the key is absent
    bool purged;
  };
  const std::vector<Case> cases = {{"absent", std::nullopt, false}, {"null", Json(nullptr), false},
                                   {"false", Json(false), true},    {"string", Json("2"), true},
                                   {"number", Json(7), true}};
  // The session opens before the note file exists, so each verdict below must come from what the
  // purge finds on disk.
  open_in_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json note = text_note("note-m", "m");
    // `text_note` writes a null `deletedAt`; without the erase, the "absent" case would merely
    // repeat the "null" one.
    note.erase("deletedAt");
    if (c.deleted_at) note["deletedAt"] = *c.deleted_at;
    put_note(note);
    auto purged = purge_secure_note(vault, nb, "note-m", wall);
    if (c.purged) {
      ASSERT_TRUE(purged) << purged.error();
      EXPECT_EQ(*purged, (Json{{"purged", true}}));
      EXPECT_FALSE(std::filesystem::exists(note_path("note-m")));
    } else {
      EXPECT_EQ(purged.error(), "note note-m is not in the trash: only notes in the trash can be deleted permanently");
      EXPECT_TRUE(std::filesystem::exists(note_path("note-m")));
    }
  }
  EXPECT_EQ(purge_secure_note(vault, nb, "note-none", wall).error(), "note not found: note-none");
  // A note without attachments never looks at blobs-trash.
  EXPECT_FALSE(std::filesystem::exists(dir() / "blobs-trash"));
}

// The deleted note names two attachments, and a conflict copy still names one of them. Only the
// attachment that no other file names may move to blobs-trash.
TEST_F(SecurePurge, UnusedAttachmentsMoveAsideSharedOnesStay) {
  const std::string own = trashed_note_with_file("note-a", "only mine");
  const std::string shared = sha256_hex("shared");
  ASSERT_TRUE(store_secure_blob(vault, nb, key, shared, "shared"));
  Json note = parse_secure_note_file(nb, key, "note-a", note_path("note-a")).value();
  note["resources"].push_back(Json{{"sha256", shared}});
  // A cloud conflict copy of the deleted note that still names the shared attachment, arriving
  // after the refresh (which would have folded it).
  Json copy = text_note("note-a", "copy", 1);
  copy["resources"] = Json::array({Json{{"sha256", shared}}});
  put_note(copy);
  // The copy has the same id and so the same file name as the note. It is parked outside the
  // vault, which frees the name for the real note and hides the copy from the refresh in
  // `open_in_session`.
  const Path aside = tmp.path() / "copy.json";
  std::filesystem::rename(note_path("note-a"), aside);
  put_note(note);

  open_in_session();
  with_notebook([&](OpenedNotebook& notebook) {
    // `with_notebook` does not refresh, so the notebook in memory knows nothing of this copy. The
    // removal has to look in the folder itself to learn that the shared attachment is still
    // needed.
    std::filesystem::rename(aside, dir() / "notes" / "note-a.conflicted.json");
    ASSERT_TRUE(remove_note_files(vault, nb, notebook, "note-a", wall));
  });
  EXPECT_FALSE(std::filesystem::exists(note_path("note-a")));
  EXPECT_FALSE(std::filesystem::exists(blob(own)));
  EXPECT_TRUE(std::filesystem::exists(blob(shared)));
  // A file set aside keeps its sealed name and gains "." plus the wall time of the move, from
  // which its age is later counted.
  EXPECT_EQ(trash_entries(), (std::vector<std::string>{blob(own).filename().string() + "." + std::to_string(kPurgeNow)}));
  EXPECT_TRUE(std::filesystem::exists(dir() / "notes" / "note-a.conflicted.json"));
}

// A file whose name is no valid note id could still refer to attachments. The note is deleted all
// the same, but its attachment stays where it was and one diagnostic line says why.
TEST_F(SecurePurge, AnUnknownFileInNotesKeepsTheAttachments) {
  const std::string own = trashed_note_with_file("note-a", "kept");
  write_bytes(dir() / "notes" / "Capital.json", "{}");
  open_in_session();
  auto purged = purge_secure_note(vault, nb, "note-a", wall);
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_FALSE(std::filesystem::exists(note_path("note-a")));
  EXPECT_TRUE(std::filesystem::exists(blob(own)));
  EXPECT_EQ(diag_count("[secure] nb1: attachments are kept: the notes folder holds an unknown file"), 1u);
}

// The limit is exclusive: an entry aged exactly `kSecureBlobTrashMs` stays and one a millisecond
// older goes. A suffix that is not a number gives no age, so that file stays too.
TEST_F(SecurePurge, TheTrashIsCleanedAfterThirtyDays) {
  // The note needs an attachment here, because purging a note without one leaves blobs-trash alone
  // and nothing would be cleaned.
  const std::string own = trashed_note_with_file("note-a", "mine");
  const std::string old_name = std::string(64, 'e');
  const std::string exact = old_name + "." + std::to_string(kPurgeNow - kSecureBlobTrashMs);
  const std::string older = std::string(64, 'f') + "." + std::to_string(kPurgeNow - kSecureBlobTrashMs - 1);
  const std::string odd = std::string(64, 'f') + ".later";
  for (const auto& name : {exact, older, odd}) write_bytes(dir() / "blobs-trash" / name, "x");
  open_in_session();
  ASSERT_TRUE(purge_secure_note(vault, nb, "note-a", wall));
  std::vector<std::string> expected{blob(own).filename().string() + "." + std::to_string(kPurgeNow), exact, odd};
  // How the sealed name sorts against the "e" and "f" names is not known beforehand, so the
  // expected list is sorted like the actual one.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(trash_entries(), expected);
}

TEST_F(SecurePurge, ANoteWhoseFileWentIsNotFound) {
  open_in_session();
  Json note = text_note("note-a", "x");
  note["deletedAt"] = 1;
  put_note(note);
  with_notebook([&](OpenedNotebook& notebook) {
    // This refresh loads the note, which was written after the session opened. The file is then
    // removed, so memory still holds a note that the disk has lost, and the disk must win.
    open_secure_notebook(vault, nb, notebook);
    std::filesystem::remove(note_path("note-a"));
    EXPECT_EQ(remove_note_files(vault, nb, notebook, "note-a", wall).error(), "note not found: note-a");
  });
}

}  // namespace
}  // namespace orvik
