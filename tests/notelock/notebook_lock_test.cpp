/*
 * Checks how a notebook's lock and its retired keys are put together from the notebook record,
 * vault.json and conflict copies beside the record. The fixture tests write those files by hand
 * into a temporary vault, load nb-1, and compare the returned state, and often the record on disk,
 * with what was written. Entries count as the same when their public keys match, so the tests give
 * copies of one key different extra text to see which copy survives. The last test calls the
 * merging and parsing functions directly, without files.
 */
#include "notelock/notebook_lock.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "index/index_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using orvik::testing::read_bytes;
using orvik::testing::write_bytes;

// A lock entry whose public key is 32 bytes of `fill`; `extra` tells copies of one key apart.
Json entry(char fill, const std::string& extra = "") {
  std::string key(32, fill);
  // 32 bytes become 44 base64 characters and a terminator, 45 in all, so 64 is enough; a longer
  // key would need a larger buffer.
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return Json{{"public", b64}, {"extra", extra}};
}

class VaultNotebookLock : public ::testing::Test {
 protected:
  void record(const Json& r) { write_bytes(vault_ / "notebooks/nb-1.json", r.dump(2)); }
  void vault_locks(const Json& e) { write_bytes(vault_ / "vault.json", Json{{"notebookLocks", {{"nb-1", e}}}}.dump()); }
  Json stored() { return read_json_file(vault_ / "notebooks/nb-1.json").value(); }

  orvik::testing::TempDir dir_;
  Path vault_ = dir_ / "v";
};

TEST_F(VaultNotebookLock, LostLockComesBackFromVaultJson) {
  record({{"id", "nb-1"}, {"name", "N"}, {"updated", 7}});
  vault_locks({{"lock", entry('a')}});
  orvik::testing::DiagCapture diag;
  auto state = load_notebook_record(vault_, "nb-1");
  EXPECT_EQ(state.lock, entry('a'));
  EXPECT_TRUE(state.retired.empty());
  EXPECT_EQ(stored(), (Json{{"id", "nb-1"}, {"name", "N"}, {"updated", 7}, {"lock", entry('a')}}));
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[notebook-lock] keys of nb-1 restored from vault.json"});

  // Nothing more to gain: nothing is written.
  const auto bytes = read_bytes(vault_ / "notebooks/nb-1.json");
  load_notebook_record(vault_, "nb-1");
  EXPECT_EQ(read_bytes(vault_ / "notebooks/nb-1.json"), bytes);
  EXPECT_EQ(diag.lines().size(), 1u);
}

// The record already lists key a as retired, so the same key offered as the lock by vault.json is
// refused. The "old" copy stays and the file is not rewritten.
TEST_F(VaultNotebookLock, RetiredKeyIsNotRestoredAsTheLock) {
  record({{"id", "nb-1"}, {"lockRetired", Json::array({entry('a', "old")})}});
  vault_locks({{"lock", entry('a', "new")}});
  const auto bytes = read_bytes(vault_ / "notebooks/nb-1.json");
  auto state = load_notebook_record(vault_, "nb-1");
  EXPECT_FALSE(state.lock);
  EXPECT_EQ(state.retired, Json::array({entry('a', "old")}));
  EXPECT_EQ(read_bytes(vault_ / "notebooks/nb-1.json"), bytes);
}

TEST_F(VaultNotebookLock, OtherKeysJoinRetiredOnce) {
  record({{"id", "nb-1"}, {"lock", entry('a')}});
  // Expected order is d, c, b: the conflict copy gives d and c first, then vault.json adds b. Its
  // c and second b are repeats, and its a is the current lock.
  vault_locks({{"lock", entry('b')}, {"lockRetired", Json::array({entry('c'), entry('a', "copy"), entry('b', "dup")})}});
  // Conflict copies of this notebook count; those of another notebook, or a bad key, do not.
  write_bytes(vault_ / "notebooks/nb-1.sync-conflict-20240101.json",
              Json{{"lock", entry('d')}, {"lockRetired", Json::array({Json{{"public", "c2hvcnQ="}}, entry('c')})}}.dump());
  // The name nb-10 begins with nb-1, so matching by bare prefix would wrongly bring in key e.
  write_bytes(vault_ / "notebooks/nb-10.sync-conflict-20240101.json", Json{{"lock", entry('e')}}.dump());
  auto state = load_notebook_record(vault_, "nb-1");
  EXPECT_EQ(state.lock, entry('a'));
  EXPECT_EQ(state.retired, (std::vector<Json>{entry('d'), entry('c'), entry('b')}));
  EXPECT_EQ(stored()["lockRetired"], Json(state.retired));
  EXPECT_EQ(stored()["lock"], entry('a'));
}

TEST_F(VaultNotebookLock, ConflictCopyAddedLaterIsSeen) {
  record({{"id", "nb-1"}});
  EXPECT_TRUE(load_notebook_record(vault_, "nb-1").retired.empty());
  write_bytes(vault_ / "notebooks/nb-1.Conflict 2.json", Json{{"lock", entry('f')}}.dump());
  EXPECT_EQ(load_notebook_record(vault_, "nb-1").retired, std::vector<Json>{entry('f')});
}

TEST_F(VaultNotebookLock, MissingRecordOrInvalidId) {
  // With no record to restore into, the lock from vault.json is reported as retired, ahead of b,
  // and no record file is created.
  vault_locks({{"lock", entry('a')}, {"lockRetired", Json::array({entry('b'), entry('a')})}});
  auto state = load_notebook_record(vault_, "nb-1");
  EXPECT_FALSE(state.lock);
  EXPECT_EQ(state.retired, (std::vector<Json>{entry('a'), entry('b')}));
  EXPECT_FALSE(std::filesystem::exists(vault_ / "notebooks/nb-1.json"));

  auto invalid = load_notebook_record(vault_, "../nb-1");
  EXPECT_FALSE(invalid.lock);
  EXPECT_TRUE(invalid.retired.empty());
}

TEST(VaultNotebookLockEntries, MergeByKeyIdentity) {
  std::vector<Json> list = {entry('a')};
  // Only b is new: a is already listed, the second b repeats the first, and the last two values
  // hold no usable key.
  merge_notebook_lock_entries(list, {entry('a', "x"), entry('b'), entry('b', "y"), Json{{"public", 5}}, Json("z")});
  EXPECT_EQ(list, (std::vector<Json>{entry('a'), entry('b')}));

  // Parsing drops a lock that is not an object but passes retired values through unchecked, even
  // the number 1.
  auto [lock, retired] = notebook_lock_entries(Json{{"lock", "text"}, {"lockRetired", Json::array({1, entry('c')})}});
  EXPECT_FALSE(lock);
  EXPECT_EQ(retired, (std::vector<Json>{1, entry('c')}));
}

}  // namespace
}  // namespace orvik
