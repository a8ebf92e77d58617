// The capture commands through the headless runner: the status of a fresh data folder (nothing
// pending either), storing the shortcuts (registered at once, a press reaching the program), a
// clash, and a stored shortcut in the earlier default's words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::cmd_line;
using testing::run_cmd_script;
using testing::TempDir;

// Feeds commands and shortcut presses, one per line, to the headless runner on a temporary home
// and compares its JSON answers in order. Expected status answers are built whole, from the
// defaults plus the changed fields, so a surplus or missing field fails as well. A second run on
// the same home reads what lies in its data folder, which lets a test replace `clipper.json`
// between two runs.
std::filesystem::path data_dir(const TempDir& home) { return home / "data" / "biz.orvik.archive"; }

const Json kNoPermissions = {{"supported", false},
                             {"accessibility", "denied"},
                             {"screenRecording", "denied"},
                             {"automation", Json::array()}};

// Expected answer of a status or config command. The hotkeys are empty while nothing is stored;
// the suggested ones stand in fields of their own.
Json status(Json changed) {
  Json out = {{"hotkey", ""},
              {"areaHotkey", ""},
              {"defaultHotkey", "Ctrl+Cmd+C"},
              {"defaultAreaHotkey", "Cmd+Shift+6"},
              {"quick", false},
              {"attachPdf", true},
              {"captureMode", "full"},
              {"tags", Json::array()},
              {"notebook", nullptr},
              {"errors", Json::object()},
              {"permissions", kNoPermissions}};
  // Replaces top-level fields whole and does not merge nested ones, so a given `errors` object
  // must be complete.
  out.update(changed);
  return Json{{"ok", out}};
}

TEST(CaptureCommands, StatusOfAFreshDataFolder) {
  TempDir home;
  // The status is the same with `permissions` false and with the argument left out. Cancelling
  // with a null id is answered normally, whereas committing an unknown id gives an error line;
  // neither changes the exit code.
  auto out = run_cmd_script(home, {cmd_line("capture_status", {{"permissions", false}}), cmd_line("capture_status"),
                                   R"({"shortcut":"Ctrl+Cmd+C"})", cmd_line("capture_pending"),
                                   cmd_line("capture_cancel", {{"id", nullptr}}),
                                   cmd_line("capture_commit", {{"id", "x"}, {"title", "t"}})});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Nothing stored: nothing registered, so a press is not delivered; nothing pending.
  EXPECT_EQ(out.lines, (std::vector<Json>{status(Json::object()), status(Json::object()), Json{{"ok", false}},
                                          Json{{"ok", nullptr}}, Json{{"ok", {{"next", false}}}},
                                          Json{{"err", "this capture is no longer pending"}}}));
}

TEST(CaptureCommands, StoredShortcutsAreRegisteredAtOnce) {
  TempDir home;
  // The press follows in the same run, so its `true` shows that storing registers the shortcut
  // without a restart.
  auto out = run_cmd_script(home, {cmd_line("capture_config_set", {{"hotkey", "Ctrl+Cmd+C"}, {"areaHotkey", "Cmd+Shift+6"}}),
                                   R"({"shortcut":"Ctrl+Cmd+C"})"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(out.lines.size(), 2u) << out.err;
  EXPECT_EQ(out.lines[0], status({{"hotkey", "Ctrl+Cmd+C"}, {"areaHotkey", "Cmd+Shift+6"}}));
  EXPECT_EQ(out.lines[1], (Json{{"ok", true}}));
  const auto config = data_dir(home) / "clipper.json";
  // Only the two fields that were set are written; defaults such as `captureMode` stay out of the
  // file.
  EXPECT_EQ(parse_json_text(testing::read_bytes(config)).value(),
            (Json{{"capture", {{"areaHotkey", "Cmd+Shift+6"}, {"hotkey", "Ctrl+Cmd+C"}}}}));
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  // The mask strips the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CaptureCommands, AClashAndTheEarlierDefault) {
  TempDir home;
  // The two shortcuts are written differently but mean the same keys, so the clash must be found
  // on the parsed form. "yes" is not a boolean and leaves `quick` false, and the unknown field
  // `other` is dropped.
  auto out = run_cmd_script(home, {cmd_line("capture_config_set", {{"hotkey", "Cmd+Shift+6"}, {"areaHotkey", "cmd+shift+digit6"},
                                                                   {"quick", "yes"}, {"notebook", "nb"}, {"other", 1}})});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The area shortcut loses the clash, yet it is still reported as stored, with the reason under
  // `errors`.
  EXPECT_EQ(out.lines,
            std::vector<Json>{status({{"hotkey", "Cmd+Shift+6"},
                                      {"areaHotkey", "cmd+shift+digit6"},
                                      {"notebook", "nb"},
                                      {"errors", {{"areaHotkey", "cmd+shift+digit6: already used by the other capture shortcut"}}}})});

  // Overwrites the whole file, so the notebook stored above is gone and the next status shows null
  // again.
  testing::write_bytes(data_dir(home) / "clipper.json", R"({"capture":{"hotkey":"cmd+option+keyc"}})");
  // The second press uses the keys that the stored text literally names. It must not be delivered,
  // since only the current default is registered in their place.
  out = run_cmd_script(home, {cmd_line("capture_status", {{"permissions", false}}), R"({"shortcut":"Ctrl+Cmd+C"})",
                              R"({"shortcut":"Alt+Cmd+C"})"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Read as the current default, and registered as such.
  EXPECT_EQ(out.lines, (std::vector<Json>{status({{"hotkey", "Ctrl+Cmd+C"}}), Json{{"ok", true}}, Json{{"ok", false}}}));
}

}  // namespace
}  // namespace orvik
