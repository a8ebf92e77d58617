// The device archive of universal key pairs: filing on every read of vault.json, its limit, a
// damaged archive kept aside, the back-off after a failure, and the vault's name in it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "notelock/key_archive.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/universal_key.hpp"

namespace orvik {
namespace {

using testing::key_fingerprint;
using testing::key_pair_entry;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

// Tests the device archive through read_vault_json, which files the key pairs it finds as a side
// effect, and then inspects the archive on disk. The wall clock supplies the seen stamps and the
// names of damaged files, while a separate uptime clock measures the wait after a failure. Filed
// pairs and failures are remembered between reads, so the order of reads, clock steps and resets
// within a test matters.
constexpr const char* kKeyArchivePassword = "correct horse";

class KeyArchive : public testing::NotelockTest {
 protected:
  Json archive() const { return read_json_file(archive_path()).value(); }
  std::vector<std::string> archived_fingerprints() const {
    std::vector<std::string> out;
    // The named copy keeps the JSON alive for the whole loop; looping over archive()["blocks"]
    // directly could leave the range pointing into a destroyed temporary.
    const Json file = archive();
    // A block without a usable key shows up as "?" in the list, so it fails the comparison instead
    // of vanishing from it.
    for (const auto& block : file["blocks"]) out.push_back(public_key_fingerprint(block["block"]).value_or("?"));
    return out;
  }
};

TEST_F(KeyArchive, ReadingVaultJsonFilesItsUsablePairsPrivately) {
  Json damaged = key_pair_entry(test_key(3), kKeyArchivePassword);
  // 31 bytes, one short of an X25519 public key, so the pair is unusable although its base64 is
  // valid.
  damaged["public"] = base64_encode(std::string(31, 'x'));
  Json no_secret = key_pair_entry(test_key(4), kKeyArchivePassword);
  // A secret that is text instead of an object makes the pair unusable even though its public key
  // is good.
  no_secret["secret"] = "text";
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyArchivePassword, 5)},
                        {"notePasswordRetired", Json::array({key_pair_entry(test_key(2), kKeyArchivePassword), damaged, no_secret})}});
  ASSERT_TRUE(read_vault_json(vault));

  const Json blocks = archive()["blocks"];
  // Four pairs went in, one current and three retired; the two malformed ones are skipped without
  // failing the read.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["block"], key_pair_entry(test_key(1), kKeyArchivePassword, 5));
  // An exact match works because the test clock stands still between the read and this check.
  EXPECT_EQ(blocks[0]["seen"], wall.now_ms());
  EXPECT_EQ(blocks[0]["vault"], vault_key_text(vault));
  EXPECT_EQ(public_key_fingerprint(blocks[1]["block"]), key_fingerprint(test_key(2)));
  struct stat st{};
  ASSERT_EQ(::stat(archive_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Filed once: a pair the archive holds is not appended again, the file not rewritten.
  reset_key_archive_state_for_testing();
  // With the remembered state reset, the next read has to consult the archive itself. The clock
  // moves so that a rewrite with a fresh seen stamp would change the bytes.
  wall.advance(1000);
  const std::string before = read_bytes(archive_path());
  ASSERT_TRUE(read_vault_json(vault));
  EXPECT_EQ(read_bytes(archive_path()), before);
}

// No reset happens between the two reads here, so the second one must rely on what the process
// remembers.
TEST_F(KeyArchive, WhatWasFiledAnswersWithoutTouchingTheArchive) {
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyArchivePassword)}});
  ASSERT_TRUE(read_vault_json(vault));
  // Were the archive read again, this folder in its place would be a recorded failure.
  std::filesystem::remove(archive_path());
  std::filesystem::create_directories(archive_path());
  ASSERT_TRUE(read_vault_json(vault));
  EXPECT_FALSE(archive_error());
}

TEST_F(KeyArchive, KeepsTheNewest200Blocks) {
  Json blocks = Json::array();
  for (int i = 0; i < 200; ++i) {
    // "old" is no usable public key, yet these blocks stay and count towards the limit: blocks
    // already in the archive are not checked again.
    blocks.push_back({{"block", {{"public", "old"}, {"n", i}}}, {"seen", i}, {"vault", "/v"}});
  }
  write_bytes(archive_path(), Json{{"blocks", blocks}}.dump());
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyArchivePassword)}});
  ASSERT_TRUE(read_vault_json(vault));
  const Json after = archive()["blocks"];
  ASSERT_EQ(after.size(), kKeyArchiveMaxBlocks);
  // 200 old blocks plus one new make 201, so the one with n = 0 drops off the front and n = 1
  // becomes the first.
  EXPECT_EQ(after[0]["block"]["n"], 1);
  EXPECT_EQ(public_key_fingerprint(after[199]["block"]), key_fingerprint(test_key(1)));
}

TEST_F(KeyArchive, ADamagedArchiveIsKeptAsideUnderTheFirstFreeName) {
  write_bytes(archive_path(), "{\"blocks\": [ cut off");
  // The clock does not advance in this test, so this is exactly the name the archive tries first;
  // with it taken, the next candidate ends in -1.
  const std::string taken = "note-key-archive.damaged-" + std::to_string(wall.now_ms()) + ".json";
  write_bytes(data / taken, "someone else's");
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyArchivePassword)},
                        {"notePasswordRetired", Json::array({key_pair_entry(test_key(2), kKeyArchivePassword)})}});
  ASSERT_TRUE(read_vault_json(vault));

  const auto aside = data / ("note-key-archive.damaged-" + std::to_string(wall.now_ms()) + "-1.json");
  EXPECT_EQ(read_bytes(aside), "{\"blocks\": [ cut off");
  EXPECT_EQ(read_bytes(data / taken), "someone else's");
  // The fresh archive holds only the pairs of this read; nothing is salvaged from the damaged
  // text.
  EXPECT_EQ(archived_fingerprints(), (std::vector<std::string>{key_fingerprint(test_key(1)), key_fingerprint(test_key(2))}));
  // Setting a damaged archive aside counts as recovered, so no error is recorded and no back-off
  // begins.
  EXPECT_FALSE(archive_error());
  ASSERT_FALSE(diag_lines.empty());
  EXPECT_EQ(diag_lines.back(), "[note-lock] " + archive_path().string() + " is damaged; kept as " + aside.string());
}

TEST_F(KeyArchive, AFailureBacksOffForAMinuteOfUptime) {
  // An archive that is a folder reads as a failure.
  std::filesystem::create_directories(archive_path());
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyArchivePassword)}});
  ASSERT_TRUE(read_vault_json(vault));  // the read itself succeeds
  auto error = archive_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("reading " + archive_path().string() + ": ", 0), 0u);
  const size_t lines = diag_lines.size();
  EXPECT_EQ(diag_lines.back(), "[note-lock] the device archive of key pairs: " + *error);

  // The obstacle is gone from here on, so only the back-off can keep the next read from filing.
  std::filesystem::remove(archive_path());
  // One millisecond short of 60,000: the read succeeds, files nothing and logs nothing.
  uptime.advance(59'999);
  ASSERT_TRUE(read_vault_json(vault));
  EXPECT_FALSE(std::filesystem::exists(archive_path()));
  EXPECT_EQ(diag_lines.size(), lines);

  // Exactly 60,000 ms after the failure the wait is over, and a successful filing also clears the
  // recorded error.
  uptime.advance(1);
  ASSERT_TRUE(read_vault_json(vault));
  EXPECT_EQ(archived_fingerprints(), std::vector<std::string>{key_fingerprint(test_key(1))});
  EXPECT_FALSE(archive_error());
}

TEST_F(KeyArchive, NothingIsFiledWhileThePinsPlaceIsUnset) {
  // The archive depends on the pins location: without it nothing is written and the list of blocks
  // reads as empty.
  set_note_key_pins_path_for_testing(std::nullopt);
  write_vault_json(Json{{"notePassword", key_pair_entry(test_key(1), kKeyArchivePassword)}});
  ASSERT_TRUE(read_vault_json(vault));
  EXPECT_FALSE(std::filesystem::exists(archive_path()));
  EXPECT_TRUE(key_archive_blocks().empty());
}

TEST_F(KeyArchive, AVaultThroughASymbolicLinkHasTheSameKeyText) {
  std::filesystem::create_symlink(vault, dir.path() / "link");
  // Both spellings resolve to one canonical path, so a vault opened through a link does not count
  // as a second vault.
  EXPECT_EQ(vault_key_text(dir.path() / "link"), vault_key_text(vault));
  EXPECT_EQ(vault_key_text(vault), std::filesystem::canonical(vault).string());
  // A folder that does not exist keeps the path as given.
  EXPECT_EQ(vault_key_text(dir.path() / "missing"), (dir.path() / "missing").string());
}

}  // namespace
}  // namespace orvik
