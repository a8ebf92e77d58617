// The native menu: the tree per language against golden files, the item events, and installing
// a language through the menu-language command on the in-process shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/lib.hpp"
#include "app/lib_hooks.hpp"
#include "app/menu.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The menu is checked as a plain tree, as a table from item ids to events, and as installed in a
// fake app. Tree tests call app_menu_tree and render the result or walk its children; app tests
// send menu_set_lang or activate an item, then look at the ui-lang file, the installed menu,
// window calls or emitted events. The menu language and the diagnostic sink are shared by the
// whole process, so the tests that change them reset them before they end.
const std::filesystem::path kGoldenDir = std::filesystem::path(ORVIK_TEST_DATA_DIR) / "menu";

// Name and version are fixed, so the rendered trees differ by language alone and can be compared
// with stored files.
AboutInfo about() { return AboutInfo{"ORVIK Archive", "3.1.19", "", ""}; }

// Set ORVIK_UPDATE_GOLDEN=1 to rewrite the golden files from the current tree (then review the diff).
TEST(Menu, TreeMatchesTheGoldenFilePerLanguage) {
  for (std::string lang : {"en", "ro", "ru"}) {
    SCOPED_TRACE(lang);
    const auto golden = kGoldenDir / ("menu-" + lang + ".txt");
    std::string rendered = render_menu(app_menu_tree(lang, about()));
    // Runs before the comparison, so an update run compares each file with what was just written.
    // Any value switches it on, even 0, because only the presence of the variable is tested.
    if (std::getenv("ORVIK_UPDATE_GOLDEN")) testing::write_bytes(golden, rendered);
    EXPECT_EQ(rendered, testing::read_bytes(golden));
  }
}

// The desktop's menus: no application menu, no macOS-only item; Quit ends File with its key.
TEST(Menu, FollowsTheDesktopConventions) {
  const Menu menu = app_menu_tree("en", about());
  std::vector<std::string> tops;
  for (const auto& submenu : menu.submenus) tops.push_back(submenu.text);
  EXPECT_EQ(tops, (std::vector<std::string>{"File", "Edit", "Format", "View", "Window", "Help"}));
  using P = PredefinedMenuItem;
  const std::set<P> mac_only = {P::Services, P::Hide, P::HideOthers, P::ShowAll, P::BringAllToFront, P::Fullscreen,
                                P::Maximize};
  // A lambda cannot name itself, so it gets itself as `self` and recurses through that. This
  // reaches items in nested submenus as well as the top ones.
  auto walk = [&](auto&& self, const MenuItem& item) -> void {
    if (item.kind == MenuItem::Kind::Predefined) {
      EXPECT_FALSE(mac_only.contains(item.predefined)) << item.text;
    }
    for (const auto& child : item.children) self(self, child);
  };
  for (const auto& submenu : menu.submenus) walk(walk, submenu);
  // Quit is looked up by position: the last child of the first submenu, which is File by the order
  // checked above.
  const MenuItem& quit = menu.submenus.front().children.back();
  EXPECT_EQ(quit.predefined, P::Quit);
  EXPECT_EQ(quit.accelerator, "CmdOrCtrl+Q");
  // Index 1 is Edit, and Settings must close it.
  EXPECT_EQ(menu.submenus.at(1).children.back().id, "settings");
}

TEST(Menu, LanguageIsReducedToTheThreeTranslations) {
  struct Case {
    std::string_view given;
    std::string_view menu;
  };
  // The match is exact. Upper case, a region suffix or a leading space each fall back to English,
  // so `ru-RU` does not select Russian.
  for (const auto& c : {Case{"ro", "ro"}, Case{"ru", "ru"}, Case{"en", "en"}, Case{"de", "en"}, Case{"RU", "en"},
                        Case{"ru-RU", "en"}, Case{"", "en"}, Case{" ro", "en"}}) {
    EXPECT_EQ(menu_language(c.given), c.menu) << c.given;
  }
  // Texts missing from the table stay English; {name} is filled in every language.
  EXPECT_EQ(menu_text("Format", "ro", "X"), "Format");
  EXPECT_EQ(menu_text("Format", "ru", "X"), "Формат");
  EXPECT_EQ(menu_text("Not in the table", "ru", "X"), "Not in the table");
  // The lookup key is the text with its placeholder still unfilled; the third argument goes into
  // the translated text.
  EXPECT_EQ(menu_text("About {name}", "ro", "ORVIK Archive"), "Despre ORVIK Archive");
  EXPECT_EQ(menu_text("{name} Manual", "en", "P"), "P Manual");
  // The vault and an exported archive are different things: each language names them apart.
  EXPECT_EQ(menu_text("Open Vault…", "ro", "X"), "Deschide seiful…");
  EXPECT_EQ(menu_text("Export Archive…", "ro", "X"), "Exportă arhiva…");
  EXPECT_EQ(menu_text("Open Vault…", "ru", "X"), "Открыть хранилище…");
  EXPECT_EQ(menu_text("Export Archive…", "ru", "X"), "Экспортировать архив…");
}

TEST(Menu, EveryOwnItemButShowMainHasItsFixedEvent) {
  std::set<std::string> ids_in_tree;
  auto walk = [&](auto&& self, const MenuItem& item) -> void {
    // Only the program's own items are collected; predefined ones are skipped, though their
    // children are still walked.
    if (item.kind == MenuItem::Kind::Item) ids_in_tree.insert(item.id);
    for (const auto& child : item.children) self(self, child);
  };
  // The loop binds to a member of the returned menu, which keeps the whole temporary alive until
  // the loop ends.
  for (const auto& submenu : app_menu_tree("en", about()).submenus) walk(walk, submenu);

  // A new own item needs a table entry and a higher count here. The comparison of the two sets
  // below then finds an id that is present on one side only.
  ASSERT_EQ(menu_events().size(), 21u);
  std::set<std::string> ids_with_events;
  for (const auto& [id, event] : menu_events()) {
    ids_with_events.insert(std::string(id));
    EXPECT_TRUE(event.starts_with("menu-")) << event;
  }
  // show_main acts on the window directly and has no event, so it is taken out before the sets are
  // compared.
  ids_in_tree.erase("show_main");
  EXPECT_EQ(ids_in_tree, ids_with_events);
  EXPECT_EQ(menu_event_for("zoom_in"), "menu-note-zoom-in");
  EXPECT_EQ(menu_event_for("check_updates"), "menu-check-updates");
  EXPECT_FALSE(menu_event_for("show_main"));
  EXPECT_FALSE(menu_event_for("quit"));
}

// Points the per-user folders at a test folder for one test.
class DataHome {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned.
  explicit DataHome(const std::filesystem::path& root) {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) saved_ = old;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~DataHome() {
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

 private:
  // Empty when the variable was not set, and the destructor then unsets it again. A variable that
  // was set to empty text is restored as such.
  std::optional<std::string> saved_;
};

TEST(Menu, SetLangInstallsTheMenuAndWritesUiLang) {
  TempDir dir;
  DataHome home(dir.path());
  const auto data_dir = dir.path() / "biz.orvik.archive";
  // The app below is built but not started, so the setup hook that creates this folder does not
  // run and the test must make it.
  std::filesystem::create_directories(data_dir);
  auto app = FakeShell().build_fake(make_app_builder(), app_context().value()).value();

  struct Case {
    std::string given;
    std::string written;
    std::string file_menu;
  };
  // The English fallbacks come after other languages on purpose: `de` after `ro` must turn
  // `Fișier` back into `File` and rewrite ui-lang, so a request that was merely ignored would
  // fail.
  for (const auto& c : {Case{"ro", "ro", "Fișier"}, Case{"de", "en", "File"}, Case{"ru", "ru", "Файл"},
                        Case{"ru-RU", "en", "File"}}) {
    SCOPED_TRACE(c.given);
    auto answer = app->invoke("menu_set_lang", Json{{"lang", c.given}});
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    EXPECT_EQ(testing::read_bytes(data_dir / "ui-lang"), c.written);
    ASSERT_TRUE(app->menu());
    EXPECT_EQ(app->menu()->submenus.at(0).text, c.file_menu);
  }
  // Clears the language left by the last case, so that later tests do not start with it.
  set_current_menu_language("");
}

TEST(Menu, UiLangIsReplacedWholeNotWrittenThrough) {
  TempDir dir;
  DataHome home(dir.path());
  const auto data_dir = dir.path() / "biz.orvik.archive";
  std::filesystem::create_directories(data_dir);
  // A link in its place: a write through it would change the file it points to.
  testing::write_bytes(dir / "elsewhere", "kept");
  std::filesystem::create_symlink(dir / "elsewhere", data_dir / "ui-lang");
  auto app = FakeShell().build_fake(make_app_builder(), app_context().value()).value();

  auto answer = app->invoke("menu_set_lang", Json{{"lang", "ro"}});
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(answer.get());
  EXPECT_FALSE(std::filesystem::is_symlink(data_dir / "ui-lang"));
  EXPECT_EQ(testing::read_bytes(data_dir / "ui-lang"), "ro");
  EXPECT_EQ(testing::read_bytes(dir / "elsewhere"), "kept");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data_dir)) names.push_back(e.path().filename().string());
  // Counts files named `ui-lang.` plus a suffix, so a temporary file left beside the target would
  // fail the test.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("ui-lang."); }), 0);
  set_current_menu_language("");
}

TEST(Menu, ShowMainShowsTheWindowAndOtherItemsSendTheirEvent) {
  auto app = FakeShell().build_fake(make_app_builder(), app_context().value()).value();
  // Without start() the declared windows are not opened, so the main window is created by hand.
  auto main = app->create_window(*app_context().value().window("main")).value();
  app->activate_menu_item("show_main");
  EXPECT_EQ(app->fake_window("main")->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(app->emitted().empty());

  app->activate_menu_item("zoom_in");
  // An id without an event sends nothing, which is why exactly one event is expected after two
  // activations.
  app->activate_menu_item("unknown");
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].event, "menu-note-zoom-in");
  EXPECT_FALSE(app->emitted()[0].target);
  EXPECT_TRUE(app->emitted()[0].payload.is_null());

  std::vector<std::string> lines;
  // The sink refers to the local `lines`, so it must be removed before that vector goes out of
  // scope.
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  app->fail_emits("window gone");
  // A failed send is not passed on to the caller; it shows up only as one diagnostic line naming
  // the event.
  app->activate_menu_item("reindex");
  set_diag_sink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"[menu] событие menu-reindex: window gone"}));
}

}  // namespace
}  // namespace orvik
