// The small update commands: the update log, the two installer openers and the phone flow's
// manifest reading, in process and through orvik-cmd.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <algorithm>
#include <regex>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "app/lib.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "update_txn/manifest_info.hpp"
#include "util/build_info.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::cmd_line;
using testing::read_bytes;
using testing::run_cmd_script;
using testing::TempDir;

// A local server answering GET /m with a fixed status and body.
class ManifestServer {
 public:
  ManifestServer(int status, std::string body) {
    // Status and body are captured by value: the handler runs on the server thread after the
    // constructor's parameters are gone.
    server_.Get("/m", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    // The system picks a free port, so tests can run side by side. Binding happens before the
    // thread starts, which means `port_` is already set when `url()` is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server whose loop has not started yet would leave the loop running for good.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // `stop` has to come first, since it ends the loop that `join` waits for. The thread must be
  // joined before its member is destroyed, or the program terminates.
  ~ManifestServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/m"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(UpdateCommands, ManifestInfoAnswersVersionAndNotesOrTheErrorTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::expected<OrderedJson, std::string> expected;
  };
  // A missing key becomes null, values pass through with whatever type they have, and other keys
  // such as `platforms` are dropped. Valid JSON that is not an object still succeeds, with both
  // values null; only a bad status or unreadable text is an error.
  const Case cases[] = {
      {"only version", 200, R"({"version":"9.9.9"})", OrderedJson{{"version", "9.9.9"}, {"notes", nullptr}}},
      {"both, any type", 200, R"({"notes":{"a":1},"version":3,"platforms":{}})",
       OrderedJson{{"version", 3}, {"notes", {{"a", 1}}}}},
      {"an array", 200, R"(["9.9.9","notes"])", OrderedJson{{"version", nullptr}, {"notes", nullptr}}},
      {"not found", 404, "{}", std::unexpected(std::string("update manifest: response 404"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, stopped at the end of the iteration.
    ManifestServer server(c.status, c.body);
    auto answer = read_update_manifest_info(server.url());
    ASSERT_EQ(answer.has_value(), c.expected.has_value()) << (answer ? answer->dump() : answer.error());
    if (answer) {
      // Comparing the text also fixes the order of keys: `version` comes first even where the body
      // gives `notes` first.
      EXPECT_EQ(answer->dump(), c.expected->dump());
    } else {
      EXPECT_EQ(answer.error(), c.expected.error());
    }
  }
  // A complete object followed by more text is refused as a whole; its version is not used.
  ManifestServer bad(200, R"({"version":"1"} x)");
  auto answer = read_update_manifest_info(bad.url());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("update manifest: ")) << answer.error();
  // Nothing listens on a port the server let go of.
  std::string gone;
  {
    ManifestServer closed(200, "{}");
    gone = closed.url();
  }
  answer = read_update_manifest_info(gone);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("update manifest: ")) << answer.error();
  // The prefix alone would not help a user, so some reason has to follow it.
  EXPECT_NE(answer.error(), "update manifest: ");
}

// An app in this process with the real command handler but no AppState. Commands that need the
// data folder therefore fail until a test adds the state itself.
std::unique_ptr<FakeApp> updates_commands_make_app() {
  AppBuilder builder;
  builder.invoke_handler = invoke_command;
  auto app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
  return app;
}

// Takes the future by value because `get` can be called only once. The wait is checked with
// EXPECT, since ASSERT does not compile in a function that returns a value.
InvokeAnswer updates_commands_answer_of(std::future<InvokeAnswer> future) {
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

TEST(UpdateCommands, OpenersHandTheBuiltAddressesToTheShell) {
  auto app = updates_commands_make_app();
  EXPECT_EQ(updates_commands_answer_of(app->invoke("update_installer_open")), InvokeAnswer(OrderedJson(nullptr)));
  EXPECT_EQ(updates_commands_answer_of(app->invoke("update_apk_open")), InvokeAnswer(OrderedJson(nullptr)));
  // The fake shell records addresses instead of opening them. The order follows the calls:
  // installer first, then the phone package.
  EXPECT_EQ(app->opened_urls(), (std::vector<std::string>{std::string(build_update_installer_url()),
                                                          std::string(build_update_apk_url())}));
  // The shell opens web addresses only.
  EXPECT_EQ(app->open_url("file:///etc/passwd").error(), "not allowed to open url file:///etc/passwd");
  // The scheme is matched without regard to case.
  EXPECT_TRUE(app->open_url("HTTPS://example.invalid/x"));
  EXPECT_FALSE(app->open_url("javascript:alert(1)"));
}

// The same app is asked before and after the state is added, so the command has to look the state
// up at each call.
TEST(UpdateCommands, UpdateLogNeedsTheDataFolder) {
  auto app = updates_commands_make_app();
  EXPECT_EQ(updates_commands_answer_of(app->invoke("update_log", Json{{"line", "x"}})),
            InvokeAnswer(std::unexpected(std::string("no app data folder"))));
  TempDir data;
  app->state().manage(std::make_shared<AppState>(data.path(), data / "cache"));
  EXPECT_EQ(updates_commands_answer_of(app->invoke("update_log", Json{{"line", "x"}})), InvokeAnswer(OrderedJson(nullptr)));
  // Two spaces separate the time from the text in a log line.
  EXPECT_TRUE(read_bytes(data / "update.log").ends_with("  x\n"));
}

TEST(UpdateCommands, FlowThroughTheRunner) {
  TempDir home;
  auto out = run_cmd_script(home, {
                                      cmd_line("update_log", {{"line", "x"}}),
                                      cmd_line("update_log"),
                                      cmd_line("update_log", {{"line", 5}}),
                                      cmd_line("update_installer_open"),
                                      cmd_line("update_apk_open"),
                                  });
  // The runner goes on after a refused command and still exits with 0; refusals show only in the
  // answers.
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(out.raw.size(), 5u) << out.err;
  EXPECT_EQ(out.raw[0], R"({"ok":null})");
  EXPECT_EQ(out.lines[1]["err"],
            "invalid args `line` for command `update_log`: command update_log missing required key line");
  EXPECT_EQ(out.lines[2]["err"],
            "invalid args `line` for command `update_log`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(out.raw[3], R"({"ok":null})");
  EXPECT_EQ(out.raw[4], R"({"ok":null})");
  const std::string log = read_bytes(home / "data" / "biz.orvik.archive" / "update.log");
  // `regex_match` has to cover the whole file, so this also proves that there is exactly one line:
  // the two refused calls and the two openers logged nothing.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  x\n)"))) << log;
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

// The transaction commands through a runner copied into Apps/ORVIK Archive.app/Contents/MacOS,
// posing first as the old version, then as the new one.
TEST(UpdateCommands, TransactionFlowThroughARunnerInABundle) {
  TempDir home;
  // Made canonical because the temporary folder may be reached through a link, while the log is
  // compared below with the exact text of the backup path.
  const Path apps = std::filesystem::canonical(home.path()) / "Apps";
  const Path exe = apps / "ORVIK Archive.app" / "Contents" / "MacOS" / "orvik-cmd";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(ORVIK_CMD_EXE, exe);
  const Path data = home / "data" / "biz.orvik.archive";

  // The kind is checked before the place: "move" is refused as unknown although this runner is not
  // in a bundle either.
  auto outside = run_cmd_script(home, {cmd_line("app_txn_begin", {{"kind", "move"}, {"toVersion", "1"}}),
                                       cmd_line("app_txn_begin", {{"kind", "update"}, {"toVersion", "1"}}),
                                       cmd_line("app_relaunch_updated")});
  ASSERT_EQ(outside.raw.size(), 3u) << outside.err;
  EXPECT_EQ(outside.raw[0], R"({"err":"unknown transaction kind \"move\""})");
  EXPECT_EQ(outside.raw[1], R"({"err":"not running from an application bundle"})");
  EXPECT_EQ(outside.raw[2], R"({"err":"no app bundle"})");
  EXPECT_FALSE(std::filesystem::exists(data / "update-txn.json"));

  // The copied runner is started in place of the default one, so it finds itself inside a bundle.
  // The version it is given becomes the `from_version` of the record.
  auto begun = run_cmd_script(home, {cmd_line("app_txn_begin", {{"kind", "update"}, {"toVersion", "3.2.0"}})}, {},
                              exe.string(), 240s, {"--app-version", "3.1.19"});
  ASSERT_EQ(begun.lines.size(), 1u) << begun.err;
  const std::string id = begun.lines[0]["ok"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  const std::string record = read_bytes(data / "update-txn.json");
  std::vector<size_t> at;
  for (const char* key : {"\"id\"", "\"kind\"", "\"from_version\"", "\"to_version\"", "\"app_path\"", "\"backup_path\"",
                          "\"started\""})
    at.push_back(record.find(key));
  // `npos` is the largest `size_t`, so a missing key can pass the sort check only if the last
  // position is `npos` too. Testing the last one therefore covers all seven.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << record;
  // The previous copy is kept next to the app, in the same folder, and the transaction id in the
  // name keeps copies of different updates apart.
  const Path backup = apps / (".vessa_current_app-" + id);
  EXPECT_TRUE(read_bytes(data / "update.log")
                  .ends_with("  txn " + id + " (update) begins: 3.1.19 -> 3.2.0, previous copy will wait at " +
                             backup.string() + "\n"));

  // The installer would move the old bundle there; a file stands for it.
  testing::write_bytes(backup / "Contents" / "Info.plist", "old");
  // A new process now poses as the version the record was waiting for. Confirming must remove the
  // previous copy and close the transaction, so that nothing is pending afterwards.
  auto confirmed = run_cmd_script(home, {cmd_line("app_txn_confirm"), cmd_line("app_txn_pending")}, {}, exe.string(),
                                  240s, {"--app-version", "3.2.0"});
  ASSERT_EQ(confirmed.raw.size(), 2u) << confirmed.err;
  EXPECT_EQ(confirmed.raw[0], R"({"ok":null})");
  EXPECT_EQ(confirmed.raw[1], R"({"ok":false})");
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_TRUE(read_bytes(data / "update.log")
                  .ends_with("  txn " + id + ": 3.2.0 confirmed, previous copy " + backup.string() + " removed\n"));

  // An id that is not in the right form is answered with null and only noted in the log, while
  // leaving the id out is an error.
  auto aborted = run_cmd_script(home, {cmd_line("app_txn_abort", {{"id", "x/y"}}), cmd_line("app_txn_abort")}, {},
                                exe.string(), 240s, {"--app-version", "3.2.0"});
  ASSERT_EQ(aborted.raw.size(), 2u) << aborted.err;
  EXPECT_EQ(aborted.raw[0], R"({"ok":null})");
  EXPECT_EQ(aborted.lines[1]["err"], "invalid args `id` for command `app_txn_abort`: command app_txn_abort missing required key id");
  // Still the last line of the log, so the call without an id added nothing after it.
  EXPECT_TRUE(read_bytes(data / "update.log").ends_with("  abort for an invalid txn id \"x/y\": nothing changed\n"));
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

// The placement commands through the runner: outside a bundle they answer the default report and
// refuse to move; inside one in a writable folder the bundle is where it can update itself.
TEST(UpdateCommands, PlacementThroughTheRunnerOutsideAndInsideABundle) {
  TempDir home;
  // Compared as raw text, so the order of the keys counts as well. An empty `appPath` means that
  // no bundle was found.
  const std::string default_answer =
      R"({"ok":{"kind":"ok","appPath":"","translocated":false,"originalPath":null,"inVolumes":false,)"
      R"("crossDevice":false,"readOnly":false,"quarantined":false}})";
  auto outside = run_cmd_script(home, {cmd_line("app_location"), cmd_line("app_move_to_applications"),
                                       cmd_line("app_fix_translocation")});
  ASSERT_EQ(outside.raw.size(), 3u) << outside.err;
  EXPECT_EQ(outside.raw[0], default_answer);
  EXPECT_EQ(outside.raw[1], R"({"err":"ERR:same"})");
  EXPECT_EQ(outside.raw[2], R"({"err":"ERR:same"})");

  const Path apps = home / "Apps";
  const Path exe = apps / "ORVIK Archive.app" / "Contents" / "MacOS" / "orvik-cmd";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(ORVIK_CMD_EXE, exe);
  // The runner is started through this link, so that the path it was started by differs from the
  // real one.
  std::filesystem::create_directory_symlink(apps, home / "Linked");
  auto inside = run_cmd_script(home, {cmd_line("app_location"), cmd_line("app_move_to_applications")}, {},
                               (home / "Linked" / "ORVIK Archive.app" / "Contents" / "MacOS" / "orvik-cmd").string());
  ASSERT_EQ(inside.lines.size(), 2u) << inside.err;
  const Json& location = inside.lines[0]["ok"];
  EXPECT_EQ(location["kind"], "ok");
  // The report gives the real path, with the link resolved.
  EXPECT_EQ(location["appPath"], std::filesystem::canonical(apps / "ORVIK Archive.app").string());
  EXPECT_EQ(location["readOnly"], false);
  EXPECT_EQ(location["originalPath"], nullptr);
  // A bundle that can update itself where it is is not moved.
  EXPECT_EQ(inside.raw[1], R"({"err":"ERR:same"})");
  // A refused move must not leave a transaction record behind for a later start to find.
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "biz.orvik.archive" / "update-txn.json"));
}

// No AppState is added here, so the missing folder is reported instead of the "ERR:same" that the
// runner, which has a data folder, answers outside a bundle.
TEST(UpdateCommands, PlacementCommandsNeedTheDataFolder) {
  auto app = updates_commands_make_app();
  EXPECT_EQ(updates_commands_answer_of(app->invoke("app_move_to_applications")),
            InvokeAnswer(std::unexpected(std::string("no app data folder"))));
}

}  // namespace
}  // namespace orvik
