// A vault is a folder anyone can put files into, by hand or through a cloud folder. These flows
// drive the program through the headless command runner over vaults with hostile contents: every
// command answers, with an error where it cannot do its work, and nothing outside the vault
// changes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <regex>

#include "support/cmd_runner.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

using testing::file_snapshot;
using testing::paragraph_doc;
std::string hostile_vault_cmd(const std::string& name, const Json& args = Json::object()) { return testing::cmd_line(name, args); }

struct Vault {
  Vault() { write_bytes(root / "vault.json", R"({"format": "t4vlen-vault", "version": 1})"); }

  fs::path note_file(const std::string& id) const { return root / "notes" / id.substr(0, 2) / id / "note.json"; }

  // The answers to the lines after the vault's open, and the output as printed.
  std::vector<Json> run(const std::vector<std::string>& lines) {
    std::vector<std::string> script = {hostile_vault_cmd("vault_open", {{"path", root.string()}})};
    script.insert(script.end(), lines.begin(), lines.end());
    out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<Json> answers;
    for (const auto& line : out.lines)
      if (!line.contains("event")) answers.push_back(line);
    EXPECT_EQ(answers.size(), script.size()) << out.err;
    if (answers.empty()) return answers;
    EXPECT_TRUE(answers.front().contains("ok")) << answers.front().dump();
    answers.erase(answers.begin());
    return answers;
  }

  TempDir home;
  fs::path root = home / "vault";
  testing::RunnerOutput out;
};

Json hostile_vault_err(const std::string& text) { return Json{{"err", text}}; }

TEST(HostileVault, ARegexOverALongNoteAnswersTooComplex) {
  Vault v;
  write_bytes(v.root / "notebooks" / "nb-home.json", R"({"id": "nb-home", "name": "Home"})");
  auto created = v.run({hostile_vault_cmd("note_create")});
  ASSERT_EQ(created.size(), 1u);
  ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
  Json note = created[0]["ok"];
  note["doc"] = paragraph_doc(std::string(100'000, 'a'));
  const Json row = {{"field", "body"}, {"mode", "regex"}, {"value", "a+a+a#a"}};
  auto answers = v.run({hostile_vault_cmd("note_save", {{"note", note}}), hostile_vault_cmd("search_advanced", {{"rows", Json::array({row})}})});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[1], hostile_vault_err("regular expression \"a+a+a#a\" is too complex to search with (match limit exceeded); "
                            "simplify it"));
}

TEST(HostileVault, DeepPipesDevicesAndLinkedFoldersAreRefusedAndTheProgramLives) {
  Vault v;
  write_bytes(v.note_file("deep-note"), R"({"id":"deep-note","doc":)" + std::string(50'000, '[') +
                                            std::string(50'000, ']') + "}");
  fs::create_directories(v.note_file("fifo-note").parent_path());
  ASSERT_EQ(::mkfifo(v.note_file("fifo-note").c_str(), 0600), 0);
  fs::create_directories(v.note_file("zero-note").parent_path());
  fs::create_symlink("/dev/zero", v.note_file("zero-note"));
  // A note folder that is a link to a folder outside the vault.
  TempDir outside;
  write_bytes(outside / "note.json", R"({"id":"link-note","title":"Outside"})");
  fs::create_directories(v.note_file("link-note").parent_path().parent_path());
  fs::create_directory_symlink(outside.path(), v.note_file("link-note").parent_path());
  const auto outside_before = file_snapshot(outside.path());
  const auto deep_size = fs::file_size(v.note_file("deep-note"));

  auto answers = v.run({
      hostile_vault_cmd("note_get", {{"id", "deep-note"}}),
      hostile_vault_cmd("notes_bulk_update", {{"ids", {"deep-note"}}, {"set", {{"trash", true}}}}),
      hostile_vault_cmd("note_get", {{"id", "fifo-note"}}),
      hostile_vault_cmd("note_get", {{"id", "zero-note"}}),
      hostile_vault_cmd("note_get", {{"id", "link-note"}}),
      hostile_vault_cmd("note_save", {{"note", {{"id", "link-note"}, {"title", "Changed"}}}}),
      hostile_vault_cmd("index_sync"),
      hostile_vault_cmd("glass_active"),
  });
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0], hostile_vault_err("parsing " + v.note_file("deep-note").string() + ": nested deeper than 512 levels"));
  EXPECT_FALSE(answers[1].contains("ok") && answers[1]["ok"].value("updated", 0) > 0) << answers[1].dump();
  EXPECT_EQ(answers[2], hostile_vault_err("reading " + v.note_file("fifo-note").string() + ": not a regular file"));
  EXPECT_EQ(answers[3], hostile_vault_err("reading " + v.note_file("zero-note").string() + ": not a regular file"));
  const std::string linked = v.note_file("link-note").parent_path().string() + " is not a folder inside the vault";
  EXPECT_EQ(answers[4], hostile_vault_err(linked));
  EXPECT_EQ(answers[5], hostile_vault_err(linked));
  // The deep file is counted among the files the index could not read (the pipe and the device
  // are no regular files and are passed over by the listing).
  ASSERT_TRUE(answers[6].contains("ok")) << answers[6].dump();
  EXPECT_EQ(answers[6]["ok"]["errors"], 1);
  EXPECT_EQ(answers[7], (Json{{"ok", false}}));

  EXPECT_EQ(file_snapshot(outside.path()), outside_before);
  EXPECT_EQ(fs::file_size(v.note_file("deep-note")), deep_size);
}

TEST(HostileVault, ProgressEventsKeepTheirKeyOrder) {
  Vault v;
  write_bytes(v.note_file("one-note"), R"({"id":"one-note","title":"One"})");
  v.run({hostile_vault_cmd("index_sync", {{"full", true}})});
  const std::regex progress(R"(^\{"event":"index-progress","payload":\{"done":\d+,"total":\d+,"rebuild":(true|false)\}\}$)");
  size_t seen = 0;
  for (const auto& raw : v.out.raw) {
    if (raw.find("\"index-progress\"") == std::string::npos) continue;
    ++seen;
    EXPECT_TRUE(std::regex_match(raw, progress)) << raw;
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace orvik
