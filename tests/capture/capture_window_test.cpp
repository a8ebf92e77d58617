// The capture window on the in-process shell: closing it finishes the pending capture and brings
// displaced ones back, pages closed are remembered, and the window's commands.
#include "capture/capture_window.hpp"

#include <gtest/gtest.h>

#include <future>

#include "capture/capture_log.hpp"
#include "capture/capture_save.hpp"
#include "capture/capture_state.hpp"
#include "clipper/clipper_state.hpp"
#include "app/lib.hpp"
#include "platform/fake_desktop.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Puts a Capture into a known state, fires a close request at a window of the in-process shell or
// calls a capture command, and checks what is left: the pending and held captures, pictures on
// disk, log text and visibility. The window's events go to finish_capture, and the commands go
// through invoke_command, so both paths work on the one Capture managed by the app. In held the
// oldest capture is at the front and the newest at the back. Log lines are read back from a
// temporary folder, and ready collects whom each "capture-ready" event was sent to.
class CaptureWindow : public ::testing::Test {
 protected:
  CaptureWindow() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    capture = std::make_shared<Capture>();
    app->state().manage(capture);
    WindowConfig config;
    // fake() finds the window by this label, and the same word is the event target that tests
    // expect in ready.
    config.label = "capture";
    config.page = "capture.html";
    window = app->create_window(config).value();
    window->on_window_event([this](WindowEvent& event) { finish_capture(*app, event); });
    const Path folder = dir.path();
    set_capture_log_folder([folder](AppHandle&) -> std::optional<Path> { return folder; });
    desktop = std::make_shared<FakeDesktop>();
    use_desktop_session(desktop);
    app->on_emit([this](const EmittedEvent& e) {
      // An event without a target is recorded as "<all>", so a test that expects "capture" also
      // shows that the event went to this window and not to everyone.
      if (e.event == "capture-ready") ready.push_back(e.target.value_or("<all>"));
    });
  }
  ~CaptureWindow() override {
    // The log folder and the desktop session are set through free functions, not on the app, so
    // they would outlast this fixture and leak into the next test unless cleared here.
    set_capture_log_folder(nullptr);
    use_desktop_session(nullptr);
  }

  FakeWindow& fake() { return *app->fake_window("capture"); }
  std::string pending_id() {
    std::lock_guard lock(capture->mutex);
    return capture->pending ? capture->pending->value("id", "") : "<none>";
  }
  std::string log() { return testing::read_bytes(dir / "capture.log"); }
  // The bytes are not a real picture. Tests look just at whether the file still exists after its
  // capture was finished or dropped.
  Path shot(const std::string& name) {
    testing::write_bytes(dir / name, "png");
    return dir / name;
  }

  // Invokes the command as if the page in the capture window had sent it. An answer that takes
  // more than 60 seconds is recorded as a failure.
  InvokeAnswer call(const std::string& command, const Json& args) {
    auto answer = app->invoke(command, args, "capture");
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
    return answer.get();
  }

  TempDir dir;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<Capture> capture;
  std::shared_ptr<Window> window;
  std::shared_ptr<FakeDesktop> desktop;
  std::vector<std::string> ready;
};

// The text repeats the id, so two pages with the same url still differ in text unless a test
// overrides it.
Json page(const std::string& id, const std::string& url) { return Json{{"id", id}, {"url", url}, {"text", id}}; }

TEST_F(CaptureWindow, ClosingShowsTheDisplacedCapturesNewestFirstThenHides) {
  // Trace: closing "third" brings back "second" from the end of held, the next close brings back
  // "first", and the third close finds held empty and hides the window.
  capture->held = {page("first", "https://a.test/1"), page("second", "https://a.test/2")};
  capture->pending = page("third", "https://a.test/3");
  (*capture->pending)["pid"] = 4242;
  // Shown first, so that the later check for a hidden window proves that the last close hid it.
  EXPECT_TRUE(window->show().has_value());
  EXPECT_TRUE(fake().fire(WindowEventKind::CloseRequested));  // never really closed
  EXPECT_EQ(pending_id(), "second");
  EXPECT_TRUE(fake().fire(WindowEventKind::CloseRequested));
  EXPECT_EQ(pending_id(), "first");
  EXPECT_EQ(fake().is_visible(), true);
  // "third" carried pid 4242, but another capture took its place in the window, so that program
  // was not brought forward.
  EXPECT_TRUE(desktop->activated().empty());
  (*capture->pending)["pid"] = 77;
  EXPECT_TRUE(fake().fire(WindowEventKind::CloseRequested));
  EXPECT_EQ(pending_id(), "<none>");
  EXPECT_EQ(fake().is_visible(), false);
  // Only the last close, which hid the window, returns the user to the captured program.
  EXPECT_EQ(desktop->activated(), std::vector<int64_t>{77});
  // One event for each capture brought back. The close that emptied the window sends none.
  EXPECT_EQ(ready, (std::vector<std::string>{"capture", "capture"}));
  // The count goes up once for each finished capture. The close below, with nothing pending,
  // leaves it at 3.
  EXPECT_EQ(capture->close_count, 3u);

  // Nothing pending: nothing to finish.
  EXPECT_TRUE(fake().fire(WindowEventKind::CloseRequested));
  EXPECT_EQ(capture->close_count, 3u);
  const std::string text = log();
  EXPECT_NE(text.find(" finish id=third url=https://a.test#"), std::string::npos) << text;
  EXPECT_NE(text.find(" finish result=already for=\n"), std::string::npos) << text;
  // Other events get false here, where each close request above got true.
  EXPECT_FALSE(fake().fire(WindowEventKind::Moved));
}

// Held captures of the page being closed are dropped with their picture, except an area capture
// and one whose save failed. "failed" is shown next although it is the oldest, because it carries
// a save error; "x" has one too but stays in held.
TEST_F(CaptureWindow, ASaveErrorComesBackFirstAndSamePageCapturesAreDropped) {
  const Path dropped = shot("dropped.png");
  const Path kept_area = shot("area.png");
  const Path finished = shot("finished.png");
  Json same = page("same", "https://a.test/p");
  same["imagePath"] = dropped.string();
  Json area = {{"id", "area"}, {"kind", "area"}, {"url", "https://a.test/p"}, {"text", "x"}, {"imagePath", kept_area.string()}};
  Json failed = page("failed", "https://b.test/");
  failed["saveError"] = "disk full";
  Json same_failed = page("x", "https://a.test/p");
  same_failed["saveError"] = "no";
  same_failed["text"] = "x";
  Json closing = page("closing", "https://a.test/p");
  closing["text"] = "x";
  same["text"] = "x";
  area["text"] = "x";
  capture->held = {failed, same, area, same_failed, page("newest", "https://c.test/")};
  capture->pending = closing;
  // The picture path is added to the pending copy and not to closing, from which the expected
  // identity is computed below. The match shows that the path plays no part in identity.
  capture->pending->operator[]("imagePath") = finished.string();

  fake().fire(WindowEventKind::CloseRequested);
  EXPECT_EQ(pending_id(), "failed");
  std::vector<std::string> held;
  for (const Json& c : capture->held) held.push_back(c.value("id", ""));
  EXPECT_EQ(held, (std::vector<std::string>{"area", "x", "newest"}));
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_FALSE(std::filesystem::exists(finished));
  EXPECT_TRUE(std::filesystem::exists(kept_area));
  ASSERT_EQ(capture->closed_pages.size(), 1u);
  // The stamp is the close count after this close, here 1. A capture that began at an earlier
  // count can tell from it that the page was closed in the meantime.
  EXPECT_EQ(capture->closed_pages[0], (ClosedCapturePage{capture_identity_keys(closing).value(), 1}));
}

TEST_F(CaptureWindow, ShowingLogsShowsFocusesAndTellsOnlyThePage) {
  capture->pending = page("shown", "https://a.test/s");
  show_capture_window(*app);
  // The event has already been sent before the event loop runs, while the window operations below
  // still wait for pump().
  EXPECT_EQ(ready, std::vector<std::string>{"capture"});
  EXPECT_EQ(app->pump(), 1u);  // the window operations run on the event loop
  EXPECT_EQ(fake().is_visible(), true);
  const auto calls = fake().calls();
  ASSERT_GE(calls.size(), 3u);
  // Comparing the last three calls keeps the check independent of whatever the window recorded
  // earlier.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), (std::vector<std::string>{"center", "show", "set_focus"}));
  const std::string text = log();
  EXPECT_NE(text.find(" show id=shown url=https://a.test#"), std::string::npos) << text;
}

TEST_F(CaptureWindow, TheLast32ClosedPagesAreKept) {
  for (int i = 1; i <= 33; ++i) {
    {
      // The lock ends with this block, before the close is fired, because the close handler works
      // on the same Capture.
      std::lock_guard lock(capture->mutex);
      capture->pending = page(std::to_string(i), "https://a.test/" + std::to_string(i));
    }
    fake().fire(WindowEventKind::CloseRequested);
  }
  ASSERT_EQ(capture->closed_pages.size(), 32u);
  // After 33 closes the entry with stamp 1 has been pushed out, so the list runs from 2 to 33,
  // oldest first.
  EXPECT_EQ(capture->closed_pages.front().stamp, 2u);
  EXPECT_EQ(capture->closed_pages.back().stamp, 33u);
}

TEST_F(CaptureWindow, EvictedFailedSavesAreLoggedOnce) {
  Json failed = page("gone", "https://a.test/e");
  failed["saveError"] = "x";
  capture->evicted = {failed};
  evict_failed_saves(*app);
  // The first call empties the evicted list, so this one finds nothing to log.
  evict_failed_saves(*app);
  EXPECT_TRUE(capture->evicted.empty());
  const std::string text = log();
  const auto at = text.find(" evict_failed_save id=gone");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("reason=held_full_all_with_save_error"), std::string::npos);
  // Searching from just past the first match proves that there is no second line.
  EXPECT_EQ(text.find(" evict_failed_save", at + 1), std::string::npos);
}

// "next" in the answer to capture_cancel tells whether a capture is still pending afterwards, not
// whether the call cancelled something: a wrong id gets true because "shown" is still there.
TEST_F(CaptureWindow, CommandsPendingCancelAndHide) {
  EXPECT_EQ(call("capture_pending", Json::object()).value(), nullptr);
  // A null id is accepted, and with nothing pending the answer is false.
  EXPECT_EQ(call("capture_cancel", {{"id", nullptr}}).value(), (Json{{"next", false}}));
  capture->held = {page("older", "https://a.test/o")};
  capture->pending = page("shown", "https://a.test/s");
  EXPECT_EQ(call("capture_pending", Json::object()).value(), page("shown", "https://a.test/s"));
  // Another id, or none, changes nothing.
  EXPECT_EQ(call("capture_cancel", {{"id", "other"}}).value(), (Json{{"next", true}}));
  EXPECT_EQ(call("capture_cancel", {{"id", nullptr}}).value(), (Json{{"next", true}}));
  EXPECT_EQ(pending_id(), "shown");
  EXPECT_EQ(call("capture_cancel", {{"id", "shown"}}).value(), (Json{{"next", true}}));
  EXPECT_EQ(pending_id(), "older");
  EXPECT_TRUE(window->show().has_value());
  EXPECT_TRUE(call("capture_hide_if_empty", Json::object()).has_value());
  EXPECT_EQ(fake().is_visible(), true);  // still something to show
  EXPECT_EQ(call("capture_cancel", {{"id", "older"}}).value(), (Json{{"next", false}}));
  // Cancelling the last capture hides the window by itself; capture_hide_if_empty was not called
  // again.
  EXPECT_EQ(fake().is_visible(), false);
}

TEST_F(CaptureWindow, CommitFailureKeepsTheChoicesAndSuccessFinishes) {
  capture->pending = page("c", "https://a.test/c");
  // The id is compared before anything is saved, so a page that still shows an older capture can't
  // commit the newer one.
  EXPECT_EQ(call("capture_commit", {{"id", "zzz"}, {"title", "T"}}).error(), "this capture is no longer pending");
  // Without the clipper the save fails: the capture stays, with the error and the choices.
  const Json fields = {{"id", "c"}, {"title", "T"}, {"notebook", "nb"}, {"tags", {"a"}}, {"attach", false}, {"mode", "text"}};
  // No ClipperState is managed by the app yet, which is what makes this save fail.
  EXPECT_EQ(call("capture_commit", fields).error(), std::string(kClipperNotRunning));
  {
    std::lock_guard lock(capture->mutex);
    ASSERT_TRUE(capture->pending);
    EXPECT_EQ(capture->pending->at("saveError"), kClipperNotRunning);
    // The choices are kept without the id, so the window can offer them again.
    EXPECT_EQ(capture->pending->at("saveFields"),
              (Json{{"title", "T"}, {"notebook", "nb"}, {"tags", {"a"}}, {"attach", false}, {"mode", "text"}}));
  }
  // With the clipper (no vault open) the record is queued: a save all the same, and finished.
  TempDir data;
  // The inbox folder must be there before the commit, since with no vault open the record is
  // queued in it.
  std::filesystem::create_directories(clipper_inbox_path(data.path()));
  app->state().manage(std::make_shared<ClipperState>(data.path(), nullptr));
  const Path screenshot = shot("c.png");
  (*capture->pending)["kind"] = "area";
  (*capture->pending)["imagePath"] = screenshot.string();
  // The same fields are sent again, and the saveError left by the first attempt does not block the
  // retry.
  EXPECT_EQ(call("capture_commit", fields).value(), nullptr);
  EXPECT_EQ(pending_id(), "<none>");
  EXPECT_FALSE(std::filesystem::exists(screenshot));
  EXPECT_EQ(fake().is_visible(), false);
}

}  // namespace
}  // namespace orvik
