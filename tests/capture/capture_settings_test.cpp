// The capture preferences read from the clipper's settings file, shortcut texts compared by their
// keys, and the registration passes of the two capture shortcuts on the in-process shell.
#include "capture/capture_settings.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/app_context.hpp"
#include "app/lib.hpp"
#include "app/lib_hooks.hpp"
#include "capture/capture_state.hpp"
#include "clipper/clipper_state.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

using testing::TempDir;

// Compares shortcut texts by their keys, fills in the settings from JSON, and checks what
// register_capture_shortcuts leaves behind. In the registration tests the capture settings are
// written to a temporary folder, the ClipperState managed by the fake app points to that folder,
// and the pass reads them from there. Its results show in places that have to agree: the app's
// registered shortcuts, the lists in Capture, and the diagnostic lines, which
// CaptureSettingsDiagLines gathers while it lives.
class CaptureSettingsDiagLines {
 public:
  CaptureSettingsDiagLines() {
    set_diag_sink([this](std::string_view line, bool) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CaptureSettingsDiagLines() { set_diag_sink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// For texts known to parse; value() throws on others.
Shortcut capture_settings_shortcut(std::string_view text) { return parse_shortcut(text).value(); }

TEST(CaptureSettings, NormalizedShortcutsByCase) {
  using Mods = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<NormalizedShortcut> expected;
  };
  // Modifiers are sorted and named once: the four words in the Super row all mean cmd. Leading Key
  // and Digit are stripped repeatedly, so KeyKeyDigit7 is 7, and empty parts between plus signs
  // are skipped. Modifiers without a key give no result.
  const std::vector<Case> cases = {
      {"Cmd+Alt+KeyC", NormalizedShortcut{Mods{"alt", "cmd"}, "c"}},
      {"alt+command+c", NormalizedShortcut{Mods{"alt", "cmd"}, "c"}},
      {"cmd+option+keyc", NormalizedShortcut{Mods{"alt", "cmd"}, "c"}},
      {" Super + META + cmdorctrl + CommandOrControl + Digit6 ", NormalizedShortcut{Mods{"cmd"}, "6"}},
      {"Shift+Control+Ctrl+KeyKeyDigit7", NormalizedShortcut{Mods{"ctrl", "shift"}, "7"}},
      {"Ctrl++A+B", NormalizedShortcut{Mods{"ctrl"}, "b"}},  // a later key replaces the earlier
      {"Ctrl+Shift", std::nullopt},
      {" + ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_shortcut(c.text), c.expected);
  }
}

TEST(CaptureSettings, StoredValuesReadByTheirTypes) {
  const Json defaults = {{"hotkey", ""},        {"areaHotkey", ""},
                         {"defaultHotkey", "Ctrl+Cmd+C"},
                         {"defaultAreaHotkey", "Cmd+Shift+6"},
                         {"quick", false},      {"attachPdf", true},
                         {"captureMode", "full"}, {"tags", Json::array()},
                         {"notebook", nullptr}};
  struct Case {
    std::string name;
    Json file;
    Json changed;  // the keys that differ from the defaults
  };
  // cmd+option+keyc has the keys of Cmd+Alt+C and is replaced by the present default, while
  // another text stays, even one without a key. A value of the wrong type falls back to its
  // default; the number 1 is not taken for true. notebook is read from the top level of the file,
  // even as a number, and one inside capture is ignored.
  const std::vector<Case> cases = {
      {"nothing stored", Json::object(), Json::object()},
      {"not an object", Json::array({1}), Json::object()},
      {"capture not an object", {{"capture", "x"}, {"notebook", "nb"}}, {{"notebook", "nb"}}},
      {"earlier default in other words", {{"capture", {{"hotkey", "cmd+option+keyc"}}}}, {{"hotkey", "Ctrl+Cmd+C"}}},
      {"another key kept", {{"capture", {{"hotkey", "Alt+Cmd+X"}}}}, {{"hotkey", "Alt+Cmd+X"}}},
      {"no key kept as stored", {{"capture", {{"hotkey", "Alt+Cmd"}}}}, {{"hotkey", "Alt+Cmd"}}},
      {"wrong types",
       {{"capture", {{"hotkey", 5}, {"areaHotkey", true}, {"captureMode", "TEXT"}, {"attachPdf", "no"},
                     {"quick", 1}, {"tags", "one"}}}},
       Json::object()},
      {"right types",
       {{"capture", {{"areaHotkey", "Cmd+Shift+6"}, {"captureMode", "link"}, {"attachPdf", false},
                     {"quick", true}, {"tags", {"a", 1}}, {"notebook", "ignored here"}}},
        {"notebook", 5}},
       {{"areaHotkey", "Cmd+Shift+6"}, {"captureMode", "link"}, {"attachPdf", false}, {"quick", true},
        {"tags", {"a", 1}}, {"notebook", 5}}},
      {"text mode", {{"capture", {{"captureMode", "text"}}}}, {{"captureMode", "text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys a case does not list must come out at their default, so each row checks all nine.
    Json expected = defaults;
    expected.update(c.changed);
    EXPECT_EQ(capture_settings_from(c.file), expected);
  }
}

class CaptureShortcuts : public ::testing::Test {
 protected:
  CaptureShortcuts() {
    AppContext context = app_context().value();
    // The program's own context is used without its windows, so building the app opens none of
    // them.
    context.windows.clear();
    app = FakeShell().build_fake(make_app_builder(), std::move(context)).value();
    clipper = std::make_shared<ClipperState>(dir.path(), nullptr);
    app->state().manage(clipper);
    capture = std::make_shared<Capture>();
    app->state().manage(capture);
  }

  // Replaces the whole capture value, so an empty object clears both shortcuts. ASSERT_TRUE leaves
  // only this helper: the test goes on after a failed write.
  void store(const Json& capture_settings) {
    ASSERT_TRUE(write_clipper_setting(dir.path(), "capture", capture_settings).has_value());
  }

  TempDir dir;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<ClipperState> clipper;
  std::shared_ptr<Capture> capture;
};

TEST_F(CaptureShortcuts, RegistrationOutcomesByCase) {
  struct Case {
    std::string name;
    Json settings;
    std::optional<std::string> refused;  // a shortcut text the system refuses
    std::vector<std::pair<std::string, std::string>> registered;
    std::map<std::string, std::string> errors;
  };
  // hotkey is tried before areaHotkey, and sameness is judged by keys, so cmd+shift+digit6
  // collides with Cmd+Shift+6. Registered texts are trimmed, and errors start with the text that
  // was stored. One shortcut failing does not stop the other. An empty, missing or non-text value
  // registers nothing and is no error; the defaults are not put in its place.
  const std::vector<Case> cases = {
      {"both", {{"hotkey", " Ctrl+Cmd+C "}, {"areaHotkey", "Cmd+Shift+6"}}, std::nullopt,
       {{"hotkey", "Ctrl+Cmd+C"}, {"areaHotkey", "Cmd+Shift+6"}}, {}},
      {"same shortcut twice", {{"hotkey", "Cmd+Shift+6"}, {"areaHotkey", "cmd+shift+digit6"}}, std::nullopt,
       {{"hotkey", "Cmd+Shift+6"}},
       {{"areaHotkey", "cmd+shift+digit6: already used by the other capture shortcut"}}},
      {"unparsable", {{"hotkey", "Ctrl+Banana"}, {"areaHotkey", "Ctrl+B"}}, std::nullopt,
       {{"areaHotkey", "Ctrl+B"}}, {{"hotkey", "Ctrl+Banana: unknown key: Banana"}}},
      {"refused by the system", {{"hotkey", "Ctrl+Q"}, {"areaHotkey", "Ctrl+W"}}, "Ctrl+Q",
       {{"areaHotkey", "Ctrl+W"}}, {{"hotkey", "Ctrl+Q: grabbed by another program"}}},
      // The refused keys are not taken by this pass: the second is tried and judged by the system.
      {"refused, then the same keys", {{"hotkey", "Ctrl+Q"}, {"areaHotkey", "ctrl+q"}}, "Ctrl+Q", {},
       {{"hotkey", "Ctrl+Q: grabbed by another program"}, {"areaHotkey", "ctrl+q: grabbed by another program"}}},
      {"empty and missing", {{"hotkey", "Ctrl+E"}, {"areaHotkey", "  "}}, std::nullopt, {{"hotkey", "Ctrl+E"}}, {}},
      {"not a text", {{"hotkey", 5}}, std::nullopt, {}, {}},
      {"nothing stored", Json::object(), std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder and an app for each case, so no registration or refusal carries over.
    TempDir data;
    AppContext context = app_context().value();
    context.windows.clear();
    auto program = FakeShell().build_fake(make_app_builder(), std::move(context)).value();
    program->state().manage(std::make_shared<ClipperState>(data.path(), nullptr));
    ASSERT_TRUE(write_clipper_setting(data.path(), "capture", c.settings).has_value());
    if (c.refused) program->refuse_shortcut(capture_settings_shortcut(*c.refused), "grabbed by another program");
    Capture state;
    // A pass has to clear old errors: the exact comparison below fails if this one stays.
    state.shortcut_errors["stale"] = "from before";
    CaptureSettingsDiagLines diag;
    register_capture_shortcuts(*program, state);
    EXPECT_EQ(state.shortcuts, c.registered);
    EXPECT_EQ(state.shortcut_errors, c.errors);
    EXPECT_EQ(program->registered_shortcuts().size(), c.registered.size());
    std::vector<std::string> expected_lines;
    // The ids are walked in the order of the pass, since the map of errors would give areaHotkey
    // first.
    for (const char* id : {"hotkey", "areaHotkey"}) {
      if (auto error = c.errors.find(id); error != c.errors.end()) expected_lines.push_back("[capture] " + error->second);
    }
    EXPECT_EQ(diag.lines(), expected_lines);
  }
}

TEST_F(CaptureShortcuts, ASecondPassUndoesTheFirst) {
  store({{"hotkey", "Ctrl+Cmd+C"}, {"areaHotkey", "Cmd+Shift+6"}});
  // This overload works on the Capture managed by the app, the same object the fixture holds.
  register_capture_shortcuts(*app);
  EXPECT_EQ(app->registered_shortcuts(), (std::vector<Shortcut>{capture_settings_shortcut("Ctrl+Cmd+C"), capture_settings_shortcut("Cmd+Shift+6")}));

  // The second text cannot be parsed, yet Cmd+Shift+6 goes as well: a shortcut that fails does not
  // keep its former registration.
  store({{"hotkey", "Ctrl+Alt+K"}, {"areaHotkey", "Ctrl+Banana"}});
  register_capture_shortcuts(*app);
  EXPECT_EQ(app->registered_shortcuts(), std::vector<Shortcut>{capture_settings_shortcut("Ctrl+Alt+K")});
  EXPECT_EQ(capture->shortcuts, (std::vector<std::pair<std::string, std::string>>{{"hotkey", "Ctrl+Alt+K"}}));
  EXPECT_EQ(capture->shortcut_errors,
            (std::map<std::string, std::string>{{"areaHotkey", "Ctrl+Banana: unknown key: Banana"}}));

  // Nothing stored any more: nothing stays registered, and the refusals are forgotten.
  store(Json::object());
  register_capture_shortcuts(*app);
  EXPECT_TRUE(app->registered_shortcuts().empty());
  EXPECT_TRUE(capture->shortcuts.empty());
  EXPECT_TRUE(capture->shortcut_errors.empty());
}

TEST_F(CaptureShortcuts, StoringKeepsOtherKeysAndTheFilePrivate) {
  ASSERT_TRUE(write_clipper_setting(dir.path(), "token", "secret").has_value());
  store({{"quick", true}, {"other", 1}});
  // Known keys are written without a check of their type, next to the quick and other already
  // there. notebook goes to the top level, unknown is dropped, and the token is not touched.
  ASSERT_TRUE(store_capture_settings(dir.path(), {{"hotkey", "Ctrl+Cmd+C"}, {"tags", "as given"}, {"notebook", "nb"},
                                                  {"unknown", 1}, {"captureMode", 7}})
                  .has_value());
  EXPECT_EQ(read_clipper_settings(dir.path()),
            (Json{{"token", "secret"},
                  {"notebook", "nb"},
                  {"capture", {{"quick", true}, {"other", 1}, {"hotkey", "Ctrl+Cmd+C"}, {"tags", "as given"},
                               {"captureMode", 7}}}}));
  // Masked to the permission bits, the mode must be exactly 0600, as the file holds the token.
  EXPECT_EQ(std::filesystem::status(clipper_settings_path(dir.path())).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The reader applies the defaults to what was stored as given.
  const Json read = load_capture_settings(*app);
  // 7 is still in the file, but it is not a mode the reader knows, so the default comes out; the
  // text in tags gives way to the empty array likewise.
  EXPECT_EQ(read["captureMode"], "full");
  EXPECT_EQ(read["tags"], Json::array());
  EXPECT_EQ(read["notebook"], "nb");
}

}  // namespace
}  // namespace orvik
