// Removing a note lock: the restored note, its attachments placed back, the sealed files removed,
// and a failure at any step leaving the locked note and the attachment folder as they were.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sealed.hpp"
#include "notelock/note_decrypt.hpp"
#include "notelock/notebook_support.hpp"
#include "notelock/unlock_session.hpp"
#include "support/cmd_runner.hpp"
#include "vault/blobs.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

// Runs decrypt_note on notes that were locked with real sealed attachments, then compares the
// vault folder with its state before. The fixture puts each locked note's key into the session,
// where decrypt_note finds it, and a replaceable note writer lets a test fail the write at a
// chosen moment. Attachments are placed before the note is written, and the sealed files go only
// after the plain note is stored, so a failure in between must take back just what this run
// placed.
class NoteDecrypt : public testing::NotebookLockTest {
 protected:
  void TearDown() override {
    // The writer hook outlives a single test, and one test installs a lambda that captures its
    // locals by reference; left in place, it would be called with dangling references.
    set_decrypt_note_writer_for_testing(nullptr);
    NotebookLockTest::TearDown();
  }

  // An own-password note with the attachments, locked, its key in the session.
  Json locked_own(const std::string& id, const std::vector<std::string>& blobs) {
    // The entry's contents are a dummy, because these tests take the note key from the session and
    // never derive it from a password.
    Json note = locked_note(id, "nb-open", key, NoteLockKeyEntry{NoteLockKind::Own, Json{{"k", 1}}}, blobs);
    // Without this step decrypt_note refuses the note as encrypted, as the end of the first test
    // shows after note_lock_lock.
    cache_note_key(root(), id, key);
    return note;
  }
  std::vector<std::string> sealed_names(const Json& note) const {
    std::vector<std::string> names;
    // The names of the sealed files are themselves inside the encrypted content, so the note must
    // be opened with its key to learn them.
    const Json content = open_locked_data(key, note).value();
    for (const auto& [name, member] : content["blobs"].items()) {
      names.push_back(member["sha"]);
    }
    return names;
  }
  std::expected<int64_t, std::string> decrypt(const std::string& id) {
    return decrypt_note(*f.session, id, testing::reindex_only);
  }
  bool workspace_left() const {
    for (const auto& entry : fs::directory_iterator(root())) {
      // Only the prefix is compared, so a leftover work folder is found whatever follows it in the
      // name.
      if (entry.path().filename().string().starts_with("decrypt.tmp-")) return true;
    }
    return false;
  }

  const SecureBytes key = test_key(7);
};

TEST_F(NoteDecrypt, AllAttachmentsComeBackAndTheSealedFilesGo) {
  const std::string a = attach("first image");
  const std::string b = attach("second image");
  const Json plain = plain_note("note-a", "nb-open", {a, b});
  const Json locked = locked_own("note-a", {a, b});
  const std::vector<std::string> sealed = sealed_names(locked);
  ASSERT_EQ(sealed.size(), 2u);
  // Locking removed the plain file, so finding it again later proves that the decryption restored
  // it.
  ASSERT_FALSE(fs::exists(blob(a)));

  auto missing = decrypt("note-a");
  ASSERT_TRUE(missing) << missing.error();
  // The returned number counts resources that could not be restored; 0 means the note is complete.
  EXPECT_EQ(*missing, 0);
  Json restored = stored("note-a");
  EXPECT_FALSE(restored.contains("locked"));
  EXPECT_EQ(restored["doc"], plain["doc"]);
  EXPECT_EQ(restored["resources"], plain["resources"]);
  // Removing the lock keeps the locked note's timestamp, so it does not look like an edit.
  EXPECT_EQ(restored["updated"], locked["updated"]);
  EXPECT_EQ(read_bytes(blob(a)), "first image");
  EXPECT_EQ(read_bytes(blob(b)), "second image");
  for (const auto& name : sealed) EXPECT_FALSE(fs::exists(blob(name))) << name;
  EXPECT_FALSE(workspace_left());

  EXPECT_EQ(decrypt("note-a").error(), "this note is not encrypted");
  locked_own("note-b", {});
  // Locking drops the session keys, so a note that could be opened a moment ago is refused.
  note_lock_lock();
  EXPECT_EQ(decrypt("note-b").error(), "this note is encrypted; enter the password to open it");
}

TEST_F(NoteDecrypt, AResourceTheLockDidNotHoldComesBackMissingAndIsCounted) {
  const std::string a = attach("kept image");
  const std::string lost = sha256_hex("never sealed");
  Json locked = locked_own("note-a", {a});
  // An earlier writer sealed the note without one of its attachments.
  Json content = open_locked_data(key, locked).value();
  // The resource is listed without a matching entry under blobs, so there is no sealed file to
  // restore it from.
  content["resources"].push_back(Json{{"sha256", lost}, {"mime", "image/png"}});
  // The content must be sealed again with the same key and the context of the same note id, or
  // decrypt_note could not open it.
  locked["locked"]["data"] =
      base64_encode(crypto::seal_with_random_nonce(key, content.dump(), note_content_context("note-a")));
  f.write_note("note-a", locked);

  auto missing = decrypt("note-a");
  ASSERT_TRUE(missing) << missing.error();
  // One of the two resources has no sealed copy. That is reported as a count and a missing mark,
  // not as an error, unlike a sealed file that is listed but absent.
  EXPECT_EQ(*missing, 1);
  const Json resources = stored("note-a")["resources"];
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_FALSE(resources[0].contains("missing"));
  EXPECT_EQ(resources[1]["missing"], true);
}

TEST_F(NoteDecrypt, ASealedFileNotOnThisDeviceChangesNothing) {
  const std::string a = attach("image a");
  const std::string b = attach("image b");
  const Json locked = locked_own("note-a", {a, b});
  // Only the second sealed file is removed; the first could still be opened, yet it must not be
  // placed on its own.
  fs::remove(blob(sealed_names(locked)[1]));
  // Taken after the removal, so the later comparison covers only what decrypt_note does, including
  // any leftover work folder.
  const auto before = testing::file_snapshot(root());
  EXPECT_EQ(decrypt("note-a").error(),
            "Some attachments of this note are not on this device yet. Wait until they download, then try again.");
  EXPECT_EQ(testing::file_snapshot(root()), before);
}

TEST_F(NoteDecrypt, AFailingWriteRemovesOnlyTheFilesThisRunPlaced) {
  const std::string a = attach("image a");
  const std::string shared = attach("image another note still uses");
  // Because a plain note refers to it, locking note-a leaves this file in place, so the decryption
  // finds it already there.
  f.write_note("note-other", plain_note("note-other", "nb-open", {shared}));
  const Json locked = locked_own("note-a", {a, shared});
  ASSERT_FALSE(fs::exists(blob(a)));
  ASSERT_TRUE(fs::exists(blob(shared)));
  const std::string locked_bytes = read_bytes(note_file("note-a"));

  // The write fails outright: `a` was placed by this run and goes again; `shared` was there already.
  set_decrypt_note_writer_for_testing([](const Path&, const Json&) -> std::expected<void, std::string> {
    return std::unexpected("writing note.json: disk full");
  });
  EXPECT_EQ(decrypt("note-a").error(), "writing note.json: disk full");
  EXPECT_EQ(read_bytes(note_file("note-a")), locked_bytes);
  EXPECT_FALSE(fs::exists(blob(a)));
  EXPECT_TRUE(fs::exists(blob(shared)));
  // The locked note is still the stored one and needs its sealed files, so they must survive the
  // failed run.
  for (const auto& name : sealed_names(locked)) EXPECT_TRUE(fs::exists(blob(name)));
  EXPECT_TRUE(diag_lines.empty());
  EXPECT_FALSE(workspace_left());

  // A placed file handed out meanwhile for another note stays, and says so.
  set_decrypt_note_writer_for_testing([&](const Path& vault, const Json&) -> std::expected<void, std::string> {
    // The writer runs after placing and before the rollback, so the hold lands exactly in the
    // window where another note could claim the file.
    hold_new_blob(vault, a);
    return std::unexpected("writing note.json: disk full");
  });
  EXPECT_FALSE(decrypt("note-a"));
  EXPECT_TRUE(fs::exists(blob(a)));
  EXPECT_EQ(diag_lines, std::vector<std::string>{"[decrypt] rollback keeps " + a + ": it was handed out for another note"});
  // Clears the kept file so that the next run has to place it again itself.
  fs::remove(blob(a));

  // The write reports a failure although the plain note is in place: nothing is undone.
  set_decrypt_note_writer_for_testing([](const Path& vault, const Json& note) -> std::expected<void, std::string> {
    (void)write_note(vault, note);
    // The error alone does not tell whether the note was stored. Rolling back here would strip the
    // plain note of its attachments.
    return std::unexpected("writing note.json: the folder flush failed");
  });
  EXPECT_EQ(decrypt("note-a").error(), "writing note.json: the folder flush failed");
  EXPECT_FALSE(stored("note-a").contains("locked"));
  EXPECT_EQ(read_bytes(blob(a)), "image a");
}

TEST_F(NoteDecrypt, PlacingStopsAtTheFirstFailureAndUndoesItsPlacements) {
  const std::string a = attach("image a");
  const std::string b = attach("image b");
  const std::string c = attach("image c");
  std::vector<std::string> names = {a, b, c};
  // Sorted so that the blocked name comes last in placing order: two attachments are placed before
  // the failure and have to be undone.
  std::sort(names.begin(), names.end());
  const Json locked = locked_own("note-a", names);
  const std::string locked_bytes = read_bytes(note_file("note-a"));
  // The last attachment's place is taken by a folder, so it cannot be checked or placed.
  fs::create_directories(blob(names[2]));

  const std::string error = decrypt("note-a").error();
  // Only the start is compared, because the rest is the reason the system gives.
  EXPECT_TRUE(error.starts_with("reading " + blob(names[2]).string() + ": ")) << error;
  EXPECT_EQ(read_bytes(note_file("note-a")), locked_bytes);
  EXPECT_FALSE(fs::exists(blob(names[0])));
  EXPECT_FALSE(fs::exists(blob(names[1])));
  EXPECT_FALSE(workspace_left());
}

TEST_F(NoteDecrypt, FileHelpers) {
  const fs::path file = root() / "some file";
  write_bytes(file, std::string(200'000, 'x'));
  EXPECT_EQ(sha256_of_file(file).value(), sha256_hex(std::string(200'000, 'x')));
  // An absent file is a successful answer without a hash, while a folder is an error, so callers
  // can tell "not there" from "could not be read".
  EXPECT_EQ(sha256_of_file(root() / "absent").value(), std::nullopt);
  EXPECT_FALSE(sha256_of_file(root()).has_value());
  EXPECT_TRUE(sync_file_and_folder(file));
  EXPECT_EQ(sync_file_and_folder(root() / "absent").error(),
            "syncing " + (root() / "absent").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvik
