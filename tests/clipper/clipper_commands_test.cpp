// The clipper's commands through the headless runner: the status, a pass on demand and the clips'
// notebook setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "clipper/held_ports.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::cmd_line;
using testing::run_cmd_script;
using testing::TempDir;

std::filesystem::path clipper_commands_data_dir(const TempDir& home) { return home / "data" / "biz.orvik.archive"; }

// The answer lines ({"ok": …} or {"err": …}) in order, event lines left out.
std::vector<std::string> answers(const testing::RunnerOutput& out) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < out.lines.size(); ++i) {
    if (!out.lines[i].contains("event")) lines.push_back(out.raw[i]);
  }
  return lines;
}

TEST(ClipperCommands, StatusOfAFreshDataFolderAndAStoredNotebook) {
  TempDir home;
  const std::string config = (clipper_commands_data_dir(home) / "clipper.json").string();
  // Port 0: the loopback server takes a port the system chooses, so no other run can hold it.
  testing::write_bytes(config, R"({"port": 0})");
  auto out = run_cmd_script(home, {cmd_line("clipper_status")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(answers(out).size(), 1u) << out.err;
  const Json status = out.lines.back()["ok"];
  ASSERT_TRUE(status["port"].is_number_unsigned()) << status;
  const auto port = status["port"].get<unsigned>();
  EXPECT_GT(port, 0u);
  EXPECT_EQ(answers(out), std::vector<std::string>{R"({"ok":{"running":true,"port":)" + std::to_string(port) +
                                                   R"(,"configPath":")" + config +
                                                   R"(","notebook":null,"queued":0,"log":[]}})"});
  EXPECT_TRUE(out.err.contains("[clipper] http://127.0.0.1:" + std::to_string(port) + "/yt")) << out.err;
  EXPECT_TRUE(std::filesystem::is_directory(clipper_commands_data_dir(home) / "clipper-inbox"));

  // The setting is answered as stored, whatever JSON value it is.
  testing::write_bytes(clipper_commands_data_dir(home) / "clipper.json", R"({"notebook": 5})");
  out = run_cmd_script(home, {cmd_line("clipper_status")});
  ASSERT_EQ(answers(out).size(), 1u) << out.err;
  EXPECT_EQ(out.lines.back()["ok"]["notebook"], 5);
}

// The loopback server tries the ports from the configured one up to eleven above it in turn; the
// status reports it once it listens, with the first of those ports it could take.
TEST(ClipperCommands, StatusReportsTheLoopbackPortPastTheTakenOnes) {
  auto block = testing::hold_block(3);
  ASSERT_EQ(block.size(), 3u);
  const unsigned base = block[0]->port();
  block.pop_back();
  TempDir home;
  testing::write_bytes(clipper_commands_data_dir(home) / "clipper.json", R"({"port": )" + std::to_string(base) + "}");
  auto out = run_cmd_script(home, {cmd_line("clipper_status")});
  ASSERT_EQ(answers(out).size(), 1u) << out.err;
  EXPECT_EQ(out.lines.back()["ok"]["running"], true);
  EXPECT_EQ(out.lines.back()["ok"]["port"], base + 2);
  EXPECT_EQ(out.lines.back()["ok"]["log"], Json::array());

  // With the whole range taken there is no server, and the event says which range it was.
  block = testing::hold_block(12);
  ASSERT_EQ(block.size(), 12u);
  const unsigned full = block[0]->port();
  testing::write_bytes(clipper_commands_data_dir(home) / "clipper.json", R"({"port": )" + std::to_string(full) + "}");
  out = run_cmd_script(home, {cmd_line("clipper_status")});
  ASSERT_EQ(answers(out).size(), 1u) << out.err;
  const Json status = out.lines.back()["ok"];
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["port"], 0);
  ASSERT_EQ(status["log"].size(), 1u);
  EXPECT_EQ(status["log"][0]["kind"], "error");
  EXPECT_EQ(status["log"][0]["text"], "no free port in " + std::to_string(full) + ".." + std::to_string(full + 12));
}

TEST(ClipperCommands, RetryWithoutAVaultCountsOnlyRecordsAndChangesNothing) {
  TempDir home;
  const auto inbox = clipper_commands_data_dir(home) / "clipper-inbox";
  for (const char* name : {"a.json", ".json", "b.JSON", "c.json.tmp"})
    testing::write_bytes(inbox / name, std::string(R"({"title": ")") + name + "\"}");
  const auto before = testing::file_snapshot(inbox);
  auto out = run_cmd_script(home, {cmd_line("clipper_retry"), cmd_line("clipper_status")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto lines = answers(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"ok":{"processed":0,"queued":1}})");
  EXPECT_EQ(testing::file_snapshot(inbox), before);
}

TEST(ClipperCommands, SetNotebookStoresOrForgetsTheKeyPrivately) {
  TempDir home;
  const auto config = clipper_commands_data_dir(home) / "clipper.json";
  testing::write_bytes(config, R"({"port": 8800})");
  ::chmod(config.c_str(), 0644);
  auto out = run_cmd_script(home, {cmd_line("clipper_set_notebook", {{"notebook", "nb1"}}), cmd_line("clipper_status")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto lines = answers(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"ok":null})");
  EXPECT_EQ(out.lines.back()["ok"]["notebook"], "nb1");
  EXPECT_EQ(parse_json_text(testing::read_bytes(config)).value(), (Json{{"port", 8800}, {"notebook", "nb1"}}));
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::remove(config);
  out = run_cmd_script(home, {cmd_line("clipper_set_notebook", {{"notebook", "nb1"}}),
                              cmd_line("clipper_set_notebook", {{"notebook", nullptr}}),
                              cmd_line("clipper_set_notebook", {{"notebook", 7}})});
  lines = answers(out);
  ASSERT_EQ(lines.size(), 3u) << out.err;
  EXPECT_EQ(lines[1], R"({"ok":null})");
  EXPECT_EQ(parse_json_text(testing::read_bytes(config)).value(), Json::object());
  EXPECT_EQ(lines[2], R"({"err":"invalid args `notebook` for command `clipper_set_notebook`: invalid type: integer `7`, expected a string"})");
}

}  // namespace
}  // namespace orvik
