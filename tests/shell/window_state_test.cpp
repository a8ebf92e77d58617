// Window geometry memory: the record's file form, fitting into monitors, saving, waiting for
// quiet, restoring at start and the two inline commands, on the in-process shell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "app/app_state.hpp"
#include "config/config_file.hpp"
#include "app/lib.hpp"
#include "app/lib_hooks.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"
#include "window_state.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Every test starts from the process-wide values of a fresh start.
class WindowStateTest : public ::testing::Test {
 protected:
  // The switch, the folder and the last record belong to the process, so they would leak from one
  // test into the next. Resetting afterwards as well keeps the folder setting from pointing into a
  // temporary folder that is about to go, and protects tests that do not use this fixture.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_window_remember_enabled(true);
    set_window_state_folder(std::nullopt);
    // A record left over from an earlier test could make a save look unchanged and be skipped.
    set_last_written_record(std::nullopt);
  }
  TempDir dir;
};

// The default 1200 x 800 frame centred in this work area starts at x = (1440 - 1200) / 2 = 120 and
// y = 25 + (875 - 800) / 2 = 62.5, rounded to 63. That is the (120, 63) expected in the cases
// below.
MonitorLayout laptop() {
  // Whole area 1440 x 900 with a 25-point bar on top.
  return MonitorLayout{{0, 0, 1440, 900}, {0, 25, 1440, 875}, 1};
}

TEST(WindowStateRecord, WrittenInKeyOrderWithWholeNumbersAsFloats) {
  Saved record{120, 63, 1200, 800, 2};
  EXPECT_EQ(serialize_saved(record),
            "{\n  \"x\": 120.0,\n  \"y\": 63.0,\n  \"width\": 1200.0,\n  \"height\": 800.0,\n  \"scale\": 2.0,\n"
            "  \"maximized\": false,\n  \"fullscreen\": false\n}");
  // The round trip covers what the first record lacks: fractions, a negative position and a flag
  // that is true.
  EXPECT_EQ(parse_saved(serialize_saved(Saved{120.5, -3.25, 1, 2, 1.5, false, true})),
            (Saved{120.5, -3.25, 1, 2, 1.5, false, true}));
}

TEST(WindowStateRecord, ReadingByCase) {
  struct Case {
    std::string text;
    std::optional<Saved> expected;
  };
  // The five numbers are required, while the two flags may be missing and then read as false. A
  // byte order mark and unknown keys are tolerated. A value of the wrong type voids the whole
  // record instead of falling back to a default.
  const Case cases[] = {
      {R"({"x":1,"y":2,"width":300,"height":400,"scale":1})", Saved{1, 2, 300, 400, 1}},
      {"\xEF\xBB\xBF{\"x\":1,\"y\":2,\"width\":3.5,\"height\":4,\"scale\":2,\"fullscreen\":true,\"other\":[]}",
       Saved{1, 2, 3.5, 4, 2, false, true}},
      {R"({"x":1,"y":2,"width":300,"height":400})", std::nullopt},                  // scale missing
      {R"({"x":"1","y":2,"width":300,"height":400,"scale":1})", std::nullopt},      // a text
      {R"({"x":1,"y":2,"width":300,"height":400,"scale":1,"maximized":1})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"\x01\x02", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved(c.text), c.expected) << c.text;
}

TEST(WindowStateRecord, ValidGeometryBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Saved record;
    bool valid;
  };
  // The valid and invalid rows pin each bound from both sides: positions stay under 1000000 in
  // size, width and height lie above 0 and under 100000, and the scale lies above 0 and goes up to
  // 16 inclusive. Infinity and NaN are refused as well.
  const Case cases[] = {
      {{0, 0, 1, 1, 1}, true},
      {{-999999, 999999, 99999, 99999, 16}, true},
      {{0, 0, 0, 1, 1}, false},
      {{0, 0, 100000, 1, 1}, false},
      {{1000000, 0, 1, 1, 1}, false},
      {{0, -1000000, 1, 1, 1}, false},
      {{0, 0, 1, 1, 16.01}, false},
      {{0, 0, 1, 1, 0}, false},
      {{inf, 0, 1, 1, 1}, false},
      {{0, 0, 1, std::nan(""), 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_geometry(c.record), c.valid) << serialize_saved(c.record);
  }
}

TEST(ClampWindowFrame, FitsRecordsIntoTheMonitors) {
  struct Case {
    const char* what;
    std::optional<Saved> record;
    std::optional<LogicalRect> frame;
  };
  // A monitor matches when enough of the window's top strip can be reached. At x = -1121 a
  // 1200-point window ends at 79 and is lost; at -1120 it ends at 80 and stays. A 60-point window
  // at 1390 shows just 50 points, short of its full width. At y = 861 there are 39 points left
  // above the bottom at 900, one too few. A matching frame whose size fits keeps its position,
  // even when partly outside.
  const Case cases[] = {
      {"no monitor holds it: default size centred, 62.5 rounds away from zero", Saved{-5000, 100, 1200, 800, 1},
       LogicalRect{120, 63, 1200, 800}},
      {"wider than the work area: shrunk and moved into it", Saved{300, 100, 2000, 800, 1},
       LogicalRect{0, 100, 1440, 800}},
      {"fits: kept as it is", Saved{300, 100, 1000, 700, 1}, LogicalRect{300, 100, 1000, 700}},
      {"21 above the top matches no monitor", Saved{100, -21, 1000, 700, 1}, LogicalRect{120, 63, 1200, 800}},
      {"20 above the top still matches", Saved{100, -20, 1000, 700, 1}, LogicalRect{100, -20, 1000, 700}},
      {"79 points of overlap do not match", Saved{-1121, 100, 1200, 700, 1}, LogicalRect{120, 63, 1200, 800}},
      {"80 points of overlap match", Saved{-1120, 100, 1200, 700, 1}, LogicalRect{-1120, 100, 1200, 700}},
      {"a narrow window needs all of its width", Saved{1390, 100, 60, 700, 1}, LogicalRect{120, 63, 1200, 800}},
      {"a narrow window wholly inside matches (and grows to the minimum)", Saved{1380, 100, 60, 700, 1},
       LogicalRect{1380, 100, 480, 700}},
      {"the bottom edge leaves 40 points", Saved{100, 861, 1000, 700, 1}, LogicalRect{120, 63, 1200, 800}},
      {"smaller than the minimum grows to it", Saved{10, 30, 100, 100, 1}, LogicalRect{10, 30, 480, 400}},
      {"invalid record", Saved{0, 0, 0, 100, 1}, std::nullopt},
      {"no record", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // After the monitors come the index of the primary one, the default size and the minimum size.
    EXPECT_EQ(clamp_window_frame(c.record, {laptop()}, 0, 1200, 800, 480, 400), c.frame) << c.what;
  }
  // Without a monitor there is nothing to fit into, so even a valid record gives no frame.
  EXPECT_EQ(clamp_window_frame(Saved{0, 0, 100, 100, 1}, {}, std::nullopt, 1200, 800, 480, 400), std::nullopt);
}

TEST(ClampWindowFrame, LostWindowGoesToThePrimaryElseTheFirstMonitor) {
  MonitorLayout left{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}, 1};
  MonitorLayout small{{0, 0, 1024, 600}, {0, 0, 1024, 600}, 1};
  Saved lost{9000, 9000, 800, 600, 1};
  // The primary monitor is smaller than the default size, so 1200 x 800 is cut down to its 1024 x
  // 600 work area.
  EXPECT_EQ(clamp_window_frame(lost, {left, small}, 1, 1200, 800, 480, 400), (LogicalRect{0, 0, 1024, 600}));
  // With no primary the first monitor is used: x = -1920 + (1920 - 1200) / 2 = -1560 and y = (1040
  // - 800) / 2 = 120.
  EXPECT_EQ(clamp_window_frame(lost, {left, small}, std::nullopt, 1200, 800, 480, 400),
            (LogicalRect{-1560, 120, 1200, 800}));
  // Index 7 lies past the end of the two monitors and is treated like no primary.
  EXPECT_EQ(clamp_window_frame(lost, {left, small}, 7, 1200, 800, 480, 400), (LogicalRect{-1560, 120, 1200, 800}));
  // The saved size of a window on the second monitor is kept there.
  EXPECT_EQ(clamp_window_frame(Saved{100, 50, 800, 500, 1}, {left, small}, 0, 1200, 800, 480, 400),
            (LogicalRect{100, 50, 800, 500}));
}

TEST_F(WindowStateTest, SaveSkipsUnchangedRecordsAndFollowsTheSwitch) {
  const Saved record{10, 20, 800, 600, 1};
  EXPECT_EQ(save_window_state(dir.path(), record), SaveOutcome::Written);
  EXPECT_EQ(parse_saved(testing::read_bytes(dir / "window-state.json")), record);
  // The record equals the last one written and the file is still there, so the write is skipped.
  // Both conditions count, as the next save shows.
  EXPECT_EQ(save_window_state(dir.path(), record), SaveOutcome::NotWritten);
  // The same record is written again once the file has gone.
  std::filesystem::remove(dir / "window-state.json");
  EXPECT_EQ(save_window_state(dir.path(), record), SaveOutcome::Written);
  set_window_remember_enabled(false);
  // With the switch off a new record is not written, and the file keeps the old one.
  EXPECT_EQ(save_window_state(dir.path(), Saved{1, 2, 3, 4, 1}), SaveOutcome::NotWritten);
  EXPECT_EQ(parse_saved(testing::read_bytes(dir / "window-state.json")), record);
}

TEST_F(WindowStateTest, FailedWriteKeepsTheOldFileAndTheLastRecord) {
  const Saved first{10, 20, 800, 600, 1};
  ASSERT_EQ(save_window_state(dir.path(), first), SaveOutcome::Written);
  // A folder where the parent folder must be: the write fails.
  testing::write_bytes(dir / "file", "x");
  auto failed = save_window_state(dir / "file", Saved{1, 1, 1, 1, 1});
  ASSERT_FALSE(failed);
  // Which step fails first, making the folder or writing the file, is left open, so either prefix
  // will do.
  EXPECT_TRUE(failed.error().starts_with("mkdir ") || failed.error().starts_with("writing ")) << failed.error();
  // The last record moves on only after a successful write. If it changed on failure, a retry with
  // the same record would be skipped as unchanged.
  EXPECT_EQ(last_written_record(), first);
}

TEST_F(WindowStateTest, SnapshotConvertsPixelsToPointsAndSkipsMinimisedAndFullScreen) {
  WindowConfig config;
  config.label = "main";
  FakeWindow window(config);
  window.set_scale_factor(2);
  // At scale 2 this is (120.5, 63.5) and 1200 x 800 in points. The odd pixel values show that
  // halves are kept and not rounded.
  window.set_physical_frame({241, 127}, {2400, 1600});

  take_window_snapshot(window);  // no folder yet: nothing
  EXPECT_FALSE(std::filesystem::exists(dir / "window-state.json"));

  set_window_state_folder(dir.path());
  window.set_fullscreen(true);
  take_window_snapshot(window);  // full screen with no earlier record: nothing
  EXPECT_FALSE(std::filesystem::exists(dir / "window-state.json"));

  window.set_fullscreen(false);
  // The window is no longer full screen here, so being minimised is the one reason left for
  // writing nothing.
  window.set_minimized(true);
  take_window_snapshot(window);
  EXPECT_FALSE(std::filesystem::exists(dir / "window-state.json"));

  window.set_minimized(false);
  take_window_snapshot(window);
  EXPECT_EQ(parse_saved(testing::read_bytes(dir / "window-state.json")), (Saved{120.5, 63.5, 1200, 800, 2}));

  // These pixels would be 2560 x 1440 points. The record must keep the earlier frame and just set
  // the full-screen flag, or the size to go back to after full screen would be lost.
  window.set_physical_frame({0, 0}, {5120, 2880});
  window.set_fullscreen(true);
  take_window_snapshot(window);
  EXPECT_EQ(parse_saved(testing::read_bytes(dir / "window-state.json")),
            (Saved{120.5, 63.5, 1200, 800, 2, false, true}));
}

TEST(WindowStateDebounce, BurstsSaveOnceAndClosingEndsWithoutSaving) {
  // This test runs without the fixture, so it sets the switch itself.
  set_window_remember_enabled(true);
  // The notices are all sent before the saving thread starts, so however slowly this thread runs,
  // none of them comes after a quiet period has passed.
  NoticeChannel channel;
  // Atomic because the callback counts on the saver thread while the test reads here.
  std::atomic<int> saves{0};
  std::promise<void> saved_once;
  channel.send();
  channel.send();
  channel.send();
  std::thread saver([&] {
    window_state_debounce(
        channel,
        [&] {
          // A promise can be fulfilled once; a second set_value would throw on the saver thread,
          // so later saves are just counted.
          if (++saves == 1) saved_once.set_value();
        },
        100ms);
  });
  ASSERT_EQ(saved_once.get_future().wait_for(30s), std::future_status::ready);
  // Closing is what makes the debounce loop return; without it the join would wait forever.
  // Counting after the join also catches a second save made on the way out.
  channel.close();
  saver.join();
  EXPECT_EQ(saves.load(), 1);

  // A notice still waiting for quiet when the channel closes is dropped.
  NoticeChannel closing;
  closing.send();
  closing.close();
  // Runs on the test's own thread, so the call returning at all shows that a closed channel ends
  // the wait. The count stays at 1 from the first part.
  window_state_debounce(closing, [&] { ++saves; }, 100ms);
  EXPECT_EQ(saves.load(), 1);
}

// ---- On the in-process shell ----

std::unique_ptr<FakeApp> program() {
  // Uses the program's own builder and context, so the tests below meet its real commands and its
  // declared "main" window.
  return FakeShell().build_fake(make_app_builder(), app_context().value()).value();
}

// Takes pixels, unlike laptop(), whose layout is in points. Without a work area the monitor
// carries none.
Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale, std::optional<PhysicalRect> work = {}) {
  return Monitor{"m", PhysicalRect{{x, y}, {w, h}}, scale, work};
}

TEST_F(WindowStateTest, RestoreFitsTheSavedFrameIntoTheMonitorsInPoints) {
  testing::write_bytes(dir / "window-state.json", serialize_saved(Saved{-5000, 100, 1000, 700, 1}));
  auto app = program();
  // A 2880 x 1800 pixel screen at scale 2 with a 50-pixel bar: 1440 x 875 points of work area.
  app->set_monitors({monitor(0, 0, 2880, 1800, 2, PhysicalRect{{0, 50}, {2880, 1750}})}, 0);
  auto main = app->create_window(*app->context().window("main")).value();
  auto fake = app->fake_window("main");
  // The window has the same scale as the monitor, so the fitted frame in points doubles: (120, 63)
  // becomes (240, 126) and 1200 x 800 becomes 2400 x 1600 pixels.
  fake->set_scale_factor(2);
  restore_main_window_geometry(*app, *main, dir.path());

  // The position is set before and again after the size. The exact list is compared, so a dropped,
  // added or reordered call fails here.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"set_outer_position", "set_inner_size", "set_outer_position"}));
  // Lost on no monitor: the declared 1200 x 800 centred in the work area, at (120, 62.5 -> 63).
  EXPECT_EQ(fake->outer_position().value(), (PhysicalPosition{240, 126}));
  EXPECT_EQ(fake->inner_size().value(), (PhysicalSize{2400, 1600}));
  // The remembered record is the one read from the file, not the fitted frame. The next snapshot
  // therefore differs from it and is written.
  EXPECT_EQ(last_written_record(), (Saved{-5000, 100, 1000, 700, 1}));
  // Restoring also sets the folder, without which later snapshots would write nothing.
  EXPECT_EQ(window_state_folder(), dir.path());
}

TEST_F(WindowStateTest, RestoreWithRememberingOffLeavesTheWindowAlone) {
  testing::write_bytes(dir / "config.json", R"({"window":{"remember":false}})");
  testing::write_bytes(dir / "window-state.json", serialize_saved(Saved{10, 10, 1000, 700, 1}));
  auto app = program();
  app->set_monitors({monitor(0, 0, 1440, 900, 1)}, 0);
  auto main = app->create_window(*app->context().window("main")).value();
  restore_main_window_geometry(*app, *main, dir.path());
  // No call at all reaches the window, although a valid record lies in the folder.
  EXPECT_TRUE(app->fake_window("main")->calls().empty());
  // The setting from config.json has been carried over into the process-wide switch, so later
  // saves are off too.
  EXPECT_FALSE(window_remember_enabled());
  EXPECT_EQ(last_written_record(), std::nullopt);
}

TEST_F(WindowStateTest, CloseRequestSavesAtOnceAndMovesSaveAfterQuiet) {
  auto app = program();
  auto main = app->create_window(*app->context().window("main")).value();
  // Set by hand because this test skips the restore step that would otherwise do it.
  set_window_state_folder(dir.path());
  ASSERT_TRUE(start_main_window_geometry_saver(*app, main));
  auto fake = app->fake_window("main");
  fake->set_physical_frame({30, 40}, {900, 700});
  // The file is read right after this call with no waiting, so the save has to happen inside the
  // event handler and not after a quiet period.
  fake->fire(WindowEventKind::CloseRequested);
  EXPECT_EQ(parse_saved(testing::read_bytes(dir / "window-state.json")), (Saved{30, 40, 900, 700, 1}));

  fake->set_physical_frame({50, 60}, {900, 700});
  // Both events report the same new frame; neither needs to save at once.
  fake->fire(WindowEventKind::Moved);
  fake->fire(WindowEventKind::Resized);
  // The save after the quiet period, however slowly the machine runs.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Until the quiet period has passed the file still holds the frame from the close request, so
  // the loop polls for the new one. The comparison after it reports the failure if the deadline
  // runs out.
  while (parse_saved(testing::read_bytes(dir / "window-state.json")) != Saved{50, 60, 900, 700, 1} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(parse_saved(testing::read_bytes(dir / "window-state.json")), (Saved{50, 60, 900, 700, 1}));
}

// An answer that takes longer than 60 seconds is reported as a failure. The future is taken by
// value because get() can be called on it just once.
InvokeAnswer window_state_answer_of(std::future<InvokeAnswer> future) {
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

TEST_F(WindowStateTest, SetAndGetCommandsSwitchTheMemory) {
  auto app = program();
  // The commands find config.json and the window record through this state; the removal test below
  // sets no window state folder and still has its file looked for here.
  app->state().manage(std::make_shared<AppState>(dir.path(), dir / "cache"));
  auto main = app->create_window(*app->context().window("main")).value();
  set_window_state_folder(dir.path());
  app->fake_window("main")->set_physical_frame({5, 6}, {700, 500});
  // "window" holds a text instead of an object. Switching must replace it with an object and leave
  // the neighbouring keys as they are.
  testing::write_bytes(dir / "config.json", R"({"lastVault":"/v","window":"x","sync":{"url":"u"}})");
  // Not a readable record, but switching off removes the file whatever it contains.
  testing::write_bytes(dir / "window-state.json", "{}");

  // The answer is the setting now in force, not a success flag.
  EXPECT_EQ(window_state_answer_of(app->invoke("window_state_set", Json{{"on", false}})).value(), false);
  EXPECT_FALSE(std::filesystem::exists(dir / "window-state.json"));
  auto config = parse_json_text(testing::read_bytes(dir / "config.json")).value();
  EXPECT_EQ(config, (Json{{"lastVault", "/v"}, {"window", {{"remember", false}}}, {"sync", {{"url", "u"}}}}));
  EXPECT_EQ(window_state_answer_of(app->invoke("window_state_get")).value(), false);
  EXPECT_FALSE(window_remember_enabled());
  // Turning it off again with no file left is fine.
  EXPECT_EQ(window_state_answer_of(app->invoke("window_state_set", Json{{"on", false}})).value(), false);

  // On: the current frame is written at once.
  EXPECT_EQ(window_state_answer_of(app->invoke("window_state_set", Json{{"on", true}})).value(), true);
  // The test fires no window event, so this record can come only from the command itself. At scale
  // 1 pixels and points are equal.
  EXPECT_EQ(parse_saved(testing::read_bytes(dir / "window-state.json")), (Saved{5, 6, 700, 500, 1}));
  EXPECT_EQ(window_state_answer_of(app->invoke("window_state_get")).value(), true);

  // A broken settings file reads as remembering on and is replaced by the writer.
  testing::write_bytes(dir / "config.json", "{broken");
  EXPECT_EQ(window_state_answer_of(app->invoke("window_state_get")).value(), true);
  EXPECT_EQ(window_state_answer_of(app->invoke("window_state_set", Json{{"on", true}})).value(), true);
  EXPECT_EQ(parse_json_text(testing::read_bytes(dir / "config.json")).value(), (Json{{"window", {{"remember", true}}}}));
}

// The folder in the file's place has another folder inside because std::filesystem::remove deletes
// an empty folder without complaint; a non-empty one makes it fail.
TEST_F(WindowStateTest, RemovalFailureIsAnsweredWithTheSettingAlreadyWritten) {
  auto app = program();
  app->state().manage(std::make_shared<AppState>(dir.path(), dir / "cache"));
  // A folder in the place of the file cannot be removed as a file.
  std::filesystem::create_directories(dir / "window-state.json" / "inner");
  auto answer = window_state_answer_of(app->invoke("window_state_set", Json{{"on", false}}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("removing " + (dir / "window-state.json").string() + ": ")) << answer.error();
  // The switch and the settings file both say off in spite of the error, so the setting is stored
  // before the removal is tried and still holds at the next start.
  EXPECT_FALSE(window_remember_enabled());
  EXPECT_FALSE(window_remember_setting(dir.path()));
}

TEST_F(WindowStateTest, QuittingSavesTheLastGeometryOnlyWhenRemembering) {
  for (bool remember : {true, false}) {
    SCOPED_TRACE(remember);
    // The fixture resets once per test, not per round, so the file and the last record are cleared
    // by hand. Otherwise the file of the first round would still be there in the second, which
    // expects none. Removing a missing file is not an error.
    std::filesystem::remove(dir / "window-state.json");
    set_last_written_record(std::nullopt);
    auto app = program();
    auto main = app->create_window(*app->context().window("main")).value();
    set_window_state_folder(dir.path());
    set_window_remember_enabled(remember);
    app->fake_window("main")->set_physical_frame({70, 80}, {1000, 640});
    // The event is handed straight to the program's handler, with no event loop running. The
    // window sent no events before it, so a file can come only from this step.
    on_run_event(*app, RunEvent{RunEvent::Kind::ExitRequested});
    EXPECT_EQ(std::filesystem::exists(dir / "window-state.json"), remember);
  }
}

}  // namespace
}  // namespace orvik
