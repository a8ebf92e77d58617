// Pins of public keys: trust on first use, refusal of a replaced key until the password proves it,
// and no pin lost to a concurrent one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "notelock/key_pins.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/universal_key.hpp"

namespace orvik {
namespace {

using testing::key_fingerprint;
using testing::key_pair_entry;
using testing::test_key;
using testing::write_bytes;

constexpr const char* kKeyPinsPassword = "correct horse";
constexpr const char* kMismatch =
    "the universal key in vault.json differs from the one this device knows; enter the universal password once to "
    "confirm it";

class KeyPins : public testing::NotelockTest {};

TEST_F(KeyPins, FirstUsePinsAndAReplacedPairIsRefusedUntilThePasswordIsGiven) {
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyPinsPassword)}});
  auto wrapped = confirmed_universal_public_key(vault, test_key(50), "note-1");
  ASSERT_TRUE(wrapped) << wrapped.error();
  auto unwrapped = crypto::unwrap_note_key(test_key(1), *wrapped, "note-1");
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->view(), test_key(50).view());
  EXPECT_EQ(read_key_pins()[vault_key_text(vault)], key_fingerprint(test_key(1)));
  struct stat st{};
  ASSERT_EQ(::stat(pins_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Someone puts another pair into vault.json.
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(2), kKeyPinsPassword)}});
  EXPECT_EQ(confirmed_universal_public_key(vault, test_key(50), "note-1").error(), kMismatch);
  EXPECT_EQ(read_key_pins()[vault_key_text(vault)], key_fingerprint(test_key(1)));

  // Its password proves it: the pin moves and the key is used.
  ASSERT_TRUE(unlock_universal_secret(vault, kKeyPinsPassword));
  EXPECT_EQ(read_key_pins()[vault_key_text(vault)], key_fingerprint(test_key(2)));
  note_lock_lock();
  EXPECT_TRUE(confirmed_universal_public_key(vault, test_key(50), "note-1"));
}

TEST_F(KeyPins, AnOpenUniversalSecretVouchesForItsOwnKey) {
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyPinsPassword)}});
  write_bytes(pins_path(), Json{{vault_key_text(vault), std::string(64, '0')}}.dump());
  set_session_universal_secret(vault, test_key(1));
  auto wrapped = confirmed_universal_public_key(vault, test_key(50), "note-1");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(read_key_pins()[vault_key_text(vault)], key_fingerprint(test_key(1)));
}

TEST_F(KeyPins, UnusableKeysAndPinsThatAreNoText) {
  // A low-order point cannot be wrapped for: the key in vault.json is damaged.
  write_vault_json(Json{{"notePassword", {{"public", base64_encode(std::string(32, '\0'))}, {"secret", Json::object()}}}});
  EXPECT_EQ(confirmed_universal_public_key(vault, test_key(50), "n").error(), "the universal key in vault.json is damaged");

  // A pin that is not a text counts as none: the key is pinned now.
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyPinsPassword)}});
  write_bytes(pins_path(), Json{{vault_key_text(vault), 5}}.dump());
  EXPECT_TRUE(confirmed_universal_public_key(vault, test_key(50), "n"));
  EXPECT_EQ(read_key_pins()[vault_key_text(vault)], key_fingerprint(test_key(1)));

  // An unreadable pins file is an empty one and is replaced by the next pin.
  write_bytes(pins_path(), "not json");
  EXPECT_TRUE(read_key_pins().empty());
  pin_key(vault, "nb/nb1", crypto::x25519_public_key(test_key(3)));
  EXPECT_EQ(read_key_pins().size(), 1u);
}

TEST_F(KeyPins, ConcurrentPinWritesAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kPinsEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPinsEach; ++i) {
        pin_key(vault, "nb/nb-" + std::to_string(t) + "-" + std::to_string(i), crypto::x25519_public_key(test_key(t + 1)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Json pins = read_key_pins();
  EXPECT_EQ(pins.size(), static_cast<size_t>(kThreads * kPinsEach));
  EXPECT_EQ(pins[vault_key_text(vault) + "#nb/nb-3-7"], key_fingerprint(test_key(4)));
}

TEST_F(KeyPins, NothingIsPinnedWhileThePlaceIsUnset) {
  set_note_key_pins_path_for_testing(std::nullopt);
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyPinsPassword)}});
  EXPECT_TRUE(confirmed_universal_public_key(vault, test_key(50), "n"));
  EXPECT_FALSE(std::filesystem::exists(pins_path()));
  EXPECT_TRUE(read_key_pins().empty());
}

}  // namespace
}  // namespace orvik
