// The two unlock sessions: their 330-second life on the uptime clock, their binding to one vault,
// and the memory-blob map that goes with the note-lock session.
#include <gtest/gtest.h>

#include "vault/memory_blobs.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/unlock_session.hpp"

namespace orvik {
namespace {

using testing::test_key;

class UnlockSession : public testing::NotelockTest {
 protected:
  std::filesystem::path other = dir.path() / "other";
};

TEST_F(UnlockSession, NoteKeyLivesUntil330SecondsWithoutUseAndTakesTheMemoryBlobsWithIt) {
  cache_note_key(vault, "note-1", test_key(1));
  const std::string blob = register_memory_blob("picture");

  uptime.advance(329'999);
  auto key = cached_note_key(vault, "note-1");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), test_key(1).view());

  // That lookup renewed the session: another 329 s later the key is still there.
  uptime.advance(329'000);
  EXPECT_TRUE(cached_note_key(vault, "note-1"));
  EXPECT_TRUE(has_memory_blob(blob));

  uptime.advance(330'000);
  EXPECT_FALSE(cached_note_key(vault, "note-1"));
  EXPECT_FALSE(has_memory_blob(blob));
  // The session is gone, not merely hidden: going back in time does not revive it.
  uptime.advance(-330'000);
  EXPECT_FALSE(cached_note_key(vault, "note-1"));
}

TEST_F(UnlockSession, AClockThatReadsEarlierThanTheLastTouchCountsAsFresh) {
  cache_note_key(vault, "note-1", test_key(1));
  uptime.advance(-5'000);
  EXPECT_TRUE(cached_note_key(vault, "note-1"));
}

TEST_F(UnlockSession, AnotherVaultDropsTheSession) {
  cache_note_key(vault, "note-1", test_key(1));
  const std::string blob = register_memory_blob("picture");
  EXPECT_FALSE(cached_note_key(other, "note-1"));
  EXPECT_FALSE(has_memory_blob(blob));
  EXPECT_FALSE(cached_note_key(vault, "note-1"));
}

TEST_F(UnlockSession, TheSameFolderSpelledWithDoubledSlashesIsTheSameVault) {
  cache_note_key(vault, "note-1", test_key(1));
  EXPECT_TRUE(cached_note_key(std::filesystem::path(dir.path().string() + "//vault"), "note-1"));
  EXPECT_FALSE(same_vault_folder(vault, other));
}

TEST_F(UnlockSession, EnsuringForAnotherVaultOrAfterExpiryStartsEmptyButKeepsTheMemoryBlobs) {
  cache_note_key(vault, "note-1", test_key(1));
  const std::string blob = register_memory_blob("picture");
  { auto session = ensure_unlock_session(other); EXPECT_TRUE(session->note_keys.empty()); }
  EXPECT_TRUE(has_memory_blob(blob));

  cache_note_key(vault, "note-2", test_key(2));
  uptime.advance(330'000);
  { auto session = ensure_unlock_session(vault); EXPECT_TRUE(session->note_keys.empty()); }
  EXPECT_TRUE(has_memory_blob(blob));
}

TEST_F(UnlockSession, UniversalKeysComeUniversalSecretFirstThenEarlierOnesInOrder) {
  add_session_universal_key(vault, test_key(2));
  add_session_universal_key(vault, test_key(3));
  auto keys = session_universal_keys(vault);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].view(), test_key(2).view());
  EXPECT_EQ(keys[1].view(), test_key(3).view());

  set_session_universal_secret(vault, test_key(1));
  // A key already held (here as the universal secret) is not added twice.
  add_session_universal_key(vault, test_key(1));
  add_session_universal_key(vault, test_key(3));
  keys = session_universal_keys(vault);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].view(), test_key(1).view());
  EXPECT_EQ(keys[1].view(), test_key(2).view());
  EXPECT_EQ(keys[2].view(), test_key(3).view());

  EXPECT_TRUE(session_universal_keys(other).empty());
  EXPECT_TRUE(session_universal_keys(vault).empty());
}

TEST_F(UnlockSession, TouchAnswersForEitherSessionAndEndsStaleOnes) {
  // No session at all: false, and nothing starts.
  EXPECT_FALSE(note_lock_touch(vault));
  EXPECT_FALSE(cached_note_key(vault, "x"));

  // An encrypted-notebook session without an opened notebook: false, but kept and renewed.
  with_secure_session([&](std::optional<SecureSession>& s) { s = SecureSession{vault, uptime.now_ms(), {}}; });
  uptime.advance(200'000);
  EXPECT_FALSE(note_lock_touch(vault));
  uptime.advance(200'000);
  bool kept = false;
  with_secure_session([&](std::optional<SecureSession>& s) { kept = s && s->last_touch == uptime.now_ms() - 200'000; });
  EXPECT_TRUE(kept);

  // With an opened notebook: true.
  with_secure_session([&](std::optional<SecureSession>& s) { s->notebooks["nb1"].key = test_key(9); });
  EXPECT_TRUE(note_lock_touch(vault));
  // From another vault the encrypted-notebook session is closed.
  EXPECT_FALSE(note_lock_touch(other));
  with_secure_session([&](std::optional<SecureSession>& s) { kept = s.has_value(); });
  EXPECT_FALSE(kept);

  // A valid note-lock session alone answers true and is renewed.
  cache_note_key(vault, "note-1", test_key(1));
  uptime.advance(300'000);
  EXPECT_TRUE(note_lock_touch(vault));
  uptime.advance(300'000);
  EXPECT_TRUE(cached_note_key(vault, "note-1"));
}

TEST_F(UnlockSession, LockEndsBothSessionsAndWithdrawsOwnedBytes) {
  cache_note_key(vault, "note-1", test_key(1));
  const std::string owned = register_memory_blob("owned");
  register_blob_owner(owned, "nb1");
  with_secure_session([&](std::optional<SecureSession>& s) {
    s = SecureSession{vault, uptime.now_ms(), {}};
    s->notebooks["nb1"].key = test_key(9);
  });
  note_lock_lock();
  EXPECT_FALSE(cached_note_key(vault, "note-1"));
  EXPECT_FALSE(has_memory_blob(owned));
  EXPECT_FALSE(blob_owners(owned));
  bool exists = true;
  with_secure_session([&](std::optional<SecureSession>& s) { exists = s.has_value(); });
  EXPECT_FALSE(exists);
}

TEST_F(UnlockSession, ClosingOneNotebooksSessionKeepsNamesAnotherOwnerStillHolds) {
  const std::string shared = register_memory_blob("shared");
  const std::string own = register_memory_blob("own");
  register_blob_owner(shared, "nb1");
  register_blob_owner(shared, "nb2");
  register_blob_owner(own, "nb1");
  SecureSession session{vault, uptime.now_ms(), {}};
  session.notebooks["nb1"].key = test_key(9);
  close_secure_session(std::move(session));
  EXPECT_FALSE(has_memory_blob(own));
  EXPECT_TRUE(has_memory_blob(shared));
  EXPECT_EQ(blob_owners(shared), std::set<std::string>{"nb2"});
  clear_memory_blobs();
  withdraw_blob_owners({"nb2"});
}

}  // namespace
}  // namespace orvik
