// Folding the cloud-folder copies of the vault's record files: which copies simply go, what a
// notebook copy leaves in the record and vault.json first, how a Telegram settings copy's receiver
// reaches the main record, and the keeping folder on this device.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "merge/tidy.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Put after a record's id, this gives the file name of a cloud-folder copy, so "nb-locked" becomes
// the copy of nb-locked.json.
constexpr const char* kCopySuffix = ".sync-conflict-20240305-142233-ABC.json";

// A lock entry as the note lock writes them: only its public key identifies it.
Json key_entry(char fill) { return Json{{"public", base64_encode(std::string(32, fill))}, {"kind", "password"}}; }

// Returns the permission bits together with the set-id and sticky bits, so a comparison with 0700
// also rules those out. The file type is masked off.
unsigned tidy_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Fixture that watches a folding pass from outside: the files it leaves, the lines it reports and
// the paths it puts in the journal. The diagnostic sink and the wake callback are global and are
// removed after each test.
class TidyFold : public ::testing::Test {
 protected:
  void SetUp() override {
    set_diag_sink([this](std::string_view line, bool) { lines.emplace_back(line); });
    // With a wake callback installed the journal keeps what the pass reports.
    set_sync_wake(std::make_shared<SyncWake>([] {}));
    (void)take_changed_paths();
  }
  void TearDown() override {
    set_sync_wake(nullptr);
    // The sink writes into a member of this fixture, so it must be gone before the fixture is.
    set_diag_sink(nullptr);
  }

  const fs::path& vault() const { return fx.vault(); }
  // The folder of the index file serves as the device's data directory. It lies apart from the
  // vault, so what is kept there is not in the synced folders.
  fs::path data_dir() const { return fx.session->index_path.parent_path(); }
  fs::path keep_dir() const { return data_dir() / "conflict-copies" / "settings"; }
  // Other parts may report through the same sink, so only the lines of the folding pass are picked
  // out.
  std::vector<std::string> twins_lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with("[twins]")) out.push_back(l);
    return out;
  }
  // Taking the paths also empties the journal, so a test calls this once after the pass and works
  // on the set it returns.
  std::set<fs::path> journalled() {
    auto paths = take_changed_paths();
    return {paths.begin(), paths.end()};
  }
  std::string folded_line(const fs::path& copy) const { return "[twins] conflict copy " + copy.string() + " folded"; }

  testing::VaultFixture fx;
  std::vector<std::string> lines;
};

// Covers the copies that hold nothing worth saving. Each must leave three traces: the file is
// gone, its path is journalled and a line names it.
TEST_F(TidyFold, CopiesWhoseMainRecordWinsAreRemovedJournalledAndReported) {
  struct Case {
    const char* folder;
    const char* copy;  // file name of the copy
    const char* main;  // main record written beside it, or nullptr
  };
  // The rows vary the folder, the style of the conflict name and the state of the main record. Two
  // have no main record at all, and their copies must go as well.
  const Case cases[] = {
      {"tags", "t1.conflicted.json", "t1"},
      {"tags", "tag-1.sync-conflict-20240305-142233-ABC.json", "tag-1"},
      {"notebooks", "nb-missing.Conflict.json", nullptr},  // no main record
      {"notebooks", "Bad_Stem.conflict-laptop-1.json", nullptr},  // not a record id
      {"notebooks", "nb-plain.conflict-laptop-1.json", "nb-plain"},  // no lock data anywhere
      {"searches", "s-1.conflicted.json", "s-1"},
      {"favorites", "fav.sync-conflict-20240101-000000-X.json", "fav"},
      {"settings", "ui-prefs.conflicted.json", "ui-prefs"},
  };
  std::vector<fs::path> copies;
  for (const auto& c : cases) {
    if (c.main) fx.write_record(c.folder, c.main, Json{{"id", c.main}, {"name", "main"}});
    copies.push_back(vault() / c.folder / c.copy);
    // The copy carries another name than the main record, so a merge by mistake would show in the
    // check for "main" below.
    write_bytes(copies.back(), R"({"name": "copy"})");
  }

  fold_conflict_copies(*fx.session);

  const auto paths = journalled();
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(copies[i]);
    EXPECT_FALSE(fs::exists(copies[i]));
    EXPECT_TRUE(paths.contains(copies[i]));
    EXPECT_NE(std::find(lines.begin(), lines.end(), folded_line(copies[i])), lines.end());
    if (cases[i].main) {
      // The main record is left as it was.
      auto main = read_json_file(vault() / cases[i].folder / (std::string(cases[i].main) + ".json"));
      ASSERT_TRUE(main);
      EXPECT_EQ((*main)["name"], "main");
    }
  }
  // Together with the search for each line above, this shows that no copy is reported twice and
  // nothing else is reported.
  EXPECT_EQ(twins_lines().size(), copies.size());
  // Keeping on the device is not for every settings record: the copy of ui-prefs is simply
  // removed.
  EXPECT_FALSE(fs::exists(keep_dir()));
}

// Lock keys are the one thing in a notebook copy that must not be lost. They are gathered from
// three places, the record, the copy and vault.json, and written back before the copy goes.
TEST_F(TidyFold, NotebookCopyLeavesItsLockKeysInTheRecordAndVaultJsonFirst) {
  // Filled with different letters, the two public keys differ, so a lock and a retired key cannot
  // be mistaken for each other.
  const Json lock = key_entry('L');
  const Json retired = key_entry('R');
  fx.write_record("notebooks", "nb-locked", Json{{"id", "nb-locked"}, {"name", "Secret"}});
  // The lock survives only in vault.json, a retired key only in the copy.
  write_bytes(vault() / "vault.json",
              Json{{"format", "t4vlen-vault"}, {"version", 1},
                   {"notebookLocks", {{"nb-locked", {{"lock", lock}, {"lockRetired", Json::array()}}}}}}
                  .dump());
  const fs::path copy = vault() / "notebooks" / (std::string("nb-locked") + kCopySuffix);
  write_bytes(copy, Json{{"id", "nb-locked"}, {"name", "Other name"}, {"lockRetired", {retired}}}.dump());

  fold_conflict_copies(*fx.session);

  EXPECT_FALSE(fs::exists(copy));
  auto record = read_json_file(vault() / "notebooks" / "nb-locked.json");
  ASSERT_TRUE(record);
  // The lock came from vault.json, as neither the record nor the copy had one. The retired key
  // came from the copy.
  EXPECT_EQ((*record)["lock"], lock);
  EXPECT_EQ((*record)["lockRetired"], Json::array({retired}));
  EXPECT_EQ((*record)["name"], "Secret");  // the main record's members win
  auto vj = read_json_file(vault() / "vault.json");
  ASSERT_TRUE(vj);
  // The entry had an empty list of retired keys and now has the one from the copy, so record and
  // vault.json agree.
  EXPECT_EQ((*vj)["notebookLocks"]["nb-locked"], (Json{{"lock", lock}, {"lockRetired", {retired}}}));
  // The rewrite changes the lock entry and leaves the other members of vault.json in place.
  EXPECT_EQ((*vj)["format"], "t4vlen-vault");
  EXPECT_EQ(twins_lines(), std::vector<std::string>{folded_line(copy)});
}

// The copy is the only holder of the retired key R. Removing it after a failed write would lose
// that key, so the pass leaves it where it is for a later try.
TEST_F(TidyFold, NotebookCopyStaysSilentlyWhenItsKeysCannotBeWrittenBack) {
  // The record holds a lock; vault.json is no object, so the keys cannot be copied there.
  fx.write_record("notebooks", "nb-locked", Json{{"id", "nb-locked"}, {"name", "Secret"}, {"lock", key_entry('L')}});
  // Valid JSON, but an array has no place for a "notebookLocks" member.
  write_bytes(vault() / "vault.json", "[]");
  const fs::path copy = vault() / "notebooks" / (std::string("nb-locked") + kCopySuffix);
  write_bytes(copy, Json{{"id", "nb-locked"}, {"lockRetired", {key_entry('R')}}}.dump());

  fold_conflict_copies(*fx.session);

  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(twins_lines().empty());
  // The journal names changed paths, and this copy was not touched.
  EXPECT_FALSE(journalled().contains(copy));
}

TEST_F(TidyFold, RewriteNotebookLockErrors) {
  // The file exists and parses, which sets this case apart from the missing record "nb-none".
  fx.write_record("notebooks", "nb-array", Json::array());
  struct Case {
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {"Bad Id", "invalid id: Bad Id"},
      {"nb-none", "notebook not found"},
      {"nb-array", "notebook must be an object"},
  };
  for (const auto& c : cases) {
    auto r = rewrite_notebook_lock(vault(), c.id, key_entry('L'), {});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  // No lock and no retired keys take both members off the record; the vault.json entry says so.
  fx.write_record("notebooks", "nb-open", Json{{"id", "nb-open"}, {"lock", key_entry('L')}, {"lockRetired", {key_entry('R')}}});
  // The record drops both members, while vault.json gets an explicit null and an empty list. The
  // entry there thus says that the notebook is open and is not just missing.
  ASSERT_TRUE(rewrite_notebook_lock(vault(), "nb-open", std::nullopt, {}));
  auto record = read_json_file(vault() / "notebooks" / "nb-open.json");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->contains("lock"));
  EXPECT_FALSE(record->contains("lockRetired"));
  EXPECT_EQ(read_json_file(vault() / "vault.json").value()["notebookLocks"]["nb-open"],
            (Json{{"lock", nullptr}, {"lockRetired", Json::array()}}));
}

// The Telegram settings record and its copies.
struct TelegramCase {
  const char* name;
  std::string main;  // bytes of settings/telegram.json
  std::string copy;  // bytes of the copy
  // Null marks the case in which the main record cannot be read. The pass must then leave both
  // files alone, and the loop checks nothing more.
  const char* receiver;   // the main record's "receiver" afterwards
  int64_t receiver_at;    // and its "receiverAt"
  bool moved;             // the copy left the vault and lies in the keeping folder
};

// Builds one settings record. A null token or chat leaves that member out altogether, and with_id
// set to false leaves out the id.
Json telegram(const Json& token, const Json& chat, const char* receiver, const Json& at, bool with_id = true) {
  Json r{{"token", token}, {"chat", chat}, {"receiver", receiver}, {"receiverAt", at}};
  if (token.is_null()) r.erase("token");
  if (chat.is_null()) r.erase("chat");
  if (with_id) r["id"] = "telegram";
  return r;
}

TEST_F(TidyFold, TelegramCopiesMergeTheirReceiverAndAreKeptOnTheDevice) {
  // The receiver "old" at time 1000 is what most copies below are measured against.
  const std::string main = telegram("k", 5, "old", 1000).dump();
  // The copy's receiver wins if token and chat agree and its time is later: 2000 beats 1000, 500
  // does not. At equal times the greater bytes win, so "zz" beats "old" and "aa" does not. A time
  // that is no signed 64-bit integer counts as 0 and loses to 1000. An empty receiver in the main
  // record loses even with time 9000.
  const std::vector<TelegramCase> cases = {
      {"newer receiver", main, telegram("k", 5, "new", 2000).dump(), "new", 2000, true},
      {"older receiver", main, telegram("k", 5, "new", 500).dump(), "old", 1000, true},
      {"same time, greater bytes", main, telegram("k", 5, "zz", 1000).dump(), "zz", 1000, true},
      {"same time, smaller bytes", main, telegram("k", 5, "aa", 1000).dump(), "old", 1000, true},
      {"a fraction counts 0", main, telegram("k", 5, "new", 3000.5).dump(), "old", 1000, true},
      {"beyond 64 bits counts 0", main, telegram("k", 5, "new", 18446744073709551615ull).dump(), "old", 1000, true},
      {"token differs", main, telegram("k2", 5, "new", 2000).dump(), "old", 1000, true},
      {"chat missing in the copy", main, telegram("k", nullptr, "new", 2000).dump(), "old", 1000, true},
      {"no receiver in the copy", main, telegram("k", 5, "", 2000).dump(), "old", 1000, true},
      {"copy unreadable", main, "{not json", "old", 1000, true},
      {"main without receiver", telegram("k", 5, "", 9000).dump(), telegram("k", 5, "new", 2000).dump(), "new", 2000,
       true},
      {"main without id", telegram("k", 5, "old", 1000, false).dump(), telegram("k", 5, "new", 2000).dump(), "new",
       2000, true},
      {"main unreadable", "{broken", telegram("k", 5, "new", 2000).dump(), nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a vault and a data directory of its own, so a kept copy from one case cannot
    // affect the next, as all copies share one name.
    testing::VaultFixture local;
    lines.clear();
    const fs::path vault = local.vault();
    const fs::path main_path = vault / "settings" / "telegram.json";
    const std::string copy_name = std::string("telegram") + kCopySuffix;
    const fs::path copy = vault / "settings" / copy_name;
    write_bytes(main_path, c.main);
    write_bytes(copy, c.copy);

    fold_conflict_copies(*local.session);

    const fs::path kept = local.session->index_path.parent_path() / "conflict-copies" / "settings" / copy_name;
    // Moved or not, the copy is in exactly one of the two places, so its content is never lost.
    EXPECT_EQ(fs::exists(copy), !c.moved);
    EXPECT_EQ(fs::exists(kept), c.moved);
    if (c.moved) {
      // The kept file is the copy byte for byte, also when it was not valid JSON or its receiver
      // was not used.
      EXPECT_EQ(read_bytes(kept), c.copy);
    }
    // Only the record itself lives in the settings folder: the receiver never lands in a new file.
    EXPECT_EQ(std::distance(fs::directory_iterator(vault / "settings"), fs::directory_iterator()), c.moved ? 1 : 2);
    if (!c.receiver) {
      EXPECT_EQ(read_bytes(main_path), c.main);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    auto stored = read_json_file(main_path);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["receiver"], c.receiver);
    EXPECT_EQ((*stored)["receiverAt"], c.receiver_at);
    // The merge changes the receiver and its time. The token stays that of the main record.
    EXPECT_EQ((*stored)["token"], "k");
    // The order matters: the copy is stored on the device first and reported as folded after that,
    // so a failure in between leaves it in the vault.
    EXPECT_EQ(lines, (std::vector<std::string>{"[twins] conflict copy " + copy_name + " kept on this device",
                                               "[twins] conflict copy " + copy.string() + " folded"}));
  }
}

// Calls the keeping step directly. A file name may come back with other content, so copies are
// told apart by their bytes, and a number is added to the name when it is taken.
TEST_F(TidyFold, KeepingFolderIsPrivateAndKnowsACopyByItsBytes) {
  const std::string name = std::string("telegram") + kCopySuffix;
  const fs::path elsewhere = fx.dir / "from-vault";
  const fs::path copy = elsewhere / name;
  write_bytes(copy, "first bytes");

  ASSERT_TRUE(keep_copy_on_device(data_dir(), copy));
  ASSERT_TRUE(keep_copy_on_device(data_dir(), copy));  // the same bytes again: already kept
  EXPECT_TRUE(fs::exists(copy));                       // the caller removes the copy
  // Same name, new bytes: the first file must not be overwritten, so this content goes to the name
  // with ".1".
  write_bytes(copy, "other bytes");
  ASSERT_TRUE(keep_copy_on_device(data_dir(), copy));
  // Matches the numbered file and not the first one, so the search for equal bytes has to go past
  // the plain name.
  ASSERT_TRUE(keep_copy_on_device(data_dir(), copy));

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(keep_dir())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{name, name + ".1"}));
  EXPECT_EQ(read_bytes(keep_dir() / name), "first bytes");
  EXPECT_EQ(read_bytes(keep_dir() / (name + ".1")), "other bytes");
  EXPECT_EQ(tidy_mode_of(data_dir() / "conflict-copies"), 0700u);
  EXPECT_EQ(tidy_mode_of(keep_dir()), 0700u);
  // The kept files can hold a token, so they are readable by their owner alone, as are both
  // folders above them.
  EXPECT_EQ(tidy_mode_of(keep_dir() / name), 0600u);
  EXPECT_EQ(tidy_mode_of(keep_dir() / (name + ".1")), 0600u);
  // Four calls gave two lines: a copy already kept succeeds without being stored or reported
  // again.
  EXPECT_EQ(lines, (std::vector<std::string>(2, "[twins] conflict copy " + name + " kept on this device")));

  // Folders that were made more open are closed again.
  fs::permissions(keep_dir(), fs::perms::all);
  // New bytes make the step store a file again and not stop at a copy it already has.
  write_bytes(copy, "third bytes");
  ASSERT_TRUE(keep_copy_on_device(data_dir(), copy));
  EXPECT_EQ(tidy_mode_of(keep_dir()), 0700u);

  struct Case {
    fs::path data;
    fs::path copy;
    std::string error;
  };
  // The byte 0xff cannot occur in UTF-8, so this name is not valid text. The file itself exists,
  // which means the refusal is about the name.
  const fs::path bad_name = elsewhere / "telegram.conflicted-\xff.json";
  write_bytes(bad_name, "x");
  const std::vector<Case> cases = {
      {data_dir(), elsewhere / "gone.conflicted.json",
       "read " + (elsewhere / "gone.conflicted.json").string() + ": No such file or directory (os error 2)"},
      {fs::path(), copy, "no data directory"},
      {data_dir(), bad_name, "bad conflict copy name"},
  };
  // Each case breaks one condition and leaves the others in order, so the error text shows which
  // check refused it.
  for (const auto& c : cases) {
    auto r = keep_copy_on_device(c.data, c.copy);
    ASSERT_FALSE(r) << c.copy;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The pass stores a copy and then removes it, and it can be cut off between the two. Running it
// again must finish the removal without a second kept file.
TEST_F(TidyFold, SecondPassOverAKeptCopyWritesNothingNewAndRemovesIt) {
  const std::string name = std::string("telegram") + kCopySuffix;
  const fs::path copy = vault() / "settings" / name;
  write_bytes(vault() / "settings" / "telegram.json", telegram("k", 5, "old", 1000).dump());
  // The token differs from the main record's, so no receiver is merged and keeping and removing
  // are all that is left to do.
  const std::string bytes = telegram("k2", 5, "new", 2000).dump();
  // Another pass (or an earlier run) stored the copy but did not get to remove it.
  write_bytes(keep_dir() / name, bytes);
  write_bytes(copy, bytes);

  fold_conflict_copies(*fx.session);

  EXPECT_FALSE(fs::exists(copy));
  // The same bytes are already kept under this name, so no file with ".1" appears.
  EXPECT_EQ(std::distance(fs::directory_iterator(keep_dir()), fs::directory_iterator()), 1);
  // The line about keeping is missing since nothing was stored this time; the removal is still
  // reported.
  EXPECT_EQ(lines, std::vector<std::string>{folded_line(copy)});
}

}  // namespace
}  // namespace orvik
