// The relaunch script with stub bundles, and the start-up recovery through orvik-cmd copied into
// a temporary bundle.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "update_txn/record.hpp"
#include "update_txn/relaunch.hpp"
#include "util/child.hpp"

namespace orvik {
namespace {

using testing::cmd_line;
using testing::read_bytes;
using testing::run_cmd_script;
using testing::TempDir;
using testing::write_bytes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (bounded) for a file the started stub writes.
bool wait_for_file(const Path& path) {
  // The steady clock keeps the bound right even if the system time is changed meanwhile.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // Existence is enough to go on: the stub renames its finished file into place, so a reader
    // never sees half of it.
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A process id that has ended: the script's wait for it returns at once.
std::string ended_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output inherited from the test process, which would
  // otherwise run or print twice.
  if (pid == 0) ::_exit(0);
  // The child must be reaped before its id is handed out. Until then it remains as a zombie, and a
  // check by signal would still find the process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::to_string(pid);
}

// Callers may name a bundle whose folders do not exist yet and leave making them to write_bytes.
void make_executable(const Path& path, const std::string& text) {
  write_bytes(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A stub program: records that it ran (with its environment) beside the bundle, then does `rest`.
void stub_bundle(const Path& bundle, const std::string& rest = "") {
  // $0 is the path the stub was started by, so the file appears wherever the bundle stands at that
  // moment. A previous version moved back into place therefore reports from the new place, not
  // from its old folder.
  make_executable(bundle / "Contents" / "MacOS" / "orvik-archive",
                  "#!/bin/sh\nenv > \"$0.started.tmp\" && mv \"$0.started.tmp\" \"$0.started\"\n" + rest);
}

Path started_file(const Path& bundle) { return bundle / "Contents" / "MacOS" / "orvik-archive.started"; }

// Runs the real script text in a temporary folder of its own. The paths are initialised from dir,
// so dir has to stay the first member.
struct ScriptRun {
  TempDir dir;
  Path apps = dir / "Apps";
  Path log = dir / "update.log";
  Path bin = dir / "bin";

  std::string run(const Path& bundle, const std::string& previous, const std::string& del, const std::string& ack,
                  const std::string& remove_dir) {
    fs::create_directories(bin);
    make_executable(bin / "notify-send", "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \"" + (dir / "alerts").string() + "\"\n");
    ChildOptions options;
    options.limit = 120s;
    // With sh -c, the word after the script becomes $0. The ended process id is therefore $1, the
    // bundle $2, the previous version $3, an empty text $4, the log $5, the file to delete $6, the
    // acknowledgement $7 and the folder to remove $8.
    auto outcome = run_child_with_timeout({"env", "PATH=" + bin.string() + ":/usr/bin:/bin", "/bin/sh", "-c",
                                           relaunch_script(3), "sh", ended_pid(), bundle.string(), previous, "",
                                           log.string(), del, ack, remove_dir},
                                          options);
    // The script ends with 0 even when opening fails, so the tests judge the outcome by the log
    // and the files.
    EXPECT_TRUE(outcome && outcome->exit_code == 0);
    return fs::exists(log) ? read_bytes(log) : std::string();
  }
};

// The newline makes the message match up to the end of its line, so a longer message with the same
// beginning does not count. Whatever precedes the location text on that line is ignored.
bool has_line(const std::string& log, const std::string& message) {
  return log.find("  location: helper: " + message + "\n") != std::string::npos;
}

TEST(RelaunchScript, OpenFailsWithAndWithoutAPreviousVersion) {
  {
    ScriptRun s;
    const Path bundle = s.apps / "ORVIK Archive.app";
    fs::create_directories(bundle / "Contents" / "MacOS");  // no program in it
    std::string log = s.run(bundle, "", "", "", "");
    // 127 is the shell's exit code for a command it cannot find, here the absent program.
    EXPECT_TRUE(has_line(log, "open failed for " + bundle.string() + " (code 127)")) << log;
    EXPECT_TRUE(has_line(log, "no previous version to put back")) << log;
    EXPECT_EQ(read_bytes(s.dir / "alerts"),
              "ORVIK Archive|ORVIK Archive could not restart. Open it from the Applications folder.\n");
  }
  {
    ScriptRun s;
    const Path bundle = s.apps / "ORVIK Archive.app";
    const Path previous = s.apps / ".vessa_current_app-abc";
    fs::create_directories(bundle / "Contents" / "MacOS");
    stub_bundle(previous);
    std::string log = s.run(bundle, previous.string(), "", "", "");
    EXPECT_TRUE(has_line(log, "open failed for " + bundle.string() + " (code 127)")) << log;
    EXPECT_TRUE(has_line(log, "previous version put back at " + bundle.string())) << log;
    // The previous version is moved, not copied, so its old place must be empty afterwards.
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_TRUE(wait_for_file(started_file(bundle))) << "the previous copy is started from the bundle's place";
  }
}

TEST(RelaunchScript, AConfirmationEndsTheWait) {
  ScriptRun s;
  const Path bundle = s.apps / "ORVIK Archive.app";
  const Path ack = s.dir / "update-txn-abc.ack";
  stub_bundle(bundle);
  // The new copy's confirmation, there before the script's short wait looks for it: the wait of
  // a few checks would be too short a bound for a stub to write it on a loaded machine.
  write_bytes(ack, "");
  std::string log = s.run(bundle, "", "", ack.string(), "");
  EXPECT_TRUE(has_line(log, "opened " + bundle.string())) << log;
  EXPECT_TRUE(has_line(log, "the new copy confirmed its start")) << log;
  // The script removes the acknowledgement once it has seen it.
  EXPECT_FALSE(fs::exists(ack));
}

TEST(RelaunchScript, NoConfirmationButRunningFromABracketedPathRollsNothingBack) {
  ScriptRun s;
  // The name holds pattern characters that must be taken literally when the script looks for the
  // running copy. Read as an extended regular expression, it would match Bx.app but not itself,
  // and a running copy would be taken for a dead one.
  const Path bundle = s.apps / "B[x]+.app";
  const Path stop = s.dir / "stop";
  // The stub keeps running until told to stop (or until its folder is gone with the test's).
  stub_bundle(bundle, "while [ ! -e \"" + stop.string() + "\" ] && [ -e \"$0\" ]; do sleep 0.05; done\n");
  // Nothing writes never.ack, so the wait runs out while the stub is still alive.
  std::string log = s.run(bundle, (s.apps / ".vessa_current_app-abc").string(), "", (s.dir / "never.ack").string(), "");
  write_bytes(stop, "");
  EXPECT_TRUE(has_line(log, "no confirmation within the wait, but the new copy is running: nothing rolled back")) << log;
}

TEST(RelaunchScript, NoConfirmationAndNotRunningPutsThePreviousVersionBack) {
  ScriptRun s;
  const Path bundle = s.apps / "ORVIK Archive.app";
  // Here the previous version sits inside a holder folder. Moving it back empties the holder,
  // which is passed as the last argument for removal.
  const Path previous = s.apps / ".ORVIK-old-x" / "ORVIK Archive.app";
  const Path holder = s.apps / ".ORVIK-old-x";
  stub_bundle(bundle);  // ends at once without confirming
  stub_bundle(previous);
  // Passed as the file to delete: after a rollback the record of the update must not remain.
  write_bytes(s.dir / "update-txn.json", "{}");
  std::string log = s.run(bundle, previous.string(), (s.dir / "update-txn.json").string(),
                          (s.dir / "never.ack").string(), holder.string());
  EXPECT_TRUE(has_line(log, "the new copy did not start: putting the previous version back")) << log;
  EXPECT_TRUE(has_line(log, "previous version put back at " + bundle.string())) << log;
  EXPECT_FALSE(fs::exists(s.dir / "update-txn.json"));
  EXPECT_FALSE(fs::exists(holder)) << "the emptied holder folder is removed";
  EXPECT_TRUE(wait_for_file(started_file(bundle)));
}

// ---- Start-up recovery through the runner ----

struct CopiedRunner {
  TempDir home;
  // canonical fails on a path that does not exist, so it resolves just the home folder, and the
  // bundle's part is appended. The members build on one another in this order.
  Path bundle = fs::canonical(home.path()) / "Apps" / "ORVIK Archive.app";
  Path exe = bundle / "Contents" / "MacOS" / "orvik-cmd";
  Path data = home / "data" / "biz.orvik.archive";
  CopiedRunner() {
    fs::create_directories(exe.parent_path());
    // The folders have to exist first, since copy_file makes none. The runner then lies next to
    // the stub program, which is what a restart of this bundle starts.
    fs::copy_file(ORVIK_CMD_EXE, exe);
    stub_bundle(bundle);
  }
  testing::RunnerOutput run(const std::string& version, const std::vector<std::string>& script,
                            const std::vector<std::string>& env = {}, const std::string& runner = "") {
    // An empty runner selects the copy inside the bundle. The version argument lets the same
    // executable act as the old or the updated program.
    return run_cmd_script(home, script, env, runner.empty() ? exe.string() : runner, 240s, {"--app-version", version});
  }
};

TEST(UpdateRecovery, TheFirstStartOfAnUpdatedCopyRestartsOnceWithoutTheId) {
  CopiedRunner r;
  // The old version opens the transaction, which leaves a record whose target is 3.2.0.
  auto begun = r.run("3.1.19", {cmd_line("app_txn_begin", {{"kind", "update"}, {"toVersion", "3.2.0"}})});
  ASSERT_EQ(begun.lines.size(), 1u) << begun.err;
  const std::string id = begun.lines[0]["ok"];
  ASSERT_EQ(id.size(), 32u);

  // Now the version equals the record's target and the variable carries its id, so recovery
  // restarts the bundle instead of serving the command.
  auto second = r.run("3.2.0", {cmd_line("app_txn_pending")}, {"ORVIK_UPDATE_TXN_ID=" + id});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(second.lines.empty()) << "the copy ends before it reads any input";
  const std::string marker = read_bytes(r.data / ("update-reown-" + id + ".done"));
  EXPECT_TRUE(marker.starts_with("pid ") && marker.ends_with("\n")) << marker;
  const std::string log = read_bytes(r.data / "update.log");
  size_t count = 0;
  for (size_t at = log.find("reown: first start"); at != std::string::npos; at = log.find("reown: first start", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << log;
  // The restart happens in a separate process that may outlast the runner, hence the wait before
  // reading.
  ASSERT_TRUE(wait_for_file(started_file(r.bundle))) << "the script starts the bundle's program";
  const std::string env = read_bytes(started_file(r.bundle));
  // The variable must be gone from the restarted program, or it would again look like a first
  // start.
  EXPECT_EQ(env.find("ORVIK_UPDATE_TXN_ID"), std::string::npos) << env;

  // Without the variable, the same version reads its input and answers as usual.
  auto third = r.run("3.2.0", {cmd_line("app_txn_pending")});
  ASSERT_EQ(third.lines.size(), 1u) << third.err;
  EXPECT_EQ(third.lines[0], (Json{{"ok", true}}));
}

TEST(UpdateRecovery, NothingHappensUnlessEveryConditionHolds) {
  struct Case {
    const char* name;
    std::string kind;
    std::string id;
    std::string variable;
    bool outside;  // the runner of the build, outside any bundle
    bool marker;
  };
  // The target version matches the running one in each case, so that is not what stops the
  // restart. The first three fail on the id or kind and leave no marker. The last passes those
  // checks, so its marker is written, but there is no bundle to restart.
  const Case cases[] = {
      {"another id", "update", "abc", "abd", false, false},
      {"a move", "move", "abc", "abc", false, false},
      {"an id with a slash", "update", "a/b", "a/b", false, false},
      {"outside a bundle", "update", "abc", "abc", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopiedRunner r;
    fs::create_directories(r.data);
    // The record is written directly because start_update_txn would refuse the id with a slash,
    // and that case has to reach the recovery.
    ASSERT_TRUE(write_update_txn(r.data, Txn{c.id, c.kind, "3.1.19", "3.2.0", r.bundle.string(), std::nullopt, 1}));
    auto out = r.run("3.2.0", {cmd_line("app_txn_pending")}, {"ORVIK_UPDATE_TXN_ID=" + c.variable},
                     c.outside ? std::string(ORVIK_CMD_EXE) : std::string());
    // One answer means that the program went on to read its input; a restarting copy ends without
    // any.
    ASSERT_EQ(out.lines.size(), 1u) << "the program goes on: " << out.err;
    bool any_marker = false;
    for (const auto& entry : fs::directory_iterator(r.data))
      any_marker = any_marker || entry.path().filename().string().starts_with("update-reown-");
    EXPECT_EQ(any_marker, c.marker);
    EXPECT_FALSE(fs::exists(started_file(r.bundle)));
  }
}

}  // namespace
}  // namespace orvik
