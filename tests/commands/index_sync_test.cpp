// The index catch-up command: arguments, the summary answer, progress events, waiting for a
// running rebuild, and whole flows through the headless command runner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "index/open.hpp"
#include "app/lib.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives index_sync in two ways: inside a fake app whose state the tests change directly, and as a
// script run by the command runner. In the fixture an invoke gives a future for the answer, while
// progress arrives separately as emitted events, so the tests look at both. The app's state and
// the fixture hold the same vault session, which lets a test imitate another caller's rebuild by
// writing the session's fields. Calls that are to succeed need open_fixture_vault() first.
class IndexSyncCommand : public ::testing::Test {
 protected:
  IndexSyncCommand() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(f.dir / "data", f.dir / "cache");
    app->state().manage(state);
  }

  void open_fixture_vault() {
    // The vault slot is changed under the state's own mutex, since the app works on this same
    // state object.
    std::lock_guard lock(state->vault_mutex);
    state->vault = f.session;
  }

  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (const auto& e : app->emitted()) {
      // Checked ahead of the name filter, so an event of any name that was sent to a single target
      // fails the test.
      EXPECT_FALSE(e.target.has_value());
      if (e.event == "index-progress") out.push_back(e.payload);
    }
    return out;
  }

  // get() uses the future up, so this can be asked once for each call.
  static InvokeAnswer answer_of(std::future<InvokeAnswer>& future) {
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  // Declared first and so destroyed last: the app and its state are gone before the vault fixture
  // is.
  orvik::testing::VaultFixture f;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
};

TEST_F(IndexSyncCommand, WithoutAVaultAnswersNoVaultIsOpenAndSendsNothing) {
  auto future = app->invoke("index_sync", Json::object());
  auto answer = answer_of(future);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no vault is open");
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(IndexSyncCommand, FullMustBeABooleanWhenGiven) {
  open_fixture_vault();
  f.write_note("note-a", Json{{"id", "note-a"}, {"title", "a"}});
  f.write_note("note-b", Json{{"id", "note-b"}, {"title", "b"}});
  // Indexes both notes, so the calls in the loop find an unchanged vault; without it the first of
  // them would report two updates.
  auto first = app->invoke("index_sync", Json::object());
  ASSERT_TRUE(answer_of(first));

  // Missing and null both mean a plain catch-up; in an unchanged vault it updates nothing.
  for (const Json& args : {Json::object(), Json{{"full", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    // Emitted events pile up over the life of the app, so each pass counts from here.
    const size_t before = progress_events().size();
    auto future = app->invoke("index_sync", args);
    auto answer = answer_of(future);
    ASSERT_TRUE(answer) << answer.error();
    // The duration differs from run to run, so it is taken from the answer and put into the
    // expected text, which then also fixes the key order.
    const std::string ms = std::to_string((*answer)["ms"].get<uint64_t>());
    EXPECT_EQ(answer->dump(), R"({"scanned":2,"updated":0,"removed":0,"conflicts":0,"ms":)" + ms + R"(,"errors":0})");
    auto events = progress_events();
    // A catch-up with nothing to do still sends exactly one event, with 0 of 0.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), (Json{{"done", 0}, {"total", 0}, {"rebuild", false}}));
  }

  auto future = app->invoke("index_sync", Json{{"full", "yes"}});
  auto answer = answer_of(future);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `full` for command `index_sync`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(IndexSyncCommand, ACallDuringARebuildReportsEveryQuarterSecondAndAnswersAfterIt) {
  open_fixture_vault();
  f.write_note("note-a", Json{{"id", "note-a"}, {"title", "a"}});
  // What a rebuild started by another call looks like from here.
  f.session->progress_done = 5;
  f.session->progress_total = 10;
  // Set before the invoke, so the call meets a running rebuild on entry. No rebuild really runs;
  // the test clears the flag by hand below.
  f.session->rebuild_running = true;

  auto future = app->invoke("index_sync", Json::object());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (progress_events().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // A wait of zero seconds only asks: the call must still be pending after three reports.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  auto waiting = progress_events();
  // More events may arrive between the end of the loop and this reading, hence at least three.
  ASSERT_GE(waiting.size(), 3u);
  for (const Json& e : waiting) EXPECT_EQ(e, (Json{{"done", 5}, {"total", 10}, {"rebuild", true}}));

  f.session->rebuild_running = false;
  auto answer = answer_of(future);
  ASSERT_TRUE(answer) << answer.error();
  // note-a was written but not indexed before the wait, so the call's own catch-up has one note to
  // update.
  EXPECT_EQ((*answer)["updated"], 1);
  // After the wait, its own catch-up reports without the rebuild.
  auto events = progress_events();
  ASSERT_GT(events.size(), waiting.size());
  EXPECT_EQ(events.back(), (Json{{"done", 1}, {"total", 1}, {"rebuild", false}}));
}

std::string sync_line(bool full) {
  return std::string(R"({"cmd":"index_sync","args":{"full":)") + (full ? "true" : "false") + "}}";
}

// Index files of the data folder with their companions and side files.
std::vector<std::string> index_file_names(const fs::path& data) {
  std::vector<std::string> out;
  // With an error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("index-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IndexSyncFlow, FillThenAFullRebuildBesideACatchUp) {
  orvik::testing::TempDir home;
  const fs::path vault = home / "vault";
  orvik::testing::write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
  orvik::testing::write_small_notes(vault, 2500);

  auto out = orvik::testing::run_cmd_script(
      home, {R"({"cmd":"vault_open","args":{"path":)" + Json(vault.string()).dump() + "}}", sync_line(false),
             R"({"parallel":[)" + sync_line(true) + "," + sync_line(false) + "]}", sync_line(false)});
  std::vector<Json> answers;
  std::vector<Json> events;
  for (const Json& line : out.lines) {
    if (line.contains("event")) {
      if (line["event"] == "index-progress") events.push_back(line["payload"]);
    } else {
      answers.push_back(line);
    }
  }
  // Four script lines give five answers, because the parallel line answers once for each of its
  // two commands: 1 + 1 + 2 + 1.
  ASSERT_EQ(answers.size(), 5u) << out.err;
  for (const Json& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();

  // The new index is filled in place on the first call.
  EXPECT_EQ(answers[1]["ok"]["scanned"], 2500);
  EXPECT_EQ(answers[1]["ok"]["updated"], 2500);
  // The full call rebuilds in a side file; the plain one beside it catches up in place around it.
  EXPECT_EQ(answers[2]["ok"]["scanned"], 2500);
  // The vault did not change since the first fill, yet the full call counts all 2500 notes as
  // updated, because it builds its index anew.
  EXPECT_EQ(answers[2]["ok"]["updated"], 2500);
  EXPECT_EQ(answers[3]["ok"]["updated"], 0);
  EXPECT_EQ(answers[4]["ok"]["updated"], 0);
  // Runs after the rebuild has finished: 2500 scanned and none updated means the index now in use
  // lacks no note.
  EXPECT_EQ(answers[4]["ok"]["scanned"], 2500);

  int rebuild_lines = 0;
  // Each comparison adds 0 or 1, so this counts the matching lines. One is right: the first fill
  // and the plain calls must not rebuild.
  for (const auto& line : out.diag) rebuild_lines += line.starts_with("[time] index rebuild in a separate file ");
  EXPECT_EQ(rebuild_lines, 1);

  ASSERT_FALSE(events.empty());
  bool saw_rebuild = false;
  // The parallel calls may mix their events, so the test asks only whether some event came from
  // the rebuild, not where it stands.
  for (const Json& e : events) saw_rebuild |= e["rebuild"].get<bool>();
  EXPECT_TRUE(saw_rebuild);
  EXPECT_EQ(events.back(), (Json{{"done", 0}, {"total", 0}, {"rebuild", false}}));

  // Only the index and its write-ahead-log companions are left in the data folder.
  for (const auto& name : index_file_names(home / "data" / "biz.orvik.archive"))
    EXPECT_EQ(name.find(".rebuild"), std::string::npos) << name;
}

}  // namespace
}  // namespace orvik
