// vault.json from the server: the merge rules of the note-lock key material, and the install that
// keeps the local file whenever the server's one cannot be applied.
#include "sync/vault_json_merge.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"
#include "vault/key_entries.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A key pair entry: the key is named by `key`, its wrapping by `wrap` and `at`.
Json pair(char key, int64_t at, const std::string& wrap = "w") {
  // The public part depends on `key` alone, so two pairs with the same letter count as the same
  // key however their wrapping and time differ. The time decides between them.
  return Json{{"public", base64_encode(std::string(32, key))}, {"secret", Json{{"wrap", wrap}}}, {"at", at}};
}
// Turns an absent member into null, so the tables below can write nullptr for "not there". A
// member that is present but null looks the same.
Json member_or_null(const Json& object, const char* key) {
  const Json* member = json_member(object, key);
  return member ? *member : Json();
}
// Carries neither a secret nor a time; tests that need a secret add it themselves.
Json vault_json_merge_lock_entry(char key, const std::string& tag = "l") {
  return Json{{"kind", "own"}, {"public", base64_encode(std::string(32, key))}, {"mac", tag}};
}

// The server's object is the merge target and the local one is the source. The return value says
// whether the target was changed, so a result equal to the server's input must give false.
TEST(SyncVaultJsonMerge, KeyPairRules) {
  struct Case {
    std::string name;
    Json server;
    Json local;
    bool changed;
    Json expected_current;  // null: none
    Json expected_retired;  // null: key absent
  };
  // The newer of two different current pairs stays current and the other is retired: b at 9
  // against a at 5 gives b, with a in the retired list. For one key, the later wrapping wins and
  // no retired entry is added. At equal times the greater fingerprint decides, which gives the
  // same winner whichever side is the server.
  const std::vector<Case> cases = {
      {"a pair only on the local side", Json{{"theme", "dark"}}, Json{{"notePassword", pair('a', 5)}}, true,
       pair('a', 5), nullptr},
      {"the same pair re-wrapped later here", Json{{"notePassword", pair('a', 5, "old")}},
       Json{{"notePassword", pair('a', 9, "new")}}, true, pair('a', 9, "new"), nullptr},
      {"the same pair re-wrapped later there", Json{{"notePassword", pair('a', 9, "new")}},
       Json{{"notePassword", pair('a', 5, "old")}}, false, pair('a', 9, "new"), nullptr},
      {"different pairs, the server's newer", Json{{"notePassword", pair('b', 9)}}, Json{{"notePassword", pair('a', 5)}},
       true, pair('b', 9), Json::array({pair('a', 5)})},
      {"different pairs, the local newer", Json{{"notePassword", pair('b', 5)}}, Json{{"notePassword", pair('a', 9)}},
       true, pair('a', 9), Json::array({pair('b', 5)})},
      {"different pairs at the same time: the greater fingerprint", Json{{"notePassword", pair('b', 5)}},
       Json{{"notePassword", pair('a', 5)}}, true,
       *public_key_fingerprint(pair('a', 5)) > *public_key_fingerprint(pair('b', 5)) ? pair('a', 5) : pair('b', 5),
       Json::array({*public_key_fingerprint(pair('a', 5)) > *public_key_fingerprint(pair('b', 5)) ? pair('b', 5)
                                                                                                   : pair('a', 5)})},
      {"the local pair replaces an older wrapping of the same key in the retired list",
       Json{{"notePassword", pair('b', 9)}, {"notePasswordRetired", Json::array({pair('a', 1, "older")})}},
       Json{{"notePassword", pair('a', 5)}}, true, pair('b', 9), Json::array({pair('a', 5)})},
      {"a newer wrapping of the current key found among the retired ones",
       Json{{"notePassword", pair('a', 5)}}, Json{{"notePasswordRetired", Json::array({pair('a', 8, "re")})}}, true,
       pair('a', 8, "re"), nullptr},
      {"equal key material", Json{{"notePassword", pair('a', 5)}, {"notePasswordRetired", Json::array({pair('b', 1)})}},
       Json{{"notePassword", pair('a', 5)}, {"notePasswordRetired", Json::array({pair('b', 1)})}}, false, pair('a', 5),
       Json::array({pair('b', 1)})},
      {"an unusable local pair is ignored", Json::object(),
       Json{{"notePassword", Json{{"public", "short"}, {"secret", Json::object()}}}}, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge edits its first argument in place, and the cases are const, so each one works on a
    // copy.
    Json target = c.server;
    EXPECT_EQ(merge_vault_json(target, c.local), c.changed);
    // Both lists are checked for each case, because a pair that loses its place as current has to
    // turn up among the retired ones instead of vanishing.
    EXPECT_EQ(member_or_null(target, "notePassword"), c.expected_current);
    EXPECT_EQ(member_or_null(target, "notePasswordRetired"), c.expected_retired);
    if (c.server.contains("theme")) {  // everything else from the server
      EXPECT_EQ(target["theme"], "dark");
    }
  }
}

TEST(SyncVaultJsonMerge, NoteLockNotebookLocksAndMergedNotebooks) {
  // Each of the three members has its own rule: noteLock is taken whole from one side,
  // mergedNotebooks is joined key by key, and notebookLocks is merged per notebook with the losing
  // locks kept as retired.
  Json server = {{"noteLock", Json{{"v", "server"}}},
                 {"mergedNotebooks", Json{{"n1", "server"}, {"n2", "server"}}},
                 {"notebookLocks", Json{{"nb1", Json{{"lock", vault_json_merge_lock_entry('a')}, {"lockRetired", Json::array()}}}}}};
  Json local = {{"noteLock", Json{{"v", "local"}}},
                {"mergedNotebooks", Json{{"n2", "local"}, {"n3", "local"}}},
                {"notebookLocks",
                 Json{{"nb1", Json{{"lock", vault_json_merge_lock_entry('b')}, {"lockRetired", Json::array({vault_json_merge_lock_entry('c')})}}},
                      {"nb2", Json{{"lock", vault_json_merge_lock_entry('d')}}}}}};
  ASSERT_TRUE(merge_vault_json(server, local));
  EXPECT_EQ(server["noteLock"], (Json{{"v", "server"}}));
  // n2 exists on both sides and keeps the server's value; n3 exists only here and is added.
  EXPECT_EQ(server["mergedNotebooks"], (Json{{"n1", "server"}, {"n2", "server"}, {"n3", "local"}}));
  // The server's current lock stays; the local current one and its retired ones join as retired.
  EXPECT_EQ(server["notebookLocks"]["nb1"],
            (Json{{"lock", vault_json_merge_lock_entry('a')}, {"lockRetired", Json::array({vault_json_merge_lock_entry('b'), vault_json_merge_lock_entry('c')})}}));
  // A notebook known only locally is taken over, and it gains an empty lockRetired list although
  // the local entry had none.
  EXPECT_EQ(server["notebookLocks"]["nb2"], (Json{{"lock", vault_json_merge_lock_entry('d')}, {"lockRetired", Json::array()}}));

  // A key the server already retired is not made current again by a device that missed the change.
  Json retired_there = {{"notebookLocks", Json{{"nb1", Json{{"lock", nullptr}, {"lockRetired", Json::array({vault_json_merge_lock_entry('b')})}}}}}};
  // The same key b is current here but retired on the server. As it is already in the retired list
  // there, the merge has nothing to add and returns false.
  Json still_here = {{"notebookLocks", Json{{"nb1", Json{{"lock", vault_json_merge_lock_entry('b')}}}}}};
  EXPECT_FALSE(merge_vault_json(retired_there, still_here));

  // A local noteLock fills a missing one.
  Json bare = Json::object();
  EXPECT_TRUE(merge_vault_json(bare, Json{{"noteLock", Json{{"v", 1}}}}));
  EXPECT_EQ(bare["noteLock"], (Json{{"v", 1}}));
}

// A copy of a key that carries its secret is never given up for one that does not, whatever the
// times and digests say: it may be the only copy of the secret anywhere.
TEST(SyncVaultJsonMerge, AnEntryWithItsSecretBeatsOneWithout) {
  // Takes the entry by value, so the original with its secret stays usable for the other side of a
  // case.
  auto bare = [](Json entry) {
    entry.erase("secret");
    return entry;
  };
  // Builds a whole vault object with one notebook. A null `lock` stands for a notebook that has no
  // current lock, only retired ones.
  auto locks = [](const std::string& id, Json lock, Json retired) {
    return Json{{"notebookLocks", Json{{id, Json{{"lock", std::move(lock)}, {"lockRetired", std::move(retired)}}}}}};
  };
  // Two keys, n and o, both with secrets; passing them through `bare` gives the same key without
  // its secret.
  const Json sealed_lock = [] {
    Json e = vault_json_merge_lock_entry('n', "s");
    e["secret"] = Json{{"wrap", "nb"}};
    return e;
  }();
  const Json sealed_old = [] {
    Json e = vault_json_merge_lock_entry('o', "s");
    e["secret"] = Json{{"wrap", "old"}};
    return e;
  }();
  struct Case {
    std::string name;
    Json server;
    Json local;
    bool changed;
    Json expected;  // the merged object
  };
  // Having the secret outranks the time: a bare copy at 20 loses to a full one at 5. A secret
  // found on the local side is put into the place the server gave the key, current or retired, so
  // a retired key is not revived and a current one is not listed twice. Where the server already
  // has the secret, nothing changes.
  const std::vector<Case> cases = {
      {"retired pair: the server's later copy lacks the secret",
       Json{{"notePassword", pair('b', 9)}, {"notePasswordRetired", Json::array({bare(pair('a', 20))})}},
       Json{{"notePasswordRetired", Json::array({pair('a', 5)})}}, true,
       Json{{"notePassword", pair('b', 9)}, {"notePasswordRetired", Json::array({pair('a', 5)})}}},
      {"retired pair: the local current pair loses its place, not its secret",
       Json{{"notePassword", pair('b', 9)}, {"notePasswordRetired", Json::array({bare(pair('a', 20))})}},
       Json{{"notePassword", pair('a', 5)}}, true,
       Json{{"notePassword", pair('b', 9)}, {"notePasswordRetired", Json::array({pair('a', 5)})}}},
      {"retired pair: the server holds the secret, the local copy does not",
       Json{{"notePassword", pair('b', 9)}, {"notePasswordRetired", Json::array({pair('a', 1)})}},
       Json{{"notePasswordRetired", Json::array({bare(pair('a', 30))})}}, false,
       Json{{"notePassword", pair('b', 9)}, {"notePasswordRetired", Json::array({pair('a', 1)})}}},
      {"notebook lock: the server's current copy lacks the secret", locks("nb1", bare(sealed_lock), Json::array()),
       locks("nb1", sealed_lock, Json::array()), true, locks("nb1", sealed_lock, Json::array())},
      {"notebook lock: the local secret is found among the local retired ones",
       locks("nb1", bare(sealed_lock), Json::array()), locks("nb1", nullptr, Json::array({sealed_lock})), true,
       locks("nb1", sealed_lock, Json::array())},
      {"notebook lock: a retired copy without the secret", locks("nb1", vault_json_merge_lock_entry('a'), Json::array({bare(sealed_old)})),
       locks("nb1", vault_json_merge_lock_entry('a'), Json::array({sealed_old})), true,
       locks("nb1", vault_json_merge_lock_entry('a'), Json::array({sealed_old}))},
      {"notebook lock: the server retired the local current key, without its secret",
       locks("nb1", nullptr, Json::array({bare(sealed_old)})), locks("nb1", sealed_old, Json::array()), true,
       locks("nb1", nullptr, Json::array({sealed_old}))},
      {"notebook lock: the server holds the secret, the local copy does not",
       locks("nb1", sealed_lock, Json::array({sealed_old})), locks("nb1", bare(sealed_lock), Json::array({bare(sealed_old)})),
       false, locks("nb1", sealed_lock, Json::array({sealed_old}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json target = c.server;
    EXPECT_EQ(merge_vault_json(target, c.local), c.changed);
    // Compares the whole object, so a leftover duplicate or an unexpected extra member fails the
    // case as well.
    EXPECT_EQ(target, c.expected);
  }
}

TEST(SyncVaultJsonMerge, Helpers) {
  EXPECT_TRUE(newer_key_entry(pair('a', 2), pair('a', 1)));
  EXPECT_FALSE(newer_key_entry(pair('a', 1), pair('a', 2)));
  // A time that is negative or not a whole number is treated as 0. Against a pair whose time
  // really is 0 that is a tie, and the greater JSON digest decides, as the next expectations show
  // for -5 and 7.5.
  Json negative = pair('a', -5);
  Json fraction = pair('a', 0);
  fraction["at"] = 7.5;
  EXPECT_EQ(newer_key_entry(negative, pair('a', 0, "w")), json_sha256_hex(negative) > json_sha256_hex(pair('a', 0)));
  EXPECT_EQ(newer_key_entry(fraction, pair('a', 0)), json_sha256_hex(fraction) > json_sha256_hex(pair('a', 0)));

  const auto fa = public_key_fingerprint(pair('a', 0));
  // The second entry replaces the first only if it has the given fingerprint and is the better
  // copy. The following lines cover a different key, no fingerprint at all, and a later copy that
  // lacks its secret; in each of them the first entry stays.
  EXPECT_EQ(pick_key_entry(fa, pair('a', 1), pair('a', 2)), pair('a', 2));
  EXPECT_EQ(pick_key_entry(fa, pair('a', 1), pair('b', 2)), pair('a', 1));
  EXPECT_EQ(pick_key_entry(std::nullopt, pair('a', 1), pair('a', 2)), pair('a', 1));
  Json no_secret = pair('a', 3);
  no_secret.erase("secret");
  EXPECT_EQ(pick_key_entry(fa, pair('a', 1), no_secret), pair('a', 1));

  // An entry counts as another key only if its own public part yields a fingerprint. With nothing
  // to compare to, any usable entry qualifies, but one whose public part is a number does not.
  EXPECT_TRUE(is_other_key_entry(fa, pair('b', 0)));
  EXPECT_FALSE(is_other_key_entry(fa, pair('a', 0)));
  EXPECT_TRUE(is_other_key_entry(std::nullopt, pair('a', 0)));
  EXPECT_FALSE(is_other_key_entry(std::nullopt, Json{{"public", 5}}));

  const Json list = Json::array({pair('a', 1), Json("x"), pair('b', 1), pair('a', 2), pair('c', 1)});
  // The helper moves this iterator forward itself, which is what ends the loop. It skips both
  // entries for a as well as the plain string, leaving b and c in their order.
  auto it = list.cbegin();
  std::vector<Json> others;
  while (auto next = next_other_key_entry(it, list.cend(), fa)) others.push_back(*next);
  EXPECT_EQ(others, (std::vector<Json>{pair('b', 1), pair('c', 1)}));

  TempDir dir;
  // A UTF-8 byte order mark before the JSON is accepted. A file that does not parse and a file
  // that does not exist both give an empty result, so a caller can't tell them apart from this
  // value.
  write_bytes(dir / "bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  write_bytes(dir / "bad.json", "{");
  EXPECT_EQ(read_json_value(dir / "bom.json"), (Json{{"a", 1}}));
  EXPECT_EQ(read_json_value(dir / "bad.json"), std::nullopt);
  EXPECT_EQ(read_json_value(dir / "missing.json"), std::nullopt);
}

// Each test gets its own folder with a vault.json in it, a way to install server bytes over that
// file, and the diagnostic lines printed meanwhile.
class SyncVaultJsonInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to remove it before the object goes away; a
    // later diagnostic would otherwise write into a destroyed vector.
    set_diag_sink([this](std::string_view line, bool) { lines.emplace_back(line); });
  }
  void TearDown() override { set_diag_sink(nullptr); }
  fs::path local() const { return dir / "vault.json"; }
  // Writes the server's bytes to a temporary file first and hands that to install_download, the
  // way a finished download arrives. The temporary file is used up by the install.
  std::expected<InstallResult, SyncError> install(const std::string& server_bytes) {
    auto temp = write_temp_file(local(), server_bytes);
    EXPECT_TRUE(temp);
    return install_download("vault.json", *temp, local(), kNeverMatchingStamp, "dev");
  }
  // Lists everything in the folder, so a temporary file left behind or a conflict copy shows up as
  // an extra name. Directory order is unspecified, which doesn't matter while one name is
  // expected.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir;
  std::vector<std::string> lines;
};

TEST_F(SyncVaultJsonInstall, EqualKeyMaterialInstallsTheServersBytesAsTheyAre) {
  const std::string mine = Json{{"notePassword", pair('a', 5)}, {"theme", "light"}}.dump(2);
  // Only the theme differs, and it isn't key material, so the server's value wins. The two texts
  // are also formatted differently, which lets the byte comparison below show that the server's
  // file is not rendered again.
  const std::string theirs = Json{{"notePassword", pair('a', 5)}, {"theme", "dark"}}.dump();
  write_bytes(local(), mine);
  auto installed = install(theirs);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_FALSE(installed->conflict_copy);
  EXPECT_EQ(read_bytes(local()), theirs);
  // The returned stamp must be that of the installed file, since a caller that records another one
  // would see the file as changed.
  EXPECT_EQ(*file_stamp(local()), (SyncFileStamp{installed->mtime, installed->size}));
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(files(), std::vector<std::string>{"vault.json"});  // no copy of vault.json, ever
}

TEST_F(SyncVaultJsonInstall, ALocalPairTheServerLacksIsMergedIn) {
  // The local file starts with a byte order mark, which must not stop the key pair from being read
  // and carried over.
  write_bytes(local(), "\xEF\xBB\xBF" + Json{{"notePassword", pair('a', 5)}}.dump());
  auto installed = install(Json{{"theme", "dark"}}.dump());
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(parse_json_text(read_bytes(local())).value(), (Json{{"notePassword", pair('a', 5)}, {"theme", "dark"}}));
  // A merged file is neither side's bytes, so it is written in the pretty form: parsing it and
  // rendering it again must give the same text.
  EXPECT_EQ(read_bytes(local()), render_pretty_json(parse_json_text(read_bytes(local())).value()).value());
  EXPECT_EQ(lines, std::vector<std::string>{"[sync] vault.json from the cloud merged with the local one"});
  EXPECT_EQ(files(), std::vector<std::string>{"vault.json"});
}

TEST_F(SyncVaultJsonInstall, AMissingLocalFileTakesTheServersFile) {
  // With no local file there is nothing to merge, so the server's bytes are installed unchanged
  // instead of the absence being reported as a failure.
  auto installed = install(R"({"theme":"dark"})");
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(read_bytes(local()), R"({"theme":"dark"})");
}

// Overwriting the local file could destroy the only copy of a key, so a problem on either side
// ends the install with an error and leaves the local bytes alone.
TEST_F(SyncVaultJsonInstall, WhatCannotBeAppliedLeavesTheLocalFileUntouched) {
  const std::string prefix = "vault.json from the cloud was not applied, the local one is kept: ";
  struct Case {
    std::string name;
    std::string server;
    std::string local;
    std::string reason;  // after the prefix; "<temp>" and "<local>" name the files
  };
  // Valid JSON is not enough: an array or a string is refused with the same message as text that
  // does not parse. The message names the file at fault, the downloaded one or the local one.
  const Case cases[] = {
      {"a server file holding an array", "[1, 2]", R"({"a": 1})", "<temp> is not a JSON object"},
      {"a server file that does not parse", "{", R"({"a": 1})", "<temp> is not a JSON object"},
      {"a local file that is not an object", R"({"a": 1})", "\"text\"", "<local> is not a JSON object"},
      {"a local file that does not parse", R"({"a": 1})", "{{", "<local> is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(local(), c.local);
    auto temp = write_temp_file(local(), c.server);
    ASSERT_TRUE(temp);
    auto installed = install_download("vault.json", *temp, local(), std::nullopt, "dev");
    ASSERT_FALSE(installed);
    std::string reason = c.reason;
    // The real paths are known only at run time, so the marker is cut off, 6 characters for
    // "<temp>" and 7 for "<local>", and the path is put in front of the rest.
    if (reason.starts_with("<temp>")) reason = temp->string() + reason.substr(6);
    if (reason.starts_with("<local>")) reason = local().string() + reason.substr(7);
    EXPECT_EQ(installed.error(), SyncError::local(prefix + reason));
    EXPECT_EQ(read_bytes(local()), c.local);
    // A failed install has to clean up its temporary file too, so vault.json is again the only
    // name in the folder.
    EXPECT_EQ(files(), std::vector<std::string>{"vault.json"});
  }

  // An unreadable local file (a folder in its place).
  fs::remove(local());
  // A folder exists at the path but can't be read as a file. This must count as a read failure and
  // not as an absent local file, which would let the server's version in.
  fs::create_directories(local());
  auto temp = write_temp_file(local(), "{}");
  auto installed = install_download("vault.json", *temp, local(), std::nullopt, "dev");
  ASSERT_FALSE(installed);
  // Only the start of the message is compared, as the rest is the system's own wording for the
  // failed read.
  EXPECT_TRUE(installed.error().text.starts_with(prefix + "reading " + local().string() + ": ")) << installed.error().text;
  EXPECT_TRUE(fs::is_directory(local()));
}

}  // namespace
}  // namespace orvik
