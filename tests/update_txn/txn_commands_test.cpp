// The transaction commands on temporary trees: Apps/ORVIK Archive.app with the previous copy's
// folder beside it, the running executable and version handed in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.hpp"
#include "update_txn/record.hpp"
#include "update_txn/relaunch.hpp"
#include "update_txn/txn_commands.hpp"
#include "util/process_env.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace fs = std::filesystem;

// Runs confirm, abort, begin, the pending check and the bundle lookup against real folders under a
// temporary directory. Tree lays out a bundle and a data folder, running() describes a process
// started from that bundle, and record() puts a transaction on disk before a command is called.
// The tests then compare the returned lines with the log and with what is left on disk. The data
// folder is the state the commands share: record, log, history and ack files live there. Table
// rows that touch a transaction each get a new Tree, so one row's leftovers can't decide the next
// row's result.
struct Tree {
  // Declared first because the paths below are initialised from it, in member order; its folder
  // also has to outlive them.
  TempDir dir;
  // The expected lines compare paths as text, so links in the temporary path are resolved once
  // here. canonical() needs an existing path, which is why "Apps" is appended afterwards.
  Path apps = fs::canonical(dir.path()) / "Apps";
  Path bundle = apps / "ORVIK Archive.app";
  Path data = dir / "data";
  Tree() {
    // Only folders are made. The executable named by running() is never written, so the commands
    // have to work from its path alone.
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(data);
  }
  TxnRunning running(std::string version) const {
    return TxnRunning{data, bundle / "Contents" / "MacOS" / "orvik-archive", std::move(version)};
  }
  // The default id matches the one in record(), so backup() and a default record name the same
  // transaction. The begin test passes its generated ids instead.
  Path backup(const std::string& id = "abc") const { return apps / (".vessa_current_app-" + id); }
  void record(const std::string& kind, const std::string& to, std::optional<Path> backup_path,
              std::optional<Path> app = std::nullopt, const std::string& id = "abc") const {
    // The version being left is fixed at 3.1.19; rows choose the target and the running version
    // around it. Without an explicit app, the record names this tree's own bundle.
    Txn t{id, kind, "3.1.19", to, (app ? *app : bundle).string(), std::nullopt, 1};
    if (backup_path) t.backup_path = backup_path->string();
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test carries on after a failed write.
    ASSERT_TRUE(write_update_txn(data, t));
  }
  // Looks at existence, not content, so a damaged record still counts as kept.
  bool has_record() const { return fs::exists(data / "update-txn.json"); }
};

TEST(UpdateTxnConfirm, DecisionTable) {
  struct Row {
    const char* name;
    std::string kind = "update";
    std::string running = "3.2.0";
    std::function<std::optional<Path>(const Tree&)> setup;  // makes the tree, answers the backup path
    // A function rather than a list, because the expected text contains temporary paths that exist
    // only once the row's tree has been built.
    std::function<std::vector<std::string>(const Tree&)> lines;
    bool record_kept;
    // Optional look at the disk after the command; rows that leave it out keep the null value,
    // which the loop tests before calling.
    std::function<void(const Tree&)> check = nullptr;
  };
  auto p = [](const Tree& t) { return t.backup().string(); };
  const Row rows[] = {
      {"other version, no backup", "update", "3.1.19", [](const Tree&) { return std::nullopt; },
       [](const Tree&) {
         // The record aims at 3.2.0 but 3.1.19 is running, so the update did not take. With no
         // previous copy to hold on to, the record has no further use and goes.
         return std::vector<std::string>{"txn abc (update): 3.1.19 -> 3.2.0 not confirmed, running 3.1.19; no previous copy on disk, txn dropped"};
       },
       false},
      {"other version, backup gone", "update", "3.1.19", [](const Tree& t) { return t.backup(); },
       [](const Tree&) {
         return std::vector<std::string>{"txn abc (update): 3.1.19 -> 3.2.0 not confirmed, running 3.1.19; no previous copy on disk, txn dropped"};
       },
       false},
      {"other version, empty backup folder", "update", "3.1.19",
       [](const Tree& t) {
         // An empty folder holds nothing to restore, so it is removed along with the record. Two
         // lines come back in order: first the state found, then the removal.
         fs::create_directory(t.backup());
         return t.backup();
       },
       [p](const Tree& t) {
         return std::vector<std::string>{
             "txn abc (update): 3.1.19 -> 3.2.0 not confirmed, running 3.1.19; previous copy folder is empty",
             "txn abc: previous copy folder " + p(t) + " was empty, removed; txn dropped"};
       },
       false, [](const Tree& t) { EXPECT_FALSE(fs::exists(t.backup())); }},
      {"other version, previous copy inside", "update", "3.1.19",
       [](const Tree& t) {
         // One file inside is enough to make the folder count as a previous copy. Since the new
         // version isn't running, both the folder and the record that points to it must stay.
         write_bytes(t.backup() / "Contents" / "x", "old");
         return t.backup();
       },
       [](const Tree&) {
         return std::vector<std::string>{"txn abc (update): 3.1.19 -> 3.2.0 not confirmed, running 3.1.19; previous copy kept"};
       },
       true, [](const Tree& t) { EXPECT_TRUE(fs::exists(t.backup() / "Contents" / "x")); }},
      {"confirmed, no backup", "update", "3.2.0", [](const Tree&) { return std::nullopt; },
       [](const Tree&) { return std::vector<std::string>{"txn abc: 3.2.0 confirmed, no previous copy"}; }, false},
      {"confirmed, backup already gone", "update", "3.2.0", [](const Tree& t) { return t.backup(); },
       [p](const Tree& t) {
         return std::vector<std::string>{"txn abc: 3.2.0 confirmed, previous copy " + p(t) + " is already gone"};
       },
       false},
      {"confirmed, previous copy removed", "update", "3.2.0",
       [](const Tree& t) {
         // The running version equals the record's target, which is the case in which a filled
         // previous copy may be deleted.
         write_bytes(t.backup() / "Contents" / "MacOS" / "orvik-archive", "old");
         return t.backup();
       },
       [p](const Tree& t) { return std::vector<std::string>{"txn abc: 3.2.0 confirmed, previous copy " + p(t) + " removed"}; },
       false, [](const Tree& t) { EXPECT_FALSE(fs::exists(t.backup())); }},
      {"confirmed, backup is a link to a folder holding a file", "update", "3.2.0",
       [](const Tree& t) {
         write_bytes(t.dir / "elsewhere" / "precious", "keep");
         // The name and place are right, but the folder is a link. Deleting through it would
         // destroy files elsewhere, so both the link and its target must survive. The record is
         // dropped all the same: confirmation doesn't depend on the removal.
         fs::create_directory_symlink(t.dir / "elsewhere", t.backup());
         return t.backup();
       },
       [p](const Tree& t) {
         return std::vector<std::string>{"txn abc: 3.2.0 confirmed, previous copy kept: " + p(t) +
                                         " is not a private directory of this user (or is a link)"};
       },
       false,
       [](const Tree& t) {
         EXPECT_TRUE(fs::is_symlink(t.backup()));
         EXPECT_EQ(read_bytes(t.dir / "elsewhere" / "precious"), "keep");
       }},
      {"confirmed, group-writable backup", "update", "3.2.0",
       [](const Tree& t) {
         write_bytes(t.backup() / "x", "old");
         // The write bit for the group is the one difference from the row whose copy is removed,
         // so this bit alone must stop the deletion.
         fs::permissions(t.backup(), fs::perms::group_write, fs::perm_options::add);
         return t.backup();
       },
       [p](const Tree& t) {
         return std::vector<std::string>{"txn abc: 3.2.0 confirmed, previous copy kept: " + p(t) +
                                         " is not a private directory of this user (or is a link)"};
       },
       false, [](const Tree& t) { EXPECT_TRUE(fs::exists(t.backup() / "x")); }},
      {"confirmed, foreign name", "update", "3.2.0",
       [](const Tree& t) {
         // The folder is beside the bundle but lacks the .vessa_current_app- prefix. A record
         // naming such a path must not get an unrelated folder deleted.
         write_bytes(t.apps / "Documents" / "x", "mine");
         return t.apps / "Documents";
       },
       [](const Tree& t) {
         return std::vector<std::string>{"txn abc: 3.2.0 confirmed, previous copy kept: " + (t.apps / "Documents").string() +
                                         " has a foreign name"};
       },
       false, [](const Tree& t) { EXPECT_TRUE(fs::exists(t.apps / "Documents" / "x")); }},
      {"confirmed, not beside the bundle", "update", "3.2.0",
       [](const Tree& t) {
         // The reverse of the previous row: the name is right, but the parent is the temporary
         // root rather than Apps.
         write_bytes(t.dir / ".vessa_current_app-abc" / "x", "old");
         return t.dir / ".vessa_current_app-abc";
       },
       [](const Tree& t) {
         return std::vector<std::string>{"txn abc: 3.2.0 confirmed, previous copy kept: " +
                                         (t.dir / ".vessa_current_app-abc").string() +
                                         " is not beside the running application"};
       },
       false, [](const Tree& t) { EXPECT_TRUE(fs::exists(t.dir / ".vessa_current_app-abc" / "x")); }},
      {"move confirmed writes its ack and prunes others", "move", "3.2.0",
       [](const Tree& t) {
         // An ack left by another transaction. Confirming move abc has to write update-txn-abc.ack
         // and remove this one, so that just the current ack remains.
         write_bytes(t.data / "update-txn-old.ack", "");
         return std::nullopt;
       },
       [](const Tree&) { return std::vector<std::string>{"txn abc: 3.2.0 confirmed, no previous copy"}; }, false,
       [](const Tree& t) {
         EXPECT_TRUE(fs::exists(t.data / "update-txn-abc.ack"));
         EXPECT_FALSE(fs::exists(t.data / "update-txn-old.ack"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    // The argument is evaluated before record() runs, so setup has changed the disk by the time
    // the record is written, and its answer becomes the backup path.
    tree.record(row.kind, "3.2.0", row.setup(tree));
    auto lines = confirm_update_txn(tree.running(row.running));
    EXPECT_EQ(lines, row.lines(tree));
    EXPECT_EQ(tree.has_record(), row.record_kept);
    if (row.check) row.check(tree);
    // Every line went to the update log.
    const std::string log = read_bytes(tree.data / "update.log");
    // The two spaces before and the newline after tie the match to a whole log entry following its
    // time, so a longer line that merely contains the text doesn't pass.
    for (const auto& line : lines) EXPECT_NE(log.find("  " + line + "\n"), std::string::npos) << line;
  }
}

TEST(UpdateTxnConfirm, KeepsEverythingForACopyStartedElsewhereAndDamagedOrMissingRecords) {
  Tree tree;
  write_bytes(tree.backup() / "x", "old");
  // The version matches the target, but the record names a bundle in another folder. A matching
  // version alone must not allow removal: this process may not be the copy that was updated.
  tree.record("update", "3.2.0", tree.backup(), tree.dir / "Other" / "ORVIK Archive.app");
  auto lines = confirm_update_txn(tree.running("3.2.0"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "txn abc: started from " + (tree.dir / "Other" / "ORVIK Archive.app").string() +
                          " but running at " + tree.bundle.string() + "; previous copy kept");
  EXPECT_TRUE(tree.has_record());
  EXPECT_TRUE(fs::exists(tree.backup() / "x"));

  Tree damaged;
  // A record that can't be parsed gives no id or path to act on. The bytes are read back
  // afterwards to show that confirm neither rewrites nor deletes it.
  write_bytes(damaged.data / "update-txn.json", "{broken");
  EXPECT_EQ(confirm_update_txn(damaged.running("3.2.0")),
            std::vector<std::string>{"update-txn.json is damaged; nothing removed (the next update keeps a copy of it)"});
  EXPECT_EQ(read_bytes(damaged.data / "update-txn.json"), "{broken");

  Tree none;
  // With no record there is nothing to report, and not even an empty log may appear on an ordinary
  // start.
  EXPECT_TRUE(confirm_update_txn(none.running("3.2.0")).empty());
  EXPECT_FALSE(fs::exists(none.data / "update.log"));
  // Outside a bundle, confirm does nothing at all.
  TxnRunning loose{damaged.data, damaged.dir / "bin" / "orvik-archive", "3.2.0"};
  EXPECT_TRUE(confirm_update_txn(loose).empty());
}

TEST(UpdateTxnAbort, OneLinePerOutcome) {
  struct Row {
    const char* name;
    // Writes the record itself, unlike the confirm table, because the rows differ in id, in kind
    // and in whether there is a record at all.
    std::function<void(const Tree&)> setup;
    std::string id;
    std::function<std::string(const Tree&)> line;
    bool record_kept;
  };
  // The first five rows are refusals that leave the disk as it was; the rest reach the previous
  // copy folder. The "a/b" row has a valid record on disk, so its answer can come only from the id
  // given.
  const Row rows[] = {
      {"invalid id", [](const Tree& t) { t.record("update", "3.2.0", t.backup()); }, "a/b",
       [](const Tree&) { return std::string(R"(abort for an invalid txn id "a/b": nothing changed)"); }, true},
      {"no record", [](const Tree&) {}, "abc",
       [](const Tree&) { return std::string("abort for txn abc: no record on disk; nothing changed"); }, false},
      {"damaged record", [](const Tree& t) { write_bytes(t.data / "update-txn.json", "["); }, "abc",
       [](const Tree&) {
         return std::string("abort for txn abc: update-txn.json is damaged; the failed update left it as it is");
       },
       true},
      {"another id", [](const Tree& t) { t.record("update", "3.2.0", t.backup(), std::nullopt, "zzz"); }, "abc",
       [](const Tree&) { return std::string("abort for txn abc: the record on disk is txn zzz (update); left as it is"); },
       true},
      {"a move", [](const Tree& t) { t.record("move", "3.2.0", t.backup()); }, "abc",
       [](const Tree&) { return std::string("abort for txn abc: the record is a move, not an update; left as it is"); },
       true},
      {"no backup path", [](const Tree& t) { t.record("update", "3.2.0", std::nullopt); }, "abc",
       [](const Tree&) { return std::string("txn abc: the install failed, no previous copy folder; txn dropped"); }, false},
      {"backup absent", [](const Tree& t) { t.record("update", "3.2.0", t.backup()); }, "abc",
       [](const Tree&) { return std::string("txn abc: the install failed, no previous copy folder on disk; txn dropped"); },
       false},
      {"empty backup folder",
       [](const Tree& t) {
         // An empty folder means that the old bundle was never moved into it, so the install
         // stopped before the swap and the folder can go.
         fs::create_directory(t.backup());
         t.record("update", "3.2.0", t.backup());
       },
       "abc",
       [](const Tree& t) {
         return "txn abc: the install failed before the swap; empty folder " + t.backup().string() + " removed, txn dropped";
       },
       false},
      {"previous bundle in the folder",
       [](const Tree& t) {
         // Content here means that the old bundle may already have been moved. Deleting it could
         // lose the only working copy, so the folder and its record both stay.
         write_bytes(t.backup() / "Contents" / "x", "old");
         t.record("update", "3.2.0", t.backup());
       },
       "abc",
       [](const Tree& t) {
         return "txn abc: the install failed; " + t.backup().string() + " kept with its txn (it is not an empty directory)";
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    row.setup(tree);
    // The version handed in is the old one, as after a failed install, and comparing with a
    // one-element list also proves that no second line is returned.
    EXPECT_EQ(abort_update_txn(tree.running("3.1.19"), row.id), std::vector<std::string>{row.line(tree)});
    EXPECT_EQ(tree.has_record(), row.record_kept);
  }
  // An empty folder with a foreign name is left, and the record goes with it.
  Tree foreign;
  fs::create_directory(foreign.apps / "Empty");
  // The name rule covers empty folders too. Here it blocks the removal but not the end of the
  // transaction, unlike a folder with content, which keeps its record.
  foreign.record("update", "3.2.0", foreign.apps / "Empty");
  EXPECT_EQ(abort_update_txn(foreign.running("3.1.19"), "abc"),
            std::vector<std::string>{"txn abc: the install failed before the swap; empty folder " +
                                     (foreign.apps / "Empty").string() + " left (" + (foreign.apps / "Empty").string() +
                                     " has a foreign name), txn dropped"});
  EXPECT_TRUE(fs::is_directory(foreign.apps / "Empty"));
}

TEST(UpdateTxnBegin, TwiceSupersedesAndSetsTheIdForChildren) {
  Tree tree;
  auto first = begin_update_txn(tree.running("3.1.19"), "3.2.0");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 32u);
  // The id is put into this process's environment, from which child processes inherit it.
  EXPECT_EQ(process_env_get("ORVIK_UPDATE_TXN_ID"), *first);
  // Begun while the first record is still on disk, so it must be replaced rather than refused. The
  // different target version keeps the two log lines apart.
  auto second = begin_update_txn(tree.running("3.1.19"), "3.2.1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(process_env_get("ORVIK_UPDATE_TXN_ID"), *second);
  const std::string log = read_bytes(tree.data / "update.log");
  EXPECT_NE(log.find("  txn " + *first + " (update, 3.1.19 -> 3.2.0) superseded and kept in " +
                     (tree.data / "update-txn-history.json").string() + "; previous copy at " +
                     tree.backup(*first).string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  txn " + *second + " (update) begins: 3.1.19 -> 3.2.1, previous copy will wait at " +
                     tree.backup(*second).string() + "\n"),
            std::string::npos);
  // The log only says that the first transaction was kept; this checks that its id really is in
  // the history file.
  EXPECT_NE(read_bytes(tree.data / "update-txn-history.json").find(*first), std::string::npos);
  // The environment belongs to the whole test process, so the id would otherwise leak into tests
  // that run later.
  process_env_unset("ORVIK_UPDATE_TXN_ID");

  // The data folder is valid here and the executable is valid in the next case, so each error has
  // a single possible cause.
  TxnRunning loose{tree.data, tree.dir / "bin" / "orvik-archive", "3.1.19"};
  EXPECT_EQ(begin_update_txn(loose, "3.2.0").error(), "not running from an application bundle");
  TxnRunning no_folder{std::nullopt, tree.running("1").executable, "1"};
  EXPECT_EQ(begin_update_txn(no_folder, "3.2.0").error(), "no app data folder");
}

TEST(UpdateTxnPending, AnythingButAMissingRecordCounts) {
  Tree tree;
  EXPECT_FALSE(update_txn_pending(tree.data));
  EXPECT_FALSE(update_txn_pending(std::nullopt));
  write_bytes(tree.data / "update-txn.json", "damaged");
  EXPECT_TRUE(update_txn_pending(tree.data));
  // The file has to go first, as a folder can't be created under a name already taken.
  fs::remove(tree.data / "update-txn.json");
  // A folder can't be read as a record, yet it counts as pending: only a missing entry or a
  // missing data folder answers no.
  fs::create_directory(tree.data / "update-txn.json");
  EXPECT_TRUE(update_txn_pending(tree.data));
}

TEST(UpdateTxnBundle, EnclosingBundleRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> make;  // folders to create
    // Relative to the temporary folder, like the expected path. The last component is never
    // created, so the lookup can't rely on the executable being there.
    std::string start;
    std::optional<std::string> expected;
  };
  // The search climbs from the executable. In the second case it passes B.APP, whose extension is
  // in capitals, and stops at Y.app. A bare .app has no name before the extension, and Z.app has
  // no Contents folder, so both give nothing.
  const Case cases[] = {
      {"inside Contents/MacOS", {"A/X.app/Contents/MacOS"}, "A/X.app/Contents/MacOS/orvik-archive", "A/X.app"},
      {"capitalised extension passed over", {"A/Y.app/Contents/B.APP/Contents/MacOS"},
       "A/Y.app/Contents/B.APP/Contents/MacOS/p", "A/Y.app"},
      {"a folder named .app", {"A/.app/Contents/MacOS"}, "A/.app/Contents/MacOS/p", std::nullopt},
      {"no Contents", {"A/Z.app/MacOS"}, "A/Z.app/MacOS/p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : c.make) fs::create_directories(dir / folder);
    auto found = enclosing_app_bundle(dir / c.start);
    if (c.expected) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, dir / *c.expected);
    } else {
      // The message is evaluated only when the check fails, which is when found holds a value to
      // print.
      EXPECT_FALSE(found) << *found;
    }
  }
}

}  // namespace
}  // namespace orvik
