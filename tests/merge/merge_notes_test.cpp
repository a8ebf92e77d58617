// Merging notes through the dispatcher, on a fixture vault: the refusals in the order they are
// checked (each leaving the vault as it was), repeats answered from the outcome list, a second
// request while the first runs, and what happens when files change after the new note is written.
#include "merge/merge_notes.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/lib.hpp"
#include "commands/dispatch.hpp"
#include "notelock/notebook_seal.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/vault_session.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::read_bytes;
using testing::write_bytes;

const std::string kImage = sha256_hex("image bytes");
const std::string kGone = sha256_hex("gone");


// A notebook lock entry: a public key of 32 bytes.
Json lock_entry() {
  std::string key(32, 'k');
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return Json{{"public", b64}};
}

class MergeNotes : public ::testing::Test {
 protected:
  MergeNotes() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(f.dir / "data", f.dir / "cache");
    app->state().manage(state);
    {
      std::lock_guard lock(state->vault_mutex);
      state->vault = f.session;
    }
    const Json lock = lock_entry();
    write_bytes(vault() / "vault.json",
                Json{{"format", "t4vlen-vault"}, {"version", 1}, {"notebookLocks", {{"nb-locked", {{"lock", lock}}}}}}.dump(2));
    f.write_record("notebooks", "nb-1", {{"id", "nb-1"}, {"name", "One"}});
    f.write_record("notebooks", "nb-locked", {{"id", "nb-locked"}, {"name", "Locked"}, {"lock", lock}});
    write_bytes(vault() / "secure" / "nb-sec" / "notebook.json", "{}");
    write_bytes(vault() / "secure" / "nb-sec" / "notes" / "note-sec.json", "{}");
    write_bytes(vault() / "blobs" / kImage.substr(0, 2) / kImage, "image bytes");

    note("note-a", {{"title", "Alpha"}, {"notebook", "nb-1"}, {"doc", testing::paragraph_doc("a text")}, {"created", 300},
                    {"resources", {{{"sha256", kImage}, {"mime", "image/png"}}, {{"sha256", kGone}, {"missing", true}}}}});
    note("note-b", {{"title", "Beta"}, {"notebook", "nb-1"}, {"tags", {"x"}}, {"doc", testing::paragraph_doc("b text")}});
    note("note-c", {{"title", ""}, {"notebook", "nb-1"}, {"doc", testing::paragraph_doc("c text")}});
    note("note-trash", {{"title", "T"}, {"deletedAt", 5}});
    note("note-lock", {{"title", "L"}, {"locked", {{"kind", "own"}}}});
    note("note-view", {{"title", "V"}, {"lockedView", true}});
    note("note-in-locked", {{"title", "N"}, {"notebook", "nb-locked"}});
    note("note-held", {{"title", "H"}, {"notebook", "nb-held"}});
    note("note-lost", {{"title", "F"}, {"doc", {{"type", "doc"}, {"content", {{{"type", "image"}, {"attrs", {{"blob", kGone}}}}}}}}});
    note("note-odd", {{"title", "O"}, {"resources", {{{"sha256", "not-a-name"}}}}});
    note("note-to-sec", {{"title", "S"}, {"notebook", "nb-sec"}});
    write_bytes(file_of("note-text"), "not json");
    write_bytes(file_of("note-array"), "[1, 2]");
  }
  ~MergeNotes() override { set_merge_written_hook_for_testing(nullptr); }

  const std::filesystem::path& vault() const { return f.vault(); }
  std::filesystem::path file_of(const std::string& id) const {
    return vault() / "notes" / id.substr(0, 2) / id / "note.json";
  }
  void note(const std::string& id, Json body) {
    body["id"] = id;
    if (!body.contains("updated")) body["updated"] = 1000;
    f.write_note(id, body);
  }

  InvokeAnswer invoke(const std::string& command, Json args) {
    auto future = app->invoke(command, std::move(args));
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
    return future.get();
  }
  Json fingerprints(const std::vector<std::string>& ids) {
    auto answer = invoke("notes_fingerprints", Json{{"ids", ids}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json(*answer) : Json::object();
  }
  // A fresh operation number per test, so the process-wide outcome list keeps tests apart.
  std::string op(const std::string& name) const {
    return fmt::format("{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), name);
  }
  InvokeAnswer merge(const std::vector<std::string>& ids, const Json& expected, const std::string& op_text) {
    Json args = {{"ids", ids}, {"expected", expected}, {"untitled", "Untitled"}};
    if (!op_text.empty()) args["op"] = op_text;
    return invoke("notes_merge", std::move(args));
  }
  Json outcome(const std::string& op_text) { return Json(invoke("notes_merge_outcome", Json{{"op", op_text}}).value()); }
  size_t note_folders() const {
    size_t n = 0;
    for (const auto& shard : std::filesystem::directory_iterator(vault() / "notes")) {
      for ([[maybe_unused]] const auto& folder : std::filesystem::directory_iterator(shard)) ++n;
    }
    return n;
  }

  testing::VaultFixture f;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
};

TEST_F(MergeNotes, RefusalsInTheirOrderLeaveTheVaultAsItWas) {
  const std::vector<std::string> all = {"note-a", "note-b", "note-c", "note-trash", "note-lock", "note-view",
                                        "note-in-locked", "note-held", "note-lost", "note-odd", "note-to-sec", "note-text"};
  Json expected = fingerprints({"note-a", "note-b", "note-c", "note-trash", "note-lock", "note-view", "note-in-locked",
                                "note-held", "note-lost", "note-odd", "note-to-sec"});
  expected["note-text"] = "0:whatever";
  expected["note-gone"] = "0:whatever";
  expected["note-sec"] = "0:whatever";
  Json stale = expected;
  stale["note-b"] = "1000:" + std::string(64, '0');
  hold_notebook_lock(vault(), "nb-held");
  std::vector<std::string> thousand_and_one;
  for (int i = 0; i < 1001; ++i) thousand_and_one.push_back(fmt::format("note-{}", i));

  struct Case {
    std::vector<std::string> ids;
    Json expected;
    std::string text;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {{"note-a"}, expected, "fewer than two notes"},
      {thousand_and_one, expected, "at most 1000 notes can be merged at once"},
      {{"note-a", "Note-B", "note-a"}, expected, "invalid note id: Note-B"},
      {{"note-a", "note-sec", "note-a"}, expected, "not available in encrypted notebooks"},
      {{"note-b", "note-a", "note-b", "note-missing"}, expected, "note note-b is selected twice"},
      {{"note-a", "note-missing"}, expected, "a selected note changed after it was read; try again"},
      {{"note-a", "note-gone"}, expected, "note note-gone: No such file or directory (os error 2)"},
      {{"note-a", "note-text"}, expected, "note.json: ", true},
      {{"note-a", "note-b"}, stale, "a selected note changed after it was read; try again"},
      {{"note-a", "note-lock"}, expected, "a selected note or its notebook is encrypted"},
      {{"note-a", "note-view"}, expected, "a selected note or its notebook is encrypted"},
      {{"note-a", "note-trash"}, expected, "a selected note is in Trash"},
      {{"note-a", "note-in-locked"}, expected, "a selected note or its notebook is encrypted"},
      {{"note-a", "note-held"}, expected, "a selected note or its notebook is encrypted"},
      {{"note-a", "note-lost"}, expected, "a file of a selected note is not on this device (" + kGone + ")"},
      {{"note-a", "note-odd"}, expected, "a file of a selected note is not on this device (not-a-name)"},
      {{"note-to-sec", "note-a"}, expected, "encrypted notebooks take notes only with Move to notebook"},
  };
  const auto before = testing::file_snapshot(vault());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string number = op(std::to_string(i));
    auto answer = merge(c.ids, c.expected, number);
    ASSERT_FALSE(answer) << c.text << ": " << Json(*answer).dump();
    if (c.prefix) {
      EXPECT_TRUE(answer.error().starts_with(c.text)) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.text);
    }
    EXPECT_EQ(testing::file_snapshot(vault()), before) << c.text;
    // Recorded as refused; the same request answers the same text again without merging.
    EXPECT_EQ(outcome(number), (Json{{"state", "refused"}, {"error", answer.error()}})) << c.text;
    EXPECT_EQ(merge(c.ids, c.expected, number).error(), answer.error());
  }
  release_notebook_lock(vault(), "nb-held");

  // The command's own refusals are never recorded.
  EXPECT_EQ(merge({"note-a"}, {{"note-a", 5}}, op("typed")).error(),
            "invalid args `expected` for command `notes_merge`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome(op("typed")), (Json{{"state", "unknown"}}));
  {
    std::lock_guard lock(state->vault_mutex);
    state->vault = nullptr;
  }
  EXPECT_EQ(merge({"note-a", "note-b"}, expected, op("closed")).error(), "no vault is open");
  EXPECT_EQ(invoke("notes_fingerprints", Json{{"ids", Json::array()}}).error(), "no vault is open");
  EXPECT_EQ(outcome(op("closed")), (Json{{"state", "unknown"}}));
  EXPECT_EQ(testing::file_snapshot(vault()), before);
}

TEST_F(MergeNotes, MergesOnceAndAnswersRepeatsFromTheOutcomeList) {
  const std::vector<std::string> ids = {"note-a", "note-b", "note-c"};
  Json expected = fingerprints(ids);
  const size_t folders = note_folders();
  auto answer = merge(ids, expected, op("1"));
  ASSERT_TRUE(answer) << answer.error();
  const OrderedJson result = *answer;
  const std::string id = result["id"];
  EXPECT_EQ(result.dump(), fmt::format(R"({{"id":"{}","parts":3,"status":"merged","problem":null,)"
                                       R"("trashed":["note-a","note-b","note-c"],"trashFailed":[],)"
                                       R"("indexError":null,"syncResumeError":null}})",
                                       id));
  Json merged = parse_json_text(read_bytes(file_of(id))).value();
  EXPECT_EQ(merged["title"], "Alpha");
  EXPECT_EQ(merged["notebook"], "nb-1");
  EXPECT_EQ(merged["tags"], Json::array({"x"}));
  EXPECT_EQ(merged["created"], 300);
  EXPECT_EQ(merged["resources"].size(), 2u) << "the attachment marked missing is not required, and is kept";
  EXPECT_EQ(merged["doc"]["content"].size(), 8u);
  for (const auto& source : ids) {
    Json stored = parse_json_text(read_bytes(file_of(source))).value();
    EXPECT_TRUE(stored["deletedAt"].is_number_integer()) << source;
    EXPECT_FALSE(std::filesystem::exists(file_of(source).parent_path() / "history")) << "no history slot: " << source;
  }
  EXPECT_EQ(note_folders(), folders + 1);

  // The same request again: the same answer, no second note. Another request under the number is
  // refused, whatever it is; the outcome tells the result.
  const auto after = testing::file_snapshot(vault());
  auto again = merge(ids, expected, op("1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(OrderedJson(*again).dump(), result.dump());
  EXPECT_EQ(merge({"note-b", "note-a", "note-c"}, expected, op("1")).error(),
            "this operation number was used for a different merge");
  Json other_fingerprints = expected;
  other_fingerprints["note-c"] = "1:0";
  EXPECT_EQ(merge(ids, other_fingerprints, op("1")).error(), "this operation number was used for a different merge");
  EXPECT_EQ(testing::file_snapshot(vault()), after);
  EXPECT_EQ(outcome(op("1")), (Json{{"state", "done"}, {"result", Json(result)}}));
  EXPECT_EQ(OrderedJson(invoke("notes_merge_outcome", Json{{"op", op("1")}}).value()).dump(),
            R"({"state":"done","result":)" + result.dump() + "}");

  // Without an operation number nothing is recorded: the sources are in Trash now.
  auto unnumbered = merge(ids, fingerprints(ids), "");
  EXPECT_EQ(unnumbered.error(), "a selected note is in Trash");
  EXPECT_EQ(outcome(""), (Json{{"state", "unknown"}}));
}

TEST_F(MergeNotes, ASecondRequestWhileTheFirstRunsIsToldSo) {
  const std::vector<std::string> ids = {"note-a", "note-b"};
  Json expected = fingerprints(ids);
  std::promise<void> reached;
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  set_merge_written_hook_for_testing([&](const std::filesystem::path&, const std::string&) {
    reached.set_value();
    go_future.wait();
  });
  auto first = app->invoke("notes_merge", Json{{"ids", ids}, {"expected", expected}, {"untitled", "Untitled"}, {"op", op("1")}});
  ASSERT_EQ(reached.get_future().wait_for(120s), std::future_status::ready);
  EXPECT_EQ(merge(ids, expected, op("1")).error(), "this merge is already running");
  EXPECT_EQ(outcome(op("1")), (Json{{"state", "running"}}));
  go.set_value();
  ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], "merged");
  EXPECT_EQ(outcome(op("1"))["state"], "done");
}

TEST_F(MergeNotes, FilesChangedAfterTheNewNoteIsWritten) {
  const std::vector<std::string> ids = {"note-a", "note-b", "note-c"};

  // A source note changed by another program before its own trashing: kept, listed, "partial".
  Json expected = fingerprints(ids);
  set_merge_written_hook_for_testing([&](const std::filesystem::path&, const std::string&) {
    write_bytes(file_of("note-b"), read_bytes(file_of("note-b")) + " ");
  });
  auto partial = merge(ids, expected, op("partial"));
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ((*partial)["status"], "partial");
  EXPECT_EQ(Json((*partial)["trashed"]), Json::array({"note-a", "note-c"}));
  EXPECT_EQ(Json((*partial)["trashFailed"]),
            Json::array({{{"id", "note-b"}, {"error", "a selected note changed after it was read; try again"}}}));
  EXPECT_EQ((*partial)["problem"], nullptr);
  EXPECT_FALSE(parse_json_text(read_bytes(file_of("note-b"))).value().contains("deletedAt") &&
               parse_json_text(read_bytes(file_of("note-b"))).value()["deletedAt"].is_number());

  // The saved note changed before the read-back: nothing is trashed, "unverified".
  note("note-d", {{"title", "D"}, {"doc", testing::paragraph_doc("d")}});
  note("note-e", {{"title", "E"}, {"created", 7}});
  expected = fingerprints({"note-d", "note-e"});
  const auto sources = std::make_pair(read_bytes(file_of("note-d")), read_bytes(file_of("note-e")));
  set_merge_written_hook_for_testing([&](const std::filesystem::path&, const std::string& id) {
    Json saved = parse_json_text(read_bytes(file_of(id))).value();
    saved["created"] = 7.0;  // equal by value, not the stored integer
    write_bytes(file_of(id), saved.dump());
  });
  auto unverified = merge({"note-d", "note-e"}, expected, op("unverified"));
  ASSERT_TRUE(unverified) << unverified.error();
  EXPECT_EQ((*unverified)["status"], "unverified");
  EXPECT_EQ((*unverified)["problem"], "the saved created differs");
  EXPECT_EQ(Json((*unverified)["trashed"]), Json::array());
  EXPECT_EQ(Json((*unverified)["trashFailed"]), Json::array());
  EXPECT_EQ(std::make_pair(read_bytes(file_of("note-d")), read_bytes(file_of("note-e"))), sources);
  EXPECT_TRUE(std::filesystem::exists(file_of((*unverified)["id"].get<std::string>())));

  // The saved note gone: its reading fails.
  note("note-f", {{"title", "F"}});
  note("note-g", {{"title", "G"}});
  set_merge_written_hook_for_testing(
      [&](const std::filesystem::path&, const std::string& id) { std::filesystem::remove(file_of(id)); });
  auto unreadable = merge({"note-f", "note-g"}, fingerprints({"note-f", "note-g"}), "");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ((*unreadable)["status"], "unverified");
  EXPECT_TRUE((*unreadable)["problem"].get<std::string>().starts_with("the saved note cannot be read: reading "))
      << Json(*unreadable).dump();
}

TEST_F(MergeNotes, AFailedTaskAnswersTaskAbortedAndStaysRunning) {
  Json expected = fingerprints({"note-a", "note-b"});
  set_merge_written_hook_for_testing([](const std::filesystem::path&, const std::string&) {
    throw std::runtime_error("disk went away");
  });
  EXPECT_EQ(merge({"note-a", "note-b"}, expected, op("1")).error(), "task aborted: disk went away");
  EXPECT_EQ(outcome(op("1")), (Json{{"state", "running"}}));
  EXPECT_EQ(merge({"note-a", "note-b"}, expected, op("1")).error(), "this merge is already running");
  // The locks were given back: the next merge runs.
  set_merge_written_hook_for_testing(nullptr);
  auto next = merge({"note-a", "note-b"}, expected, op("2"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["status"], "merged");
}

TEST_F(MergeNotes, ASourceThatIsNoObjectIsMergedButNotTrashed) {
  auto answer = merge({"note-a", "note-array"}, fingerprints({"note-a", "note-array"}), op("1"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], "partial");
  EXPECT_EQ(Json((*answer)["trashed"]), Json::array({"note-a"}));
  EXPECT_EQ(Json((*answer)["trashFailed"]), Json::array({{{"id", "note-array"}, {"error", "note must be an object"}}}));
  EXPECT_EQ(read_bytes(file_of("note-array")), "[1, 2]");
}

}  // namespace
}  // namespace orvik
