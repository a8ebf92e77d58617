// Captures from the keyboard on the in-process shell with a scripted desktop, a scripted window
// reader and a screenshot program written by the test: the worker's log lines and busy flag, the
// pending capture and the held list, closed pages, quick mode, and the file signature.
#include "capture/frontmost_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "app/lib.hpp"
#include "capture/capture_log.hpp"
#include "capture/capture_save.hpp"
#include "capture/capture_state.hpp"
#include "capture/capture_window.hpp"
#include "clipper/clipper_state.hpp"
#include "platform/fake_desktop.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

using testing::TempDir;

// Runs whole captures through capture_frontmost, directly with press() or through the worker
// run_capture_hotkey with hotkey(), which adds the key, begin and end lines and the busy flag.
// will_read queues what the window reader returns next, and each capture takes one record from
// that queue. Both ways pass along the close count from before the capture, which decides whether
// a page closed in the meantime is discarded. Results are read back from pending and held in the
// shared Capture, from the log and from the files under data.
constexpr int64_t kOwnPid = 777;
// Must differ from kOwnPid: with our own process in front, a press captures nothing.
constexpr int64_t kOtherPid = 4242;

// Fields without a value are present as null or as an empty array. The url and the text can be
// varied, while kind, application and pid stay the same for every page.
Json frontmost_capture_page(const std::string& url, const std::string& text = "words") {
  return Json{{"kind", "window"}, {"application", "Firefox"}, {"bundleId", "firefox"}, {"pid", kOtherPid},
              {"url", url},       {"filePath", nullptr},      {"isPdf", false},       {"html", nullptr},
              {"text", text},     {"imagePath", nullptr},     {"jsBlocked", false},   {"missing", Json::array()},
              {"warnings", Json::array()}};
}

// Each test gets its own app, Capture, clipper and temporary folder. data is declared first and so
// is destroyed last, after the app and the clipper that use its paths.
class FrontmostCapture : public ::testing::Test {
 protected:
  FrontmostCapture() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    capture = std::make_shared<Capture>();
    app->state().manage(capture);
    // The vault opener always fails, so a save has nowhere to go but the inbox, where tests can
    // count the records.
    clipper = std::make_shared<ClipperState>(data.path(), []() -> std::expected<std::shared_ptr<VaultSession>, std::string> {
      return std::unexpected(std::string("no vault is open"));
    });
    std::filesystem::create_directories(clipper_inbox_path(data.path()));
    app->state().manage(clipper);
    WindowConfig config;
    config.label = "capture";
    // Starts hidden, so a visible window later means that a capture showed it.
    config.visible = false;
    window = app->create_window(config).value();
    window->on_window_event([this](WindowEvent& event) { finish_capture(*app, event); });
    const Path folder = data.path();
    set_capture_log_folder([folder](AppHandle&) -> std::optional<Path> { return folder; });
    desktop = std::make_shared<FakeDesktop>();
    desktop->set_front(FrontWindow{"Firefox", "firefox", kOtherPid, "Soup - Mozilla Firefox"});
    use_desktop_session(desktop);
    // Screenshots land in a subfolder of this one, which screenshots() lists.
    tools.cache_dir = data / "cache";
    tools.own_pid = kOwnPid;
    tools.read_window = [this](const std::optional<FrontWindow>&) {
      std::lock_guard lock(mutex);
      // With nothing queued the reader returns a default page, so a test that doesn't care about
      // the content need not call will_read.
      Json next = reads.empty() ? frontmost_capture_page("https://e.test/default") : reads.front();
      if (!reads.empty()) reads.erase(reads.begin());
      return next;
    };
  }
  // The screenshot variable belongs to the process environment, and the log folder and desktop
  // session are not tied to the app either. A later test would inherit all three if they were not
  // reset.
  ~FrontmostCapture() override {
    set_capture_log_folder(nullptr);
    use_desktop_session(nullptr);
    unsetenv("ORVIK_SCREENSHOT_TOOL");
  }

  // First in, first out: the record queued first is returned by the first capture.
  void will_read(Json record) {
    std::lock_guard lock(mutex);
    reads.push_back(std::move(record));
  }
  // The screenshot program: a script that copies a picture to its argument, or writes nothing.
  void screenshot_tool(bool writes) {
    // Cancelling is played by a script that exits with 0 and writes no file, so a successful exit
    // alone does not mean there is a picture.
    const Path script = data / (writes ? "shot.sh" : "cancel.sh");
    testing::write_bytes(data / "fixture.png", "\x89PNG picture");
    // The paths are quoted inside the script, so a temporary folder with spaces in its name still
    // works.
    testing::write_bytes(script, writes ? "#!/bin/sh\ncp \"" + (data / "fixture.png").string() + "\" \"$1\"\n" : "#!/bin/sh\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    // The last argument replaces a value set earlier in the same test.
    setenv("ORVIK_SCREENSHOT_TOOL", script.c_str(), 1);
  }
  // The setting goes through the clipper's settings file, so this has to be called before the
  // capture that should follow it.
  void quick_mode(bool on) {
    testing::write_bytes(clipper_settings_path(data.path()), Json{{"capture", {{"quick", on}}}}.dump());
  }

  // Notes the close count first, as a key press would, and releases the lock before capturing,
  // because the capture works on the same Capture object.
  std::expected<void, std::string> press(bool area) {
    uint64_t closed = 0;
    {
      std::lock_guard lock(capture->mutex);
      closed = capture->close_count;
    }
    return capture_frontmost(*app, area, closed, tools);
  }
  // Here the worker supplies the close count and the kind. The callback just adds the scripted
  // tools.
  void hotkey(const std::string& which) {
    run_capture_hotkey(*app, which, [this](AppHandle& handle, bool area, uint64_t closed) {
      return capture_frontmost(handle, area, closed, tools);
    });
  }

  // The log's lines as "<event> <rest without the time>".
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_bytes(data / "capture.log"));
    // The part up to the first space is the time, which differs on each run. A line with no space
    // is kept whole, since npos + 1 wraps round to 0.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
  std::string pending_url() {
    std::lock_guard lock(capture->mutex);
    return capture->pending ? capture->pending->value("url", "") : "<none>";
  }
  // Oldest first, in the order in which the captures were displaced.
  std::vector<std::string> held_urls() {
    std::lock_guard lock(capture->mutex);
    std::vector<std::string> out;
    for (const Json& held : capture->held) out.push_back(held.value("url", ""));
    return out;
  }
  FakeWindow& fake() { return *app->fake_window("capture"); }
  std::vector<Path> screenshots() {
    std::vector<Path> out;
    std::error_code ignored;
    // The error code form gives an empty range when the folder doesn't exist, so this also works
    // before any screenshot was taken.
    for (const auto& entry : std::filesystem::directory_iterator(data / "cache" / "orvik-archive-capture", ignored)) {
      out.push_back(entry.path());
    }
    return out;
  }

  TempDir data;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<Capture> capture;
  std::shared_ptr<ClipperState> clipper;
  std::shared_ptr<Window> window;
  std::shared_ptr<FakeDesktop> desktop;
  CaptureTools tools;
  // Guards reads, which will_read fills and the window reader empties. It is separate from the
  // mutex inside Capture.
  std::mutex mutex;
  std::vector<Json> reads;
};

TEST_F(FrontmostCapture, OwnWindowInFrontBringsTheCaptureWindowBackOnlyWhenOneWaits) {
  desktop->set_front(FrontWindow{"orvik-archive", "orvik-archive", kOwnPid, "ORVIK Archive"});
  // Nothing to capture and nothing to show still counts as success, and not even a log line is
  // written.
  ASSERT_TRUE(press(false));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(pending_url(), "<none>");

  {
    std::lock_guard lock(capture->mutex);
    capture->pending = frontmost_capture_page("https://e.test/waiting");
    (*capture->pending)["id"] = "w";
  }
  // The area key behaves the same way: the waiting capture is shown again and stays pending, and
  // no new one is taken.
  ASSERT_TRUE(press(true));
  EXPECT_EQ(events(), std::vector<std::string>{"show"});
  EXPECT_EQ(pending_url(), "https://e.test/waiting");
}

TEST_F(FrontmostCapture, ThreeWindowCapturesInARowAreShownNewestFirstAsTheWindowCloses) {
  for (const char* url : {"https://e.test/1", "https://e.test/2", "https://e.test/3"}) {
    will_read(frontmost_capture_page(url));
    ASSERT_TRUE(press(false));
  }
  EXPECT_EQ(pending_url(), "https://e.test/3");
  // Each new capture pushes the pending one to the end of held, so the first is now the oldest at
  // the front.
  EXPECT_EQ(held_urls(), (std::vector<std::string>{"https://e.test/1", "https://e.test/2"}));
  app->pump();
  EXPECT_EQ(fake().is_visible(), true);
  const std::vector<std::string> calls = fake().calls();
  // Three captures queue more than one show, so the comparison looks at just the first three
  // calls.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), (std::vector<std::string>{"center", "show", "set_focus"}));

  std::vector<std::string> shown;
  for (int i = 0; i < 3; ++i) {
    fake().fire(WindowEventKind::CloseRequested);
    shown.push_back(pending_url());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"https://e.test/2", "https://e.test/1", "<none>"}));
  EXPECT_EQ(fake().is_visible(), false);
  // The window was closed over the last one: the captured program comes back to the front.
  EXPECT_EQ(desktop->activated(), std::vector<int64_t>{kOtherPid});
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 matches nowhere but at the start, so this is a prefix test.
  EXPECT_EQ(lines.back().rfind("finish id=", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" result=shown for="), std::string::npos) << lines.back();
}

TEST_F(FrontmostCapture, AFullHeldListDropsItsOldestCaptureWithoutASaveError) {
  struct Case {
    std::vector<bool> save_errors;  // of the eight held captures, oldest first
    bool pending_error;             // the displaced pending capture's save failed too
    std::string dropped;
    bool logged;
  };
  // In the first case h0 has a save error and is passed over, so h1, the oldest without one, goes
  // silently. In the second every capture, the displaced one included, has a save error, so the
  // oldest, h0, goes after all and is logged, because its unsaved content is lost.
  const Case cases[] = {
      {{true, false, true, false, false, false, false, false}, false, "https://e.test/h1", false},
      {{true, true, true, true, true, true, true, true}, true, "https://e.test/h0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped);
    // The second case reads the first line of the log, which would otherwise come from the case
    // before.
    std::filesystem::remove(data / "capture.log");
    {
      std::lock_guard lock(capture->mutex);
      capture->held.clear();
      for (size_t i = 0; i < c.save_errors.size(); ++i) {
        Json held = frontmost_capture_page("https://e.test/h" + std::to_string(i));
        held["id"] = "h" + std::to_string(i);
        // Each held capture owns a picture file, so the test can see that the dropped one's file
        // is deleted.
        const Path shot = data / ("h" + std::to_string(i) + ".png");
        testing::write_bytes(shot, "png");
        held["imagePath"] = shot.string();
        if (c.save_errors[i]) held["saveError"] = "vault is locked";
        capture->held.push_back(held);
      }
      capture->pending = frontmost_capture_page("https://e.test/pending");
      (*capture->pending)["id"] = "p";
      if (c.pending_error) (*capture->pending)["saveError"] = "vault is locked";
    }
    will_read(frontmost_capture_page("https://e.test/new"));
    ASSERT_TRUE(press(false));
    const std::vector<std::string> held = held_urls();
    // One went out and the displaced pending capture came in, so the list stays exactly full.
    ASSERT_EQ(held.size(), kHeldCaptures);
    EXPECT_EQ(std::count(held.begin(), held.end(), c.dropped), 0);
    EXPECT_EQ(held.back(), "https://e.test/pending");
    const std::string dropped_id = c.dropped.substr(c.dropped.rfind('/') + 1);
    EXPECT_FALSE(std::filesystem::exists(data / (dropped_id + ".png")));
    const auto all = events();
    EXPECT_EQ(std::count(all.begin(), all.end(), "evict_failed_save"), c.logged ? 1 : 0);
    if (c.logged) {
      EXPECT_NE(log_lines().front().find("id=h0 app=Firefox url=https://e.test#"), std::string::npos) << log_lines().front();
      EXPECT_NE(log_lines().front().find("reason=held_full_all_with_save_error"), std::string::npos);
    }
    // Locked just here, after held_urls(), which takes the same mutex itself.
    std::lock_guard lock(capture->mutex);
    EXPECT_TRUE(capture->evicted.empty());
  }
}

TEST_F(FrontmostCapture, APageClosedWhileItWasCapturedIsDiscarded) {
  Json closed_page = frontmost_capture_page("https://e.test/closing");
  const Path shot = data / "window.png";
  testing::write_bytes(shot, "png");
  closed_page["imagePath"] = shot.string();
  will_read(closed_page);
  // The user closes the window over the same page after this capture began at close count 0.
  {
    std::lock_guard lock(capture->mutex);
    capture->close_count = 1;
    // Stamp 1 is newer than the count 0 passed to the capture below, so the page counts as closed
    // while it was being captured.
    capture->closed_pages.push_back({capture_identity_keys(closed_page).value(), 1});
  }
  std::vector<std::string> lines;
  // The sink refers to the local lines, so it must be removed again before the test ends.
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  ASSERT_TRUE(capture_frontmost(*app, false, 0, tools));
  set_diag_sink(nullptr);
  EXPECT_EQ(pending_url(), "<none>");
  EXPECT_FALSE(std::filesystem::exists(shot));
  // The result is thrown away before it becomes pending, so no other event is logged, and its
  // picture is deleted.
  EXPECT_EQ(events(), std::vector<std::string>{"discard"});
  EXPECT_NE(log_lines()[0].find("reason=same_page_closed_during_capture"), std::string::npos);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[capture] окно закрыто во время захвата той же страницы, результат отброшен"),
            lines.end());

  // Closed before this capture began (stamp not newer): kept.
  will_read(closed_page);
  // Now the capture begins at count 1 and the stamp is also 1. Equal is not newer, so the same
  // page is accepted.
  ASSERT_TRUE(capture_frontmost(*app, false, 1, tools));
  EXPECT_EQ(pending_url(), "https://e.test/closing");
}

// Two promises fix the order without sleeping: entered tells the test that the first capture is
// running, and release keeps it running until the second press has been refused.
TEST_F(FrontmostCapture, TheWorkerLogsAPressAndRejectsASecondOneWhileBusy) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    run_capture_hotkey(*app, "hotkey", [&](AppHandle&, bool area, uint64_t) -> std::expected<void, std::string> {
      EXPECT_FALSE(area);
      entered.set_value();
      released.wait();
      return {};
    });
  });
  // Without this wait the second press could come first and find the worker idle.
  entered.get_future().wait();
  // Runs on the test's own thread and returns at once, since a busy worker refuses the press and
  // does not queue it.
  run_capture_hotkey(*app, "areaHotkey", [](AppHandle&, bool, uint64_t) -> std::expected<void, std::string> {
    ADD_FAILURE() << "a second capture ran";
    return {};
  });
  release.set_value();
  first.join();
  // The refused press leaves its key line and a busy_reject, but no begin or end of its own.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"key which=hotkey", "capture_begin kind=window closed=0",
                                                   "key which=areaHotkey", "busy_reject kind=area",
                                                   "capture_end kind=window result=ok"}));
  EXPECT_FALSE(capture->busy.load());

  // A failing capture: the end says so, the history and standard error have the text.
  std::filesystem::remove(data / "capture.log");
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  run_capture_hotkey(*app, "areaHotkey", [](AppHandle&, bool area, uint64_t) -> std::expected<void, std::string> {
    EXPECT_TRUE(area);
    return std::unexpected(std::string("screenshot folder /x: not a private folder of this user"));
  });
  set_diag_sink(nullptr);
  // The log gets just result=error. The message, which contains a path, goes to the two places
  // checked below.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"key which=areaHotkey", "capture_begin kind=area closed=0",
                                                   "capture_end kind=area result=error"}));
  EXPECT_EQ(lines, std::vector<std::string>{"[capture] screenshot folder /x: not a private folder of this user"});
  const auto history = clipper_history(*clipper);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().kind, "error");
  // The history entry begins with "capture: ", while the diagnostic line has "[capture] ".
  EXPECT_EQ(history.back().text, "capture: screenshot folder /x: not a private folder of this user");
  EXPECT_FALSE(capture->busy.load());
}

TEST_F(FrontmostCapture, WithoutCaptureStateOnlyThePressIsLogged) {
  // This app has no Capture, yet the press is logged, because the log folder is set for the
  // process and not for one app.
  auto bare = FakeShell().build_fake(AppBuilder{}, AppContext{}).value();
  run_capture_hotkey(*bare, "hotkey", [](AppHandle&, bool, uint64_t) -> std::expected<void, std::string> {
    ADD_FAILURE() << "captured without state";
    return {};
  });
  EXPECT_EQ(log_lines(), std::vector<std::string>{"key which=hotkey"});
}

// Escape is not an error: the capture ends with result=ok, sets nothing pending and leaves no file
// behind.
TEST_F(FrontmostCapture, AnAreaCancelledWithEscapeLeavesOnlyBeginAndEnd) {
  screenshot_tool(false);
  hotkey("areaHotkey");
  EXPECT_EQ(events(), (std::vector<std::string>{"key", "capture_begin", "capture_end"}));
  EXPECT_EQ(log_lines().back(), "capture_end kind=area result=ok");
  EXPECT_EQ(pending_url(), "<none>");
  EXPECT_TRUE(screenshots().empty());
}

TEST_F(FrontmostCapture, QuickModeSavesAnAreaAtOnceAndShowsACaptureThatLacksAPermission) {
  quick_mode(true);
  screenshot_tool(true);
  hotkey("areaHotkey");
  // The capture becomes pending first and is then saved from there, so pending_set comes before
  // save_begin even though no window is involved.
  EXPECT_EQ(events(), (std::vector<std::string>{"key", "capture_begin", "pending_set", "save_begin", "save_end", "capture_end"}));
  EXPECT_EQ(log_lines()[2].substr(log_lines()[2].rfind(' ') + 1), "kind=area");
  EXPECT_EQ(log_lines().back(), "capture_end kind=area result=ok");
  EXPECT_EQ(pending_url(), "<none>");
  // The temporary screenshot is gone once the save has finished.
  EXPECT_TRUE(screenshots().empty());
  // No vault is open: the record waits in the inbox.
  size_t records = 0;
  // Adding the bool counts 1 for a regular file and 0 for anything else, such as a folder.
  for (const auto& entry : std::filesystem::directory_iterator(clipper_inbox_path(data.path()))) records += entry.is_regular_file();
  EXPECT_EQ(records, 1u);

  // A capture lacking a permission is never saved quietly: the window shows it.
  Json lacking = frontmost_capture_page("https://e.test/locked");
  // A non-empty missing list is what overrules quick mode, which is still on here.
  lacking["missing"] = Json::array({capture_warning("accessibility", "Reading other windows needs an X11 session")});
  will_read(lacking);
  ASSERT_TRUE(press(false));
  EXPECT_EQ(pending_url(), "https://e.test/locked");
  app->pump();
  EXPECT_EQ(fake().is_visible(), true);
}

TEST_F(FrontmostCapture, NoScreenshotProgramAsksForOneInTheWindow) {
  // Points at a file that doesn't exist. The press still succeeds, and the problem is reported
  // inside the pending capture so that the window can explain it.
  setenv("ORVIK_SCREENSHOT_TOOL", (data / "no-such-tool").c_str(), 1);
  ASSERT_TRUE(press(true));
  std::lock_guard lock(capture->mutex);
  ASSERT_TRUE(capture->pending.has_value());
  EXPECT_EQ(capture->pending->at("kind"), "area");
  ASSERT_EQ(capture->pending->at("missing").size(), 1u);
  EXPECT_EQ(capture->pending->at("missing")[0]["kind"], "screenRecording");
}

// A document opened from disk has a path and no url. The reader supplied no title, so the file
// name is used, with its extension as written.
TEST_F(FrontmostCapture, TheCompletedRecordCarriesSettingsIdAndFileSignature) {
  const Path pdf = data / "Report.PDF";
  testing::write_bytes(pdf, "%PDF-1.4 a small document");
  Json document = frontmost_capture_page("");
  document["url"] = nullptr;
  document["filePath"] = pdf.string();
  document["isPdf"] = true;
  will_read(document);
  ASSERT_TRUE(press(false));
  std::lock_guard lock(capture->mutex);
  ASSERT_TRUE(capture->pending.has_value());
  // A reference into the shared state, valid because the lock is held until the test ends.
  const Json& done = *capture->pending;
  EXPECT_EQ(done.at("id").get<std::string>().size(), 36u);
  // No settings file was written in this test, so these are the defaults.
  EXPECT_EQ(done.at("attach"), true);
  EXPECT_EQ(done.at("mode"), "full");
  EXPECT_EQ(done.at("title"), "Report.PDF");
  EXPECT_EQ(done.at("fileSig"), file_signature(pdf).value());
}

TEST(FileSignature, TheContentHashStopsAt64MiB) {
  TempDir dir;
  const Path at_limit = dir / "at-limit.bin";
  const Path over = dir / "over.bin";
  // Exactly 64 MiB is still hashed. The signature then has three parts joined by ':', the size
  // 67108864 first and a hash of 16 characters last.
  testing::write_sparse(at_limit, "head", kFileSignatureHashLimit);
  // One byte more and the hash is left out, so two parts with a single ':' remain.
  testing::write_sparse(over, "head", kFileSignatureHashLimit + 1);
  const std::string three = file_signature(at_limit).value();
  const std::string two = file_signature(over).value();
  EXPECT_EQ(std::count(three.begin(), three.end(), ':'), 2) << three;
  EXPECT_EQ(three.substr(0, three.find(':')), "67108864");
  EXPECT_EQ(three.substr(three.rfind(':') + 1).size(), 16u);
  EXPECT_EQ(std::count(two.begin(), two.end(), ':'), 1) << two;
  EXPECT_EQ(two.substr(0, two.find(':')), "67108865");
  // A folder has no signature, nor does a path that doesn't exist.
  EXPECT_EQ(file_signature(dir.path()), std::nullopt);
  EXPECT_EQ(file_signature(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orvik
