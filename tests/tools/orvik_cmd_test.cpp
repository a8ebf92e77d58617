// The headless command runner, driven by scripts as integration tests drive it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

using testing::TempDir;

using testing::RunnerOutput;

// Runs the whole script against one runner process, so what an earlier line leaves behind is still
// there for later lines of the same script. The home folder belongs to the calling test, which can
// look into it after the run.
RunnerOutput run_script(const TempDir& home, const std::vector<std::string>& script) {
  return testing::run_cmd_script(home, script);
}

// Expected answers are compared as whole JSON values, so a changed text or an extra key in an
// answer fails the test.
Json orvik_cmd_err(const std::string& text) { return Json{{"err", text}}; }
Json orvik_cmd_ok(Json value) { return Json{{"ok", std::move(value)}}; }

// A command name must match in full: another case, a trailing space or a missing last letter each
// give "not found". The name is echoed unchanged, so "note_get " leaves two spaces before "not
// found". A line without args is invoked with an empty object, which is enough for glass_active.
TEST(OrvikCmd, AnswersNamesExactlyAndArgumentErrorsByKey) {
  TempDir home;
  auto out = run_script(home, {
                                  R"({"cmd":"Note_get"})",
                                  R"({"cmd":"note_get "})",
                                  R"({"cmd":"note_ge"})",
                                  R"({"cmd":"menu_set_lang","args":{}})",
                                  R"({"cmd":"menu_set_lang","args":{"lang":["ro"]}})",
                                  R"({"cmd":"window_state_set","args":{"on":"yes"}})",
                                  R"({"cmd":"menu_set_lang","args":{"lang":"ru"}})",
                                  R"({"cmd":"glass_active"})",
                              });
  // Commands that answer with an error do not change the exit status, which is 0 once input ends.
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.lines,
            (std::vector<Json>{
                orvik_cmd_err("Command Note_get not found"),
                orvik_cmd_err("Command note_get  not found"),
                orvik_cmd_err("Command note_ge not found"),
                orvik_cmd_err("invalid args `lang` for command `menu_set_lang`: command menu_set_lang missing required key lang"),
                orvik_cmd_err("invalid args `lang` for command `menu_set_lang`: invalid type: sequence, expected a string"),
                orvik_cmd_err("invalid args `on` for command `window_state_set`: invalid type: string \"yes\", expected a boolean"),
                orvik_cmd_ok(nullptr),
                orvik_cmd_ok(false),
            }));
  // It set up the program's folder for this HOME.
  EXPECT_TRUE(std::filesystem::is_directory(home / "data" / "biz.orvik.archive"));
}

// The event carries no paths; they are kept until open_files_take hands them over and empties the
// list, so a second take gets an empty array. Two separate opened events add up to one list, in
// order of arrival, with the URL escape %20 decoded to a space.
TEST(OrvikCmd, OpenedFilesAreAnnouncedThenTakenOnce) {
  TempDir home;
  auto out = run_script(home, {
                                  R"({"run_event":"opened","urls":["file:///tmp/one%20file.enex"]})",
                                  R"({"run_event":"opened","urls":["file:///tmp/two.md"]})",
                                  R"({"cmd":"open_files_take"})",
                                  R"({"cmd":"open_files_take"})",
                              });
  const Json announced = Json{{"event", "open-files"}, {"payload", nullptr}};
  // The emit listener prints the event while the run event is being delivered, so each
  // announcement comes before the ok of its own line.
  EXPECT_EQ(out.lines, (std::vector<Json>{announced, orvik_cmd_ok(nullptr), announced, orvik_cmd_ok(nullptr),
                                          orvik_cmd_ok({"/tmp/one file.enex", "/tmp/two.md"}), orvik_cmd_ok(Json::array())}));
}

TEST(OrvikCmd, CaptureWithoutADesktopSaysWhatWouldHelp) {
  TempDir home;
  auto out = run_script(home, {
                                  R"({"cmd":"capture_permission_fix","args":{"kind":"accessibility"}})",
                                  R"({"cmd":"capture_permission_fix","args":{"kind":"screenRecording"}})",
                                  R"({"cmd":"capture_permission_fix","args":{"kind":"automation:com.google.Chrome"}})",
                              });
  EXPECT_EQ(out.exit_code, 0);
  // The two known kinds get as far as the session check and share its text, while the third is
  // refused by its full name.
  EXPECT_EQ(out.lines, (std::vector<Json>{
                           orvik_cmd_err("this needs an X11 session; Wayland lets no program read other windows"),
                           orvik_cmd_err("this needs an X11 session; Wayland lets no program read other windows"),
                           orvik_cmd_err("unknown permission: automation:com.google.Chrome"),
                       }));
}

// Six script lines give eight answers: four for the parallel list, none for the empty line and one
// for each of the other four.
TEST(OrvikCmd, ParallelWaitAndFaultyLines) {
  TempDir home;
  auto out = run_script(home, {
                                  R"({"parallel":[{"cmd":"note_save"},{"cmd":"glass_active"},{"cmd":"nope"},7]})",
                                  R"({"wait":5})",
                                  "",
                                  "not json",
                                  R"({"what":1})",
                                  R"({"shortcut":"Ctrl+Cmd+C"})",
                              });
  // Asserted rather than expected, because the indexing below would read past the end of a shorter
  // list.
  ASSERT_EQ(out.lines.size(), 8u);
  EXPECT_EQ(out.lines[0], orvik_cmd_err("invalid args `note` for command `note_save`: command note_save missing required key note"));
  EXPECT_EQ(out.lines[1], orvik_cmd_ok(false));
  EXPECT_EQ(out.lines[2], orvik_cmd_err("Command nope not found"));
  // The entry that is no object gets an error in its own place, and the commands beside it still
  // run.
  EXPECT_EQ(out.lines[3], orvik_cmd_err("orvik-cmd: a parallel entry must be a JSON object"));
  EXPECT_EQ(out.lines[4], orvik_cmd_ok(nullptr));
  // Only the prefix is checked, since the rest is the JSON reader's own text.
  EXPECT_TRUE(out.lines[5]["err"].get<std::string>().starts_with("orvik-cmd: "));
  EXPECT_EQ(out.lines[6], orvik_cmd_err("orvik-cmd: a line needs cmd, parallel, wait, run_event, shortcut, menu, secret, uri or secure_open"));
  // The shortcut text itself parses, otherwise the answer would be an err; false means that
  // nothing took it. Without a state it counts as pressed.
  EXPECT_EQ(out.lines[7], orvik_cmd_ok(false));  // no capture hot-key is registered headless
  EXPECT_EQ(out.exit_code, 0);
}

}  // namespace
}  // namespace orvik
