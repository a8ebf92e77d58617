// Start-up on the in-process shell: what the program registers, the setup hook, run events, files
// opened with the program, and presses of the capture shortcuts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app/app_state.hpp"
#include "app/lib.hpp"
#include "app/lib_hooks.hpp"
#include "capture/capture_state.hpp"
#include "capture/frontmost_capture.hpp"
#include "notelock/key_archive.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Points the per-user folders at a test folder for one test, and puts them back afterwards.
class FolderEnvironment {
 public:
  // Saves both old values before replacing either. An object must be made before the app starts,
  // since setup works out its folders from these variables, and must outlive the app's use of
  // them.
  FolderEnvironment(const std::filesystem::path& data_home, const std::filesystem::path& cache_home) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      // The value is copied at once, because the setenv calls below may invalidate the pointer
      // from getenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
  }
  // Variables that were unset before are unset again rather than left as empty text.
  ~FolderEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Nullopt means the variable was not set, which is kept apart from a variable set to empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Collects diagnostic lines for one test.
class DiagLines {
 public:
  // The sink keeps a pointer to this object, so the object must not move while it is installed;
  // the mutex member already rules out copying and moving.
  DiagLines() {
    set_diag_sink([this](std::string_view line, bool) {
      // Lines may arrive from another thread while the test reads them.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Removes the sink before the members it writes to are destroyed. A sink that was set earlier is
  // not put back.
  ~DiagLines() { set_diag_sink(nullptr); }
  // Returns a copy, so the caller can loop over it without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const lines() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Builds without starting: the setup hook runs only when a test calls start(). If the build fails,
// value() throws and the test ends there.
std::unique_ptr<FakeApp> make_program(AppContext context) {
  return FakeShell().build_fake(make_app_builder(), std::move(context)).value();
}

AppContext desktop_context() { return app_context().value(); }

// Used where a test needs registration or events but no window.
AppContext context_without_windows() {
  AppContext context = desktop_context();
  context.windows.clear();
  return context;
}

// Takes the future by value, since get() uses it up; an answer later than 10 seconds counts as a
// failure.
InvokeAnswer startup_answer_of(std::future<InvokeAnswer> future) {
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

// Throws on text that does not parse, so a mistyped shortcut in a test fails loudly.
Shortcut shortcut(std::string_view text) { return parse_shortcut(text).value(); }

// ---- Registration ----

TEST(Startup, RegistersPluginsSchemeAndMenuInOrder) {
  auto app = make_program(context_without_windows());
  EXPECT_EQ(app->plugin_names(),
            (std::vector<std::string>{"global-shortcut", "updater", "opener", "dialog", "process", "tlstorage",
                                      "tlgdrive-off", "tlshare", "tlpicker", "tlkeystore"}));
  EXPECT_EQ(app->uri_scheme_names(), std::vector<std::string>{"notelock"});
  EXPECT_TRUE(app->menu().has_value());  // built at start
  // The path is unknown but the scheme is registered, so an answer must come back, and it is a 404
  // rather than nothing.
  auto unknown = app->request_uri("notelock", UriSchemeRequest{"GET", "notelock://localhost/x"});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
}

// ---- Setup hook ----

TEST(SetupApp, LeavesFoldersStateAndWindowsBehind) {
  TempDir home;
  FolderEnvironment env(home / "data", home / "cache");
  auto app = make_program(desktop_context());
  // Looks the window up at each call instead of once here, where start() has not run yet.
  auto main = [&] { return app->fake_window("main"); };
  ASSERT_TRUE(app->start(on_run_event).has_value());

  const auto data_dir = home / "data" / "biz.orvik.archive";
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  auto state = app->state().get<AppState>();
  // get() gives null for a type that was not registered, so this must hold before the fields are
  // read.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, data_dir);
  EXPECT_EQ(state->cache_dir, home / "cache" / "biz.orvik.archive");
  EXPECT_FALSE(std::filesystem::exists(state->cache_dir));  // computed, not created
  EXPECT_EQ(app_data_folder(), data_dir);
  ASSERT_TRUE(note_key_pins_path().has_value());
  EXPECT_EQ(note_key_pins_path()->filename(), "note-key-pins.json");
  EXPECT_TRUE(app->state().get<Capture>());

  // The main window is declared hidden; setup shows it.
  ASSERT_TRUE(main());
  // config() keeps the window as it was declared, while is_visible() tells its current state; the
  // two differ once setup has shown it.
  EXPECT_FALSE(main()->config().visible);
  EXPECT_EQ(main()->is_visible(), true);

  // The hidden capture confirmation window.
  auto capture = app->fake_window("capture");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->config().page, "capture.html");
  EXPECT_EQ(capture->config().title, "Clip to ORVIK Archive");
  EXPECT_EQ(capture->config().width, 560);
  EXPECT_EQ(capture->config().min_height, 360);
  EXPECT_EQ(capture->is_visible(), false);
  EXPECT_TRUE(capture->config().always_on_top);

  // The close button hides the main window instead of closing it; Reopen shows it again.
  EXPECT_TRUE(main()->fire(WindowEventKind::CloseRequested));
  EXPECT_EQ(main()->is_visible(), false);
  // An event that the handler does not act on gives false, unlike the close request above.
  EXPECT_FALSE(main()->fire(WindowEventKind::Moved));
  app->deliver_run_event(RunEvent{RunEvent::Kind::Reopen});
  EXPECT_EQ(main()->is_visible(), true);
}

TEST(SetupApp, FailsWhenTheDataFolderCannotBeCreated) {
  TempDir home;
  testing::write_bytes(home / "file", "a file where a folder must go");
  // The data home is a regular file, so no folder can be created beneath it, whatever the user's
  // rights.
  FolderEnvironment env(home / "file", home / "cache");
  auto app = make_program(desktop_context());
  auto started = app->start(on_run_event);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("creating " + (home / "file" / "biz.orvik.archive").string() + ": "))
      << started.error();
  // Setup stops at the folder, before the state is registered.
  EXPECT_FALSE(app->state().get<AppState>());
}

TEST(SetupApp, AppFoldersFollowXdgThenHomeThenTemp) {
  struct Case {
    // Filled in the order home, data home, cache home, temp folder.
    FolderInputs inputs;
    std::optional<std::string> data;  // nothing: no data folder
    std::string cache;
  };
  // XDG values count only when absolute: in the third row `relative/data` and the empty text are
  // both passed over for the folders under /home/u. An empty home counts as no home, so in the
  // last row the cache goes to /tmp/orvik-archive while the data still follows /x/data. The temp
  // folder serves the cache only; with neither home nor data home there is no data folder.
  const std::vector<Case> cases = {
      {{"/home/u", std::nullopt, std::nullopt, "/tmp"}, "/home/u/.local/share/id", "/home/u/.cache/id"},
      {{"/home/u", "/x/data", "/x/cache", "/tmp"}, "/x/data/id", "/x/cache/id"},
      {{"/home/u", "relative/data", "", "/tmp"}, "/home/u/.local/share/id", "/home/u/.cache/id"},
      {{std::nullopt, std::nullopt, std::nullopt, "/var/tmp"}, std::nullopt, "/var/tmp/orvik-archive"},
      {{"", "/x/data", std::nullopt, "/tmp"}, "/x/data/id", "/tmp/orvik-archive"},
  };
  for (const auto& c : cases) {
    AppFolders folders = app_folders("id", c.inputs);
    if (c.data) {
      ASSERT_TRUE(folders.data_dir.has_value()) << *c.data;
      EXPECT_EQ(*folders.data_dir, *c.data);
    } else {
      EXPECT_FALSE(folders.data_dir.has_value());
    }
    EXPECT_EQ(folders.cache_dir, c.cache);
  }
}

TEST(Run, BuildsRunsSetupAndEndsWithTheLoopsExitCode) {
  // A shell that, once the loop runs, checks what setup left and then asks the loop to end.
  class ExitingShell : public Shell {
   public:
    std::expected<std::unique_ptr<App>, std::string> build(AppBuilder builder, AppContext context) override {
      auto app = FakeShell().build_fake(std::move(builder), std::move(context));
      if (!app) return std::unexpected(app.error());
      // Taken before ownership moves to the caller. Moving the unique_ptr leaves the object where
      // it is, so the pointer stays valid.
      FakeApp* raw = app->get();
      // The work is queued now and runs once the loop does, after setup, so it can see the state
      // and the window that setup left. It writes to this shell, which must therefore outlive the
      // run.
      raw->run_on_main_thread([this, raw] {
        state_seen = raw->state().get<AppState>() != nullptr;
        main_shown = raw->fake_window("main") && raw->fake_window("main")->is_visible() == true;
        // Not zero, so the result of run() cannot be mistaken for a plain success code.
        raw->exit(7);
      });
      return std::unique_ptr<App>(std::move(*app));
    }
    // Both flags start false, so the test also fails if the queued work never runs.
    bool state_seen = false;
    bool main_shown = false;
  };
  TempDir home;
  FolderEnvironment env(home / "data", home / "cache");
  ExitingShell shell;
  EXPECT_EQ(run(shell), 7);
  EXPECT_TRUE(shell.state_seen);
  EXPECT_TRUE(shell.main_shown);
}

// ---- Run events and files opened with the program ----

TEST(OpenedFiles, LocalPathsOfAddresses) {
  const std::vector<std::string> urls = {
      "file:///tmp/a%20b.pdf",      "file://localhost/tmp/c.txt", "FILE://LOCALHOST/tmp/d",
      "https://example.com/x.pdf",  "file://server/share/e",      "file:///caf%C3%A9?q=1#frag",
      "file:///bad%FFbyte",         "mailto:someone@example.com", "not a url",
      "file:/tmp/single-slash",     "file:///tmp/100%",
  };
  // Seven of the eleven addresses give a path. The host must be empty or localhost in any letter
  // case, and the query and fragment are dropped. `%C3%A9` decodes to the two bytes of one letter,
  // `%FF` is not valid UTF-8 and becomes the replacement character, and the bare `%` at the end
  // stays as it is.
  EXPECT_EQ(opened_file_paths(urls),
            (std::vector<std::string>{"/tmp/a b.pdf", "/tmp/c.txt", "/tmp/d", "/caf\u00e9", "/bad\uFFFDbyte",
                                      "/tmp/single-slash", "/tmp/100%"}));
}

TEST(OpenedFiles, QueuedAnnouncedAndTakenOnce) {
  TempDir home;
  FolderEnvironment env(home / "data", home / "cache");
  auto app = make_program(desktop_context());
  ASSERT_TRUE(app->start(on_run_event).has_value());
  // The queue is shared by the process, so paths left by an earlier test are taken out first.
  take_pending_open_files();
  auto main = app->fake_window("main");
  // Setup has already shown the window, so only calls after this point are compared.
  size_t calls_before = main->calls().size();

  app->deliver_run_event(RunEvent{RunEvent::Kind::Opened, {"file:///tmp/first.enex"}});
  app->deliver_run_event(RunEvent{RunEvent::Kind::Opened, {"https://example.com/", "file:///tmp/second.md"}});
  // One take returns the paths of both deliveries in the order they came, without the web address.
  // The second take below finds the queue empty.
  EXPECT_EQ(startup_answer_of(app->invoke("open_files_take")), InvokeAnswer(Json({"/tmp/first.enex", "/tmp/second.md"})));
  EXPECT_EQ(startup_answer_of(app->invoke("open_files_take")), InvokeAnswer(Json::array()));

  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 2u);
  // The event carries no paths; it only tells the page to fetch them with open_files_take.
  for (const auto& e : emitted) {
    EXPECT_EQ(e.event, "open-files");
    EXPECT_EQ(e.payload, Json(nullptr));
    EXPECT_FALSE(e.target.has_value());
  }
  // Copied once, because both iterators below must come from the same vector.
  auto calls = main->calls();
  std::vector<std::string> shown(calls.begin() + calls_before, calls.end());
  // Each of the two deliveries brings the window forward with three calls, which makes six.
  EXPECT_EQ(shown, (std::vector<std::string>{"unminimize", "show", "set_focus", "unminimize", "show", "set_focus"}));

  // Addresses that name no local file change nothing.
  app->deliver_run_event(RunEvent{RunEvent::Kind::Opened, {"https://example.com/a", "file://host/b"}});
  EXPECT_EQ(app->emitted().size(), 2u);
  EXPECT_EQ(main->calls().size(), calls.size());
}

TEST(OpenedFiles, FailedAnnouncementIsLoggedAndKeepsThePaths) {
  auto app = make_program(context_without_windows());
  take_pending_open_files();
  app->fail_emits("no page is listening");
  DiagLines diag;
  // The handler is called directly, since this app was never started with it.
  on_run_event(*app, RunEvent{RunEvent::Kind::Opened, {"file:///tmp/kept"}});
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[open] no page is listening"});
  // The paths are queued even though the announcement failed, so they can still be taken later.
  EXPECT_EQ(take_pending_open_files(), std::vector<std::string>{"/tmp/kept"});
}

// ---- Capture hot-keys ----

TEST(CaptureHotkeys, OnlyAPressOfARegisteredHotkeyStartsACapture) {
  auto app = make_program(context_without_windows());
  // The counter covers the whole process, so the wait below is set relative to its value here.
  const uint64_t runs_before = capture_hotkey_runs_ended();
  DiagLines diag;
  // Before the capture hot-keys exist, a press does nothing.
  ASSERT_TRUE(app->register_global_shortcut(shortcut("Ctrl+Cmd+C")).has_value());
  // True says that the shortcut is registered and was delivered, not that a capture began.
  EXPECT_TRUE(app->press_shortcut(shortcut("Ctrl+Cmd+C")));
  EXPECT_TRUE(diag.lines().empty());

  auto capture = std::make_shared<Capture>();
  app->state().manage(capture);
  // The first entry does not parse and must be passed over without ending the search. The last one
  // is in lower case and still has to match `Ctrl+Cmd+C`, because parsed shortcuts are compared,
  // not their text.
  capture->shortcuts = {{"broken", "Ctrl+Banana"}, {"areaHotkey", "Cmd+Shift+6"}, {"hotkey", "ctrl+cmd+c"}};
  // Letting the key go is delivered too but starts nothing; otherwise one keystroke would capture
  // twice.
  EXPECT_TRUE(app->press_shortcut(shortcut("Ctrl+Cmd+C"), ShortcutState::Released));
  EXPECT_TRUE(diag.lines().empty());
  EXPECT_TRUE(app->press_shortcut(shortcut("Ctrl+Cmd+C")));
  on_global_shortcut(*app, shortcut("Ctrl+Shift+6"), ShortcutState::Pressed);  // not a capture hot-key
  // Another spelling of `Cmd+Shift+6`: both parse to Shift, Super and Digit6, so this press
  // belongs to areaHotkey.
  on_global_shortcut(*app, shortcut("Super+Shift+Digit6"), ShortcutState::Pressed);
  // Each press started a capture of its own; they end before the application does.
  ASSERT_TRUE(wait_for_capture_hotkey_runs(runs_before + 2, std::chrono::minutes(2)));
  std::vector<std::string> presses;
  // The captures may log lines of their own, so only the lines about key presses are kept.
  for (const std::string& line : diag.lines()) {
    if (line.starts_with("[capture] клавиша")) presses.push_back(line);
  }
  EXPECT_EQ(presses, (std::vector<std::string>{"[capture] клавиша hotkey", "[capture] клавиша areaHotkey"}));
}

TEST(Shortcuts, ParseByCase) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // nothing: the error below
    std::string error;
  };
  // Modifiers come out in a fixed order whatever the input order, so `Ctrl+Shift` forms start with
  // Shift. In `Ctrl++` the second plus is the key and shares Equal with `=`, while `Ctrl+` has
  // nothing after the separator and so has no key.
  const std::vector<Case> cases = {
      {"Ctrl+Cmd+C", "Control+Super+KeyC", ""},
      {"Cmd+Shift+6", "Shift+Super+Digit6", ""},
      {" shift + alt + f12 ", "Shift+Alt+F12", ""},
      {"CmdOrCtrl+Shift+Backspace", "Shift+Control+Backspace", ""},
      {"Option+Space", "Alt+Space", ""},
      {"CmdOrCtrl+=", "Control+Equal", ""},
      {"Ctrl++", "Control+Equal", ""},
      {"KeyQ", "KeyQ", ""},
      {"", std::nullopt, "empty shortcut"},
      {"Ctrl+Shift", std::nullopt, "shortcut has no key"},
      {"Ctrl+", std::nullopt, "shortcut has no key"},
      {"Hyper+C", std::nullopt, "unknown modifier: Hyper"},
      {"Ctrl+F25", std::nullopt, "unknown key: F25"},
      {"A+B", std::nullopt, "more than one key: B"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    if (c.canonical) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      // Comparing the canonical text checks the key and all modifiers at once.
      EXPECT_EQ(shortcut_text(*parsed), *c.canonical) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvik
