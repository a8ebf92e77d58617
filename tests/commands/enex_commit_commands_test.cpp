// The ENEX import's commit through orvik-cmd on a fresh vault: the answers, the notes in search and
// on disk, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::run_cmd_script;
using testing::TempDir;

// Each test hands orvik-cmd a script of JSON command lines in a temporary home and compares the
// answers by position: answer i belongs to line i. The lines of a script share one run, so a vault
// opened by one line serves those after it, and notes committed early are found or collide later.
// Small helpers build the command lines, the sample note and the expected errors. Besides the
// answers, the tests read the stored note file and compare snapshots of the vault folder.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

Json enex_commit_commands_err(const std::string& text) { return Json{{"err", text}}; }

std::string enex_commit_commands_line(const std::string& name, const Json& args = Json::object()) {
  return Json{{"cmd", name}, {"args", args}}.dump();
}

// Carries no id, so the commit has to make one. Each call returns a new value, which the tests
// change freely by adding an id, another title or a deep member.
Json apple_pie() {
  return Json::parse(R"({"title": "Apple pie", "notebook": null, "tags": [], "doc": {"type": "doc", "content":
    [{"type": "paragraph", "content": [{"type": "text", "text": "cinnamon"}]}]}, "resources": []})");
}

std::string commit(const std::vector<Json>& notes) { return enex_commit_commands_line("enex_commit", {{"notes", notes}}); }

// Sorted, so that a comparison does not depend on the order in which search returns its hits.
// Needs a successful answer with ok.items.
std::vector<std::string> enex_commit_commands_found_ids(const Json& answer) {
  std::vector<std::string> ids;
  for (const auto& item : answer["ok"]["items"]) ids.push_back(item["id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// 32 hex digits and 4 hyphens make 36 characters, in groups of 8, 4, 4, 4 and 12, which puts the
// hyphens at 8, 13, 18 and 23. Capitals are refused; the version and variant digits are not looked
// at.
bool is_hyphenated_lower_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(EnexCommitCommands, ImportedNotesAreWrittenFoundAndRefusedAsTheImportNeedsThem) {
  TempDir home;
  const fs::path vault = home / "vault";
  Json with_id = apple_pie();
  with_id["id"] = kUuid;
  Json bad_id = apple_pie();
  bad_id["id"] = "abc";
  // The record at depth 1, "deep" at 2, and so on: the innermost array lies at depth 101.
  Json deep = Json::array();
  // Each turn wraps the array once more, so 99 turns make 100 nested arrays.
  for (int i = 0; i < 99; ++i) deep = Json::array({std::move(deep)});
  Json too_deep = apple_pie();
  too_deep["deep"] = deep;
  // Both notes of this batch share the word "quince", which the apple pies lack, so the later
  // search sees this batch alone.
  Json first = apple_pie();
  first["title"] = "Quince tart";
  first["doc"] = testing::paragraph_doc("quince");
  Json second = apple_pie();
  second["title"] = "Quince jam";
  second["doc"] = testing::paragraph_doc("quince");

  // The order carries the meaning: the first commit comes before any vault is open, the same id is
  // committed twice in a row so that the second meets the first, and each search follows the
  // commit it checks.
  auto out = run_cmd_script(home, {
                                      commit({apple_pie()}),
                                      enex_commit_commands_line("vault_open", {{"path", vault.string()}}),
                                      commit({apple_pie()}),
                                      enex_commit_commands_line("search", {{"query", "cinnamon"}}),
                                      commit({bad_id}),
                                      commit({with_id}),
                                      commit({with_id}),
                                      commit({too_deep}),
                                      commit({first, second, Json("x")}),
                                      enex_commit_commands_line("search", {{"query", "quince"}}),
                                      commit({}),
                                      enex_commit_commands_line("enex_commit", {{"notes", "x"}}),
                                      enex_commit_commands_line("enex_open", {{"path", (home / "x.enex").string()}}),
                                  });
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The checks below index up to a[12], so a short output has to stop the test here.
  ASSERT_EQ(out.lines.size(), 13u) << out.err;
  const auto& a = out.lines;
  EXPECT_EQ(a[0], enex_commit_commands_err("no vault is open"));
  ASSERT_TRUE(a[1].contains("ok")) << a[1];

  // The answer keeps its keys in this order.
  const std::string fresh = a[2]["ok"]["ids"][0];
  EXPECT_TRUE(is_hyphenated_lower_uuid(fresh)) << fresh;
  // The printed line is compared as text, which also fixes the order of the keys and the spacing.
  EXPECT_EQ(out.raw[2], R"({"ok":{"written":1,"ids":[")" + fresh + R"("]}})");
  EXPECT_EQ(enex_commit_commands_found_ids(a[3]), std::vector<std::string>{fresh}) << a[3];
  // Notes are filed under the first two characters of their id: one that begins with 0f lies in
  // notes/0f/<id>/note.json.
  const Json stored = read_json_file(vault / "notes" / fresh.substr(0, 2) / fresh / "note.json").value();
  EXPECT_EQ(stored["format"], "t4vlen-note");
  EXPECT_EQ(stored["v"], 1);
  // deletedAt has to be written out as null; leaving the key out is not the same. The check comes
  // first because reading a missing key of a const Json is not allowed.
  ASSERT_TRUE(stored.contains("deletedAt"));
  EXPECT_TRUE(stored["deletedAt"].is_null());

  EXPECT_EQ(a[4], enex_commit_commands_err("invalid note id: abc"));
  // An id that comes with the note is kept as it is.
  EXPECT_EQ(a[5], (Json{{"ok", {{"written", 1}, {"ids", {kUuid}}}}}));
  // A taken id is refused, so a second import does not write over the first note.
  EXPECT_EQ(a[6], enex_commit_commands_err(std::string("note ") + kUuid + " already exists"));
  EXPECT_EQ(a[7], enex_commit_commands_err("note too deeply nested: Apple pie"));

  // The batch stops at the text, and the two notes before it are in search.
  EXPECT_EQ(a[8], enex_commit_commands_err("note must be an object"));
  // A batch is not undone when a later record is no object: what was written before it stays.
  EXPECT_EQ(a[9]["ok"]["items"].size(), 2u) << a[9];
  for (const auto& item : a[9]["ok"]["items"]) EXPECT_NE(item["title"], "Apple pie");

  // An empty batch is a success that writes nothing, and ids is still an array.
  EXPECT_EQ(a[10], (Json{{"ok", {{"written", 0}, {"ids", Json::array()}}}}));
  EXPECT_EQ(a[11], enex_commit_commands_err("invalid args `notes` for command `enex_commit`: invalid type: string \"x\", expected a sequence"));
  // The import session comes later.
  EXPECT_EQ(a[12], enex_commit_commands_err("ENEX: No such file or directory (os error 2)"));
}

// A line 600 levels deep never reaches the command: it is answered as the page bridge answers
// such a call, with the text the page's import retries on note by note.
TEST(EnexCommitCommands, ArgumentsTooDeepForTheReaderAreAnsweredWithTheRecursionLimit) {
  TempDir home;
  // The line's object and args make 2 levels and the arrays 598 more, which gives 600.
  const std::string deep_line =
      R"({"cmd":"enex_commit","args":{"notes":)" + std::string(598, '[') + std::string(598, ']') + "}}";
  auto out = run_cmd_script(home, {enex_commit_commands_line("vault_open", {{"path", (home / "vault").string()}}), deep_line,
                                   commit({apple_pie()})});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(out.lines.size(), 3u) << out.err;
  EXPECT_EQ(out.lines[1], enex_commit_commands_err("arguments nested deeper than 512 levels: recursion limit"));
  // The refused line costs only itself: the vault stays open and the next commit goes through.
  EXPECT_EQ(out.lines[2]["ok"]["written"], 1) << out.lines[2];
}

TEST(EnexCommitCommands, ARefusedBatchLeavesTheVaultAsItWas) {
  TempDir home;
  const fs::path vault = home / "vault";
  auto made = run_cmd_script(home, {enex_commit_commands_line("vault_open", {{"path", vault.string()}}), commit({apple_pie()})});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Taken between the two runs, so it also requires that opening the vault again changes no file.
  const auto before = testing::file_snapshot(vault);

  Json deep = Json::array();
  for (int i = 0; i < 99; ++i) deep = Json::array({std::move(deep)});
  Json too_deep = apple_pie();
  too_deep["deep"] = deep;
  auto out = run_cmd_script(home, {enex_commit_commands_line("vault_open", {{"path", vault.string()}}), commit({apple_pie(), too_deep})});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(out.lines.size(), 2u) << out.err;
  EXPECT_EQ(out.lines[1], enex_commit_commands_err("note too deeply nested: Apple pie"));
  // The first note of the batch was fine on its own, yet nothing of it is left. A note nested too
  // deeply refuses the whole batch, unlike the record of the wrong type in the first test.
  EXPECT_EQ(testing::file_snapshot(vault), before);
}

}  // namespace
}  // namespace orvik
