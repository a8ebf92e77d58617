// Changing the universal password: the pair stays, its wrapping changes, the stamp climbs above
// every wrapping this device knows, and the earlier wrapping stays in the archive.
#include <gtest/gtest.h>

#include "notelock/key_archive.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/universal_key.hpp"
#include "notelock/universal_password.hpp"

namespace orvik {
namespace {

using testing::key_fingerprint;
using testing::key_pair_entry;
using testing::test_key;
using testing::write_bytes;

constexpr const char* kOld = "old password";
constexpr const char* kNew = "new password";

class UniversalPassword : public testing::NotelockTest {
 protected:
  // Each test starts from one pair wrapped under kOld and stamped 1000, so far in the past that a
  // stamp near the current time can only come from the change under test.
  void SetUp() override {
    testing::NotelockTest::SetUp();
    write_vault_json(Json{{"name", "vault"}, {"notePassword", key_pair_entry(test_key(1), kOld, 1000)}});
  }
  // Reads vault.json anew on each call, so it shows what the last change stored.
  int64_t stamp() const { return vault_json()["notePassword"]["at"].get<int64_t>(); }
};

TEST_F(UniversalPassword, TheLengthCheckComesFirstAndCountsCharacters) {
  const std::string before = testing::read_bytes(vault / "vault.json");
  // The old password is wrong here too, yet the length error is the one reported.
  EXPECT_EQ(change_universal_password(vault, "wrong", "7chars!").error(), "the password must be at least 8 characters");
  // Seven Cyrillic letters are 14 bytes but 7 characters.
  EXPECT_EQ(change_universal_password(vault, kOld, "пароль!").error(), "the password must be at least 8 characters");
  // "wrong" has only five characters: the length rule applies to the new password and not to the
  // one being checked.
  EXPECT_EQ(change_universal_password(vault, "wrong", kNew).error(), "wrong password");
  EXPECT_EQ(testing::read_bytes(vault / "vault.json"), before);
  // None of the failed attempts may leave an opened secret in the session.
  EXPECT_FALSE(universal_secret_open(vault));

  // Eight letters in 16 bytes: exactly the minimum is accepted.
  ASSERT_TRUE(change_universal_password(vault, kOld, "парольчи"));
  EXPECT_TRUE(universal_secret_from_vault(vault, "парольчи"));
}

TEST_F(UniversalPassword, ThePairIsKeptAndRewrappedAndTheOldWrappingStaysOnTheDevice) {
  const Json before = vault_json();
  ASSERT_TRUE(change_universal_password(vault, kOld, kNew));
  const Json after = vault_json();
  EXPECT_EQ(after["name"], "vault");
  // An unchanged public key beside a changed secret shows that the same key was encrypted again.
  // As no pair was replaced, nothing is added to the retired list.
  EXPECT_EQ(after["notePassword"]["public"], before["notePassword"]["public"]);
  EXPECT_NE(after["notePassword"]["secret"], before["notePassword"]["secret"]);
  EXPECT_FALSE(after.contains("notePasswordRetired"));
  EXPECT_EQ(universal_secret_from_vault(vault, kOld).error(), "wrong password");
  EXPECT_EQ(universal_secret_from_vault(vault, kNew)->view(), test_key(1).view());

  // The session holds the secret without a password.
  EXPECT_TRUE(universal_secret_open(vault));
  EXPECT_EQ(session_universal_keys(vault).front().view(), test_key(1).view());

  // Both wrappings are in the archive; the old one still opens with the old password.
  std::vector<Json> wrappings;
  // An archive entry wraps the key block together with when and where it was seen; only the inner
  // block can be compared with vault.json.
  for (const auto& block : key_archive_blocks()) wrappings.push_back(block["block"]);
  ASSERT_EQ(wrappings.size(), 2u);
  EXPECT_EQ(wrappings[0], before["notePassword"]);
  EXPECT_EQ(wrappings[1], after["notePassword"]);
}

TEST_F(UniversalPassword, StampsClimbAboveEveryKnownWrapping) {
  ASSERT_TRUE(change_universal_password(vault, kOld, kNew));
  const int64_t first = stamp();
  // The minute of slack only sets a lower bound near the current time.
  EXPECT_GE(first, now_ms() - 60'000);
  ASSERT_TRUE(change_universal_password(vault, kNew, kOld));
  // Both changes may fall within the same millisecond, so the clock alone could not guarantee a
  // larger stamp.
  EXPECT_GT(stamp(), first);

  // Another device's clock ran ahead: its wrapping in the archive sets the floor.
  const int64_t future = now_ms() + 86'400'000;
  // The same pair under another password, a day (86,400,000 ms) ahead. It is filed under another
  // vault, and its stamp counts all the same.
  Json ahead = key_pair_entry(test_key(1), "elsewhere", future);
  Json blocks = read_json_file(archive_path()).value();
  blocks["blocks"].push_back({{"block", ahead}, {"seen", 1}, {"vault", "/other"}});
  write_bytes(archive_path(), blocks.dump());
  ASSERT_TRUE(change_universal_password(vault, kOld, kNew));
  // The clock is still behind the archived stamp, so the result is exactly one above it.
  EXPECT_EQ(stamp(), future + 1);
}

// Adding one to the largest int64_t would overflow, which is undefined for signed integers. The
// change still succeeds, but the stamp stays where it is.
TEST_F(UniversalPassword, AStampAtTheLargestValueSaturates) {
  Json value = vault_json();
  value["notePassword"]["at"] = std::numeric_limits<int64_t>::max();
  write_vault_json(value);
  ASSERT_TRUE(change_universal_password(vault, kOld, kNew));
  EXPECT_EQ(stamp(), std::numeric_limits<int64_t>::max());
}

// The new password is long enough, so the missing pair is what gets reported, and not as a wrong
// password.
TEST_F(UniversalPassword, WithoutAUniversalPair) {
  write_vault_json(Json{{"name", "vault"}});
  EXPECT_EQ(change_universal_password(vault, kOld, kNew).error(), "the universal password is not set");
}

}  // namespace
}  // namespace orvik
