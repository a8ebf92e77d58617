// Conflict copies on a real vault through the headless command runner: a note made and saved by
// the program, copies written beside it as another device would, then listed, detailed and tidied.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cmd_runner.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cmd_line;
using testing::paragraph_doc;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class ConflictsFlow : public ::testing::Test {
 protected:
  // Runs the script after opening the vault; answers the lines after the opening's.
  testing::RunnerOutput run(std::vector<std::string> script) {
    script.insert(script.begin(), cmd_line("vault_open", Json{{"path", vault.string()}}));
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.lines.size(), script.size()) << out.err;
    if (!out.lines.empty()) {
      EXPECT_TRUE(out.lines[0].contains("ok")) << out.raw[0];
      out.lines.erase(out.lines.begin());
      out.raw.erase(out.raw.begin());
    }
    return out;
  }

  TempDir home;
  fs::path vault = home / "vault";
};

TEST_F(ConflictsFlow, CopiesFromAnotherDeviceAreListedDetailedAndTidied) {
  // Without a vault, each command refuses.
  auto closed = testing::run_cmd_script(
      home, {cmd_line("conflicts_list"), cmd_line("conflicts_detail"), cmd_line("conflicts_tidy")});
  ASSERT_EQ(closed.raw.size(), 3u) << closed.err;
  for (const auto& line : closed.raw) EXPECT_EQ(line, R"({"err":"no vault is open"})");

  auto created = run({cmd_line("notebook_save", Json{{"notebook", Json{{"name", "Work"}}}}), cmd_line("note_create")});
  ASSERT_EQ(created.lines.size(), 2u);
  Json note = created.lines[1].value("ok", Json());
  ASSERT_TRUE(note.is_object()) << created.raw[1];
  ASSERT_TRUE(note["notebook"].is_string()) << created.raw[1];
  const std::string id = note["id"].get<std::string>();
  note["title"] = "Plan";
  note["doc"] = paragraph_doc("Text of plan.");
  auto saved = run({cmd_line("note_save", Json{{"note", note}}), cmd_line("conflicts_list"),
                    cmd_line("conflicts_detail"), cmd_line("conflicts_tidy")});
  ASSERT_EQ(saved.raw.size(), 4u);
  EXPECT_TRUE(saved.lines[0].contains("ok")) << saved.raw[0];
  EXPECT_EQ(saved.raw[1], R"({"ok":[]})");
  EXPECT_EQ(saved.raw[2], R"({"ok":[]})");
  EXPECT_EQ(saved.raw[3], R"({"ok":0})");

  const fs::path folder = vault / "notes" / id.substr(0, 2) / id;
  const Json stored = parse_json_text(read_bytes(folder / "note.json")).value();
  ASSERT_TRUE(stored["updated"].is_number_integer());
  const int64_t updated = stored["updated"].get<int64_t>();

  // The other device's version, with another title.
  Json other = stored;
  other["title"] = "Plan B";
  const fs::path plan_b = folder / "note.conflict-laptop-1700000000000.json";
  write_bytes(plan_b, other.dump(2));
  auto listed = run({cmd_line("conflicts_list"), cmd_line("conflicts_detail"), cmd_line("conflicts_tidy")});
  ASSERT_EQ(listed.raw.size(), 3u);
  EXPECT_EQ(listed.raw[0], R"({"ok":[{"noteId":")" + id + R"(","path":")" + plan_b.string() + R"("}]})");
  EXPECT_EQ(listed.raw[1], R"({"ok":[{"at":1700000000000,"device":"laptop","mine":{"locked":false,"text":"Text of plan.","title":"Plan","updated":)" +
                               std::to_string(updated) + R"(},"noteId":")" + id +
                               R"(","other":{"locked":false,"text":"Text of plan.","title":"Plan B","updated":)" +
                               std::to_string(updated) + R"(},"path":")" + plan_b.string() + R"("}]})");
  EXPECT_EQ(listed.raw[2], R"({"ok":0})");
  EXPECT_TRUE(fs::exists(plan_b));

  // A copy that differs only in "updated", and a copy of vault.json (record copies in the record
  // folders are folded by the tidy pass that each opening starts; this one is left to the user).
  Json bookkeeping = stored;
  bookkeeping["updated"] = 5;
  const std::string bookkeeping_bytes = bookkeeping.dump(2);
  const fs::path same = folder / "note.conflict-phone-1700000000001.json";
  write_bytes(same, bookkeeping_bytes);
  const fs::path vault_copy = vault / "vault.Conflict.json";
  write_bytes(vault_copy, read_bytes(vault / "vault.json"));
  auto tidied = run({cmd_line("conflicts_tidy"), cmd_line("note_history", Json{{"id", id}}),
                     cmd_line("conflicts_list"), cmd_line("conflicts_detail"), cmd_line("conflicts_tidy")});
  ASSERT_EQ(tidied.raw.size(), 5u);
  EXPECT_EQ(tidied.raw[0], R"({"ok":1})");
  EXPECT_FALSE(fs::exists(same));
  EXPECT_EQ(read_bytes(folder / "history/5.json"), bookkeeping_bytes);
  bool listed_5 = false;
  for (const auto& version : tidied.lines[1].value("ok", Json::array())) listed_5 = listed_5 || version["at"] == 5;
  EXPECT_TRUE(listed_5) << tidied.raw[1];
  EXPECT_EQ(tidied.raw[2], R"({"ok":[{"noteId":")" + id + R"(","path":")" + plan_b.string() +
                               R"("},{"noteId":null,"path":")" + vault_copy.string() + R"("}]})");
  const Json& detail = tidied.lines[3]["ok"];
  ASSERT_EQ(detail.size(), 1u) << tidied.raw[3];
  EXPECT_EQ(detail[0]["path"], plan_b.string());
  EXPECT_EQ(tidied.raw[4], R"({"ok":0})");
  EXPECT_TRUE(fs::exists(vault_copy));
  EXPECT_TRUE(fs::exists(plan_b));
}

}  // namespace
}  // namespace orvik
