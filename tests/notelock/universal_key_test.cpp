// The universal key pair in vault.json: reading it, opening it with the password, and restoring
// an earlier pair from copies of vault.json and the device archive.
#include <gtest/gtest.h>

#include <set>

#include "notelock/key_pins.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/universal_key.hpp"

namespace orvik {
namespace {

using testing::key_fingerprint;
using testing::key_pair_entry;
using testing::test_key;
using testing::write_bytes;

constexpr const char* kUniversalKeyPassword = "correct horse";

class UniversalKey : public testing::NotelockTest {
 protected:
  // Runs a restore whose test accepts only `wanted` (any key when empty) and records the
  // fingerprints it was asked about, in order.
  std::expected<bool, std::string> restore(const std::optional<std::string>& wanted = {}) {
    asked.clear();
    return restore_universal_key(vault, kUniversalKeyPassword, [&](const SecureBytes& key) {
      asked.push_back(key_fingerprint(key));
      return !wanted || key_fingerprint(key) == *wanted;
    });
  }
  std::vector<std::string> asked;
};

TEST_F(UniversalKey, PublicKeyAndSecretErrors) {
  EXPECT_EQ(universal_public_key(vault).error().rfind("reading ", 0), 0u);
  write_vault_json(Json{{"name", "v"}});
  EXPECT_EQ(universal_public_key(vault).error(), "set the universal password in Settings → Encryption first");
  EXPECT_EQ(universal_secret_from_vault(vault, kUniversalKeyPassword).error(), "the universal password is not set");

  Json short_key = key_pair_entry(test_key(1), kUniversalKeyPassword);
  short_key["public"] = base64_encode(std::string(31, 'x'));
  write_vault_json(Json{{"notePassword", short_key}});
  EXPECT_EQ(universal_public_key(vault).error(), "the universal key in vault.json is damaged");

  // A secret that opens but belongs to another public key pins nothing.
  Json swapped = key_pair_entry(test_key(1), kUniversalKeyPassword);
  swapped["public"] = key_pair_entry(test_key(2), kUniversalKeyPassword)["public"];
  write_vault_json(Json{{"notePassword", swapped}});
  EXPECT_EQ(universal_secret_from_vault(vault, kUniversalKeyPassword).error(), "the universal key in vault.json is damaged");
  EXPECT_TRUE(read_key_pins().empty());

  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kUniversalKeyPassword)}});
  EXPECT_EQ(universal_secret_from_vault(vault, "not it").error(), "wrong password");
  auto secret = universal_secret_from_vault(vault, kUniversalKeyPassword);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), test_key(1).view());
  EXPECT_EQ(read_key_pins()[vault_key_text(vault)], key_fingerprint(test_key(1)));
}

TEST_F(UniversalKey, KeyPairsAndDigests) {
  Json no_secret = key_pair_entry(test_key(3), kUniversalKeyPassword);
  no_secret.erase("secret");
  const Json value{{"notePassword", key_pair_entry(test_key(1), kUniversalKeyPassword)},
                   {"notePasswordRetired", Json::array({key_pair_entry(test_key(2), kUniversalKeyPassword), no_secret, "x", 5})}};
  auto pairs = vault_key_pairs(value);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(public_key_fingerprint(pairs[0]), key_fingerprint(test_key(1)));
  EXPECT_EQ(public_key_fingerprint(pairs[1]), key_fingerprint(test_key(2)));
  EXPECT_TRUE(vault_key_pairs(Json::array()).empty());
  // Key order does not matter; the compact text with sorted keys is what is hashed.
  EXPECT_EQ(json_sha256_hex(Json::parse(R"({"b":1,"a":[true]})")), sha256_hex(R"({"a":[true],"b":1})"));
}

// Where restore candidates come from and in which order they are tried.
TEST_F(UniversalKey, RestoreCandidatesInOrderWithoutDuplicatesOrHeldKeys) {
  const Json current = key_pair_entry(test_key(1), kUniversalKeyPassword);
  const Json retired = key_pair_entry(test_key(2), kUniversalKeyPassword);
  write_vault_json(Json{{"notePassword", current}, {"notePasswordRetired", Json::array({retired})}});

  // Copies: "vault 2.json" sorts before "vault~.json", so the latter is read first.
  write_bytes(vault / "vault 2.json", Json{{"notePassword", key_pair_entry(test_key(3), kUniversalKeyPassword)}}.dump());
  write_bytes(vault / "vault~.json", Json{{"notePassword", key_pair_entry(test_key(4), kUniversalKeyPassword)}}.dump());
  // The same pair as vault.json's own, under an older password: never tried.
  write_bytes(vault / "vault (copy).json", Json{{"notePassword", key_pair_entry(test_key(1), "older pw")}}.dump());
  // Names that are not copies.
  write_bytes(vault / "vault.json.bak", Json{{"notePassword", key_pair_entry(test_key(20), kUniversalKeyPassword)}}.dump());
  write_bytes(vault / "my vault.json", Json{{"notePassword", key_pair_entry(test_key(21), kUniversalKeyPassword)}}.dump());
  write_bytes(vault / ".stversions" / "vault.json", Json{{"notePassword", key_pair_entry(test_key(22), kUniversalKeyPassword)}}.dump());
  // In .stversions, after the vault folder's copies; a duplicate of "vault~.json"'s entry once.
  write_bytes(vault / ".stversions" / "vault~20240101.json",
              Json{{"notePassword", key_pair_entry(test_key(5), kUniversalKeyPassword)},
                   {"notePasswordRetired", Json::array({key_pair_entry(test_key(4), kUniversalKeyPassword)})}}
                  .dump());

  // The archive: another vault's block (newest) goes after this vault's blocks.
  Json blocks = Json::array();
  blocks.push_back({{"block", key_pair_entry(test_key(6), kUniversalKeyPassword)}, {"seen", 1}, {"vault", vault_key_text(vault)}});
  blocks.push_back({{"block", key_pair_entry(test_key(7), kUniversalKeyPassword)}, {"seen", 2}, {"vault", vault_key_text(vault)}});
  blocks.push_back({{"block", key_pair_entry(test_key(8), kUniversalKeyPassword)}, {"seen", 3}, {"vault", "/elsewhere"}});
  write_bytes(archive_path(), Json{{"blocks", blocks}}.dump());

  auto found = restore(std::string("none"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  // The current entry is skipped; the retired one is tried.
  const std::vector<std::string> expected = {key_fingerprint(test_key(2)), key_fingerprint(test_key(4)),
                                             key_fingerprint(test_key(3)), key_fingerprint(test_key(5)),
                                             key_fingerprint(test_key(7)), key_fingerprint(test_key(6)),
                                             key_fingerprint(test_key(8))};
  EXPECT_EQ(asked, expected);

  // Each key it opened is in the session now, and keys held there are not tried again.
  EXPECT_EQ(session_universal_keys(vault).size(), expected.size());
  EXPECT_FALSE(*restore(std::string("none")));
  EXPECT_TRUE(asked.empty());
}

TEST_F(UniversalKey, AtMost48CandidatesAreTried) {
  write_vault_json(Json{{"name", "v"}});
  for (int i = 0; i < 50; ++i) {
    write_bytes(vault / ("vault " + std::to_string(100 + i) + ".json"),
                Json{{"notePassword", key_pair_entry(test_key(10 + i), kUniversalKeyPassword)}}.dump());
  }
  // Copies are read from the last name to the first: 149 first, so 101 and 100 fall off.
  EXPECT_FALSE(*restore(key_fingerprint(test_key(10 + 1))));
  EXPECT_EQ(asked.size(), 48u);
  note_lock_lock();
  EXPECT_TRUE(*restore(key_fingerprint(test_key(10 + 2))));
}

TEST_F(UniversalKey, RestoredIntoAVaultWithoutAUniversalPair) {
  // A retired entry of vault.json itself is tried; when it wins it becomes the universal pair.
  const Json pair = key_pair_entry(test_key(4), kUniversalKeyPassword);
  write_vault_json(Json{{"notePasswordRetired", Json::array({key_pair_entry(test_key(5), kUniversalKeyPassword), pair})},
                        {"keep", "me"}});

  auto found = restore(key_fingerprint(test_key(4)));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  const Json after = vault_json();
  EXPECT_EQ(after["notePassword"], pair);
  EXPECT_EQ(after["keep"], "me");
  ASSERT_EQ(after["notePasswordRetired"].size(), 1u);
  EXPECT_EQ(public_key_fingerprint(after["notePasswordRetired"][0]), key_fingerprint(test_key(5)));
  EXPECT_EQ(read_key_pins()[vault_key_text(vault)], key_fingerprint(test_key(4)));
  EXPECT_TRUE(universal_secret_open(vault));
  EXPECT_EQ(session_universal_keys(vault).front().view(), test_key(4).view());
}

TEST_F(UniversalKey, RestoredBesideADifferentPairIsRetiredOnce) {
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kUniversalKeyPassword)}});
  write_bytes(vault / "vault old.json", Json{{"notePassword", key_pair_entry(test_key(2), kUniversalKeyPassword)}}.dump());
  ASSERT_TRUE(*restore(key_fingerprint(test_key(2))));
  EXPECT_EQ(vault_json()["notePasswordRetired"].size(), 1u);

  // A second restore of the same pair (a fresh session) finds it retired and writes nothing.
  note_lock_lock();
  const std::string before = testing::read_bytes(vault / "vault.json");
  ASSERT_TRUE(*restore(key_fingerprint(test_key(2))));
  EXPECT_EQ(testing::read_bytes(vault / "vault.json"), before);
  ASSERT_TRUE(universal_key_pair(vault, key_pair_entry(test_key(2), "other pw"), test_key(2)));
  EXPECT_EQ(testing::read_bytes(vault / "vault.json"), before);
}

TEST_F(UniversalKey, AFailedWriteOfTheRestoredPairKeepsTheKeyUnlocked) {
  write_bytes(vault / "vault 1.json", Json{{"notePassword", key_pair_entry(test_key(4), kUniversalKeyPassword)}}.dump());
  // vault.json is a folder: it neither reads nor can be written.
  std::filesystem::create_directories(vault / "vault.json");
  auto found = restore();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().rfind("reading ", 0), 0u);
  EXPECT_EQ(session_universal_keys(vault).size(), 1u);
  ASSERT_FALSE(diag_lines.empty());
  EXPECT_EQ(diag_lines.back().rfind("[note-lock] writing the restored key pair: ", 0), 0u);
}

}  // namespace
}  // namespace orvik
