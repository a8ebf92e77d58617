// The X11 desktop of the GTK shell against another program on the display (orvik-x11-peer) and
// xdotool: the window in front, activation, modifiers, keys, the clipboard copied, read and put
// back, and the shell's global shortcuts. The toolkit runs on a thread of its own, as the main
// loop of the program, and the tests call in from theirs, as a capture does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/shortcut.hpp"
#include "support/line_process.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::LineProcess;
using testing::TempDir;

// Generous bounds for a loaded machine; every wait ends as soon as its condition holds.
constexpr auto kBound = 20s;

template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Presses of the shell's global shortcuts, as the shortcut handler receives them.
struct Presses {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Shortcut> seen;

  bool wait_for(const Shortcut& wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBound, [&] {
      for (const auto& s : seen) {
        if (s == wanted) return true;
      }
      return false;
    });
  }
};

// The toolkit's thread with a shell application on it; one for the whole run.
class Toolkit {
 public:
  static Toolkit& get() {
    static auto* toolkit = new Toolkit;
    return *toolkit;
  }
  bool ready() const { return ready_; }
  gtk::GtkApp& app() { return *app_; }
  Presses& presses() { return presses_; }
  DesktopSession& desktop() { return *desktop_; }

 private:
  Toolkit() {
    if (!std::getenv("DISPLAY")) return;
    std::promise<bool> started;
    auto done = started.get_future();
    thread_ = std::thread([this, &started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      AppBuilder builder;
      Plugin shortcuts;
      shortcuts.name = std::string(kGlobalShortcutPlugin);
      shortcuts.on_shortcut = [this](AppHandle&, const Shortcut& shortcut, ShortcutState state) {
        if (state != ShortcutState::Pressed) return;
        std::lock_guard lock(presses_.mutex);
        presses_.seen.push_back(shortcut);
        presses_.changed.notify_all();
      };
      builder.plugins.push_back(shortcuts);
      AppContext context;
      context.product_name = "ORVIK Archive desktop tests";
      context.identifier = "biz.orvik.archive.desktoptests";
      // The shell takes this thread as its main thread.
      app_ = std::make_unique<gtk::GtkApp>(std::move(builder), std::move(context), 0, nullptr);
      started.set_value(true);
      gtk_main();
    });
    thread_.detach();
    ready_ = done.get();
    desktop_ = make_gtk_desktop();
  }

  bool ready_ = false;
  std::thread thread_;
  std::unique_ptr<gtk::GtkApp> app_;
  Presses presses_;
  std::shared_ptr<DesktopSession> desktop_;
};

struct Peer {
  std::unique_ptr<LineProcess> process;
  std::vector<std::string> lines;

  // The next line the peer prints, or nothing within the bound.
  std::optional<std::string> line() {
    auto next = process->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
    if (next) lines.push_back(*next);
    return next;
  }
  // Reads lines until `wanted` came; false when it never did.
  bool until(const std::string& wanted) {
    while (auto next = line()) {
      if (*next == wanted) return true;
    }
    return false;
  }
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
        FAIL() << "no DISPLAY: the desktop tests need an X display";
      }
      GTEST_SKIP() << "no DISPLAY";
    }
    ASSERT_TRUE(Toolkit::get().ready()) << "the toolkit did not start on " << std::getenv("DISPLAY");
  }

  DesktopSession& desktop() { return Toolkit::get().desktop(); }

  // Starts a peer window and waits until it is shown and focused.
  Peer start_peer(std::vector<std::string> args) {
    args.insert(args.begin(), ORVIK_X11_PEER_EXE);
    auto started = LineProcess::start(args, {}, dir_ / ("peer-" + std::to_string(peers_++) + ".err"));
    Peer peer;
    if (!started) {
      ADD_FAILURE() << started.error();
      return peer;
    }
    peer.process = std::move(*started);
    EXPECT_TRUE(peer.until("ready")) << "the peer never showed its window";
    return peer;
  }

  // Another program's view of the clipboard's text.
  std::string clipboard_text_seen_by_others() {
    ChildOptions options;
    options.limit = std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
    auto ran = run_child_with_timeout({ORVIK_X11_PEER_EXE, "--print-clipboard"}, options);
    if (!ran || ran->exit_code != 0) return "<no text>";
    return ran->out;
  }

  TempDir dir_;
  int peers_ = 0;
};

TEST_F(Desktop, PeerInFrontIsNamedByItsClassPidAndTitle) {
  EXPECT_EQ(desktop().session(), SessionKind::X11);
  Peer peer = start_peer({"--title", "Записки — peer", "--class", "OrvikPeer"});
  ASSERT_TRUE(peer.process);
  FrontWindow expected{"OrvikPeer", "OrvikPeer", static_cast<int64_t>(peer.process->pid()), "Записки — peer"};
  ASSERT_TRUE(eventually([&] { return desktop().frontmost() == expected; }))
      << "front: " << (desktop().frontmost() ? desktop().frontmost()->title : "(none)");

  // The display as the test saw it, kept with the test's artefacts.
  std::filesystem::create_directories(ORVIK_TEST_ARTIFACTS_DIR);
  auto shot = run_child_with_timeout(
      {"import", "-window", "root", std::string(ORVIK_TEST_ARTIFACTS_DIR) + "/desktop-peer-in-front.png"});
  EXPECT_TRUE(shot && shot->exit_code == 0) << (shot ? shot->err : shot.error());
}

TEST_F(Desktop, ActivationBringsTheProcessWindowToTheFront) {
  Peer first = start_peer({"--title", "first", "--class", "First"});
  Peer second = start_peer({"--title", "second", "--class", "Second"});
  ASSERT_TRUE(first.process && second.process);
  ASSERT_TRUE(eventually([&] {
    auto front = desktop().frontmost();
    return front && front->title == "second";
  }));
  EXPECT_TRUE(desktop().activate(first.process->pid()));
  EXPECT_TRUE(eventually([&] {
    auto front = desktop().frontmost();
    return front && front->pid == static_cast<int64_t>(first.process->pid());
  }));
  EXPECT_FALSE(desktop().activate(999999999));
}

TEST_F(Desktop, ModifiersHeldOnTheKeyboard) {
  auto xdotool = [](const char* action) {
    auto ran = run_child_with_timeout({"xdotool", action, "shift"});
    return ran && ran->exit_code == 0;
  };
  ASSERT_TRUE(eventually([&] { return !desktop().modifiers_down(); }));
  ASSERT_TRUE(xdotool("keydown"));
  EXPECT_TRUE(eventually([&] { return desktop().modifiers_down(); }));
  ASSERT_TRUE(xdotool("keyup"));
  EXPECT_TRUE(eventually([&] { return !desktop().modifiers_down(); }));
}

TEST_F(Desktop, CopyOfTheSelectionIsReadAndTheClipboardPutBack) {
  const std::string html = "<p>Привет, <b>мир</b></p>";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    ClipboardContent read;
  };
  const Case cases[] = {
      {"a browser's copy",
       {"--html", html, "--text", "Привет, мир", "--url", "https://example.test/page?a=1\nignored"},
       {html, "Привет, мир", "https://example.test/page?a=1"}},
      {"UTF-16 HTML with its mark and Firefox's address",
       {"--html", html, "--utf16-html", "--text", "plain", "--moz-url", "https://ex.test/é\nTitle"},
       {html, "plain", "https://ex.test/é"}},
      {"text alone", {"--text", "just text"}, {std::nullopt, "just text", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--title", "editor", "--own", "before"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Peer peer = start_peer(args);
    ASSERT_TRUE(peer.process);

    ClipboardSnapshot before = desktop().clipboard_snapshot();
    ASSERT_FALSE(before.targets.empty());
    for (const auto& [target, bytes] : before.targets) {
      EXPECT_NE(target, "TARGETS");
      if (target == "UTF8_STRING") {
        EXPECT_EQ(bytes, "before");
      }
    }
    uint64_t changes = desktop().clipboard_changes();

    ASSERT_TRUE(desktop().send_keys("ctrl+c"));
    ASSERT_TRUE(peer.until("copied"));
    EXPECT_NE(std::find(peer.lines.begin(), peer.lines.end(), "key c 4"), peer.lines.end());
    ASSERT_TRUE(eventually([&] { return desktop().clipboard_changes() > changes; }));
    EXPECT_EQ(desktop().clipboard_read(), c.read);

    desktop().clipboard_restore(before);
    EXPECT_TRUE(peer.until("lost CLIPBOARD"));
    EXPECT_EQ(clipboard_text_seen_by_others(), "before");
  }
}

TEST_F(Desktop, NothingSelectedLeavesTheClipboardAlone) {
  Peer peer = start_peer({"--title", "empty editor", "--own", "kept"});
  ASSERT_TRUE(peer.process);
  // The peer's taking of the clipboard reaches the count as an event of its own: a snapshot, a
  // round trip to the owner through the display, has it counted before the count is read.
  ASSERT_FALSE(desktop().clipboard_snapshot().targets.empty());
  uint64_t changes = desktop().clipboard_changes();
  ASSERT_TRUE(desktop().send_keys("ctrl+c"));
  // The peer reports the key after any copy it makes; a snapshot afterwards is a round trip
  // through the display that delivers any change of owner before it answers.
  ASSERT_TRUE(peer.until("key c 4"));
  EXPECT_EQ(desktop().clipboard_snapshot().targets.empty(), false);
  EXPECT_EQ(desktop().clipboard_changes(), changes);
  EXPECT_EQ(clipboard_text_seen_by_others(), "kept");
}

TEST_F(Desktop, LargeClipboardSurvivesSnapshotAndRestore) {
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " of a large copy\n";
  big.resize(1u << 20);
  testing::write_bytes(dir_ / "big.txt", big);
  Peer peer = start_peer({"--own-file", (dir_ / "big.txt").string()});
  ASSERT_TRUE(peer.process);
  ClipboardSnapshot snapshot = desktop().clipboard_snapshot();
  bool found = false;
  for (const auto& [target, bytes] : snapshot.targets) {
    if (target == "UTF8_STRING") {
      found = true;
      EXPECT_EQ(bytes.size(), big.size());
    }
  }
  EXPECT_TRUE(found);
  desktop().clipboard_restore(snapshot);
  ASSERT_TRUE(peer.until("lost CLIPBOARD"));
  std::string seen = clipboard_text_seen_by_others();
  EXPECT_EQ(seen.size(), big.size());
  EXPECT_TRUE(seen == big);

  // An empty snapshot leaves no owner.
  desktop().clipboard_restore(ClipboardSnapshot{});
  EXPECT_EQ(clipboard_text_seen_by_others(), "<no text>");
}

TEST_F(Desktop, PrimarySelectionText) {
  Peer peer = start_peer({"--select", "chosen words"});
  ASSERT_TRUE(peer.process);
  EXPECT_EQ(desktop().primary_text(), "chosen words");
}

TEST_F(Desktop, GlobalShortcutsReachTheHandler) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;  // xdotool key arguments, pressed in order
  };
  const Case cases[] = {
      {"Cmd+Shift+6", {"super+shift+6"}},
      {"Ctrl+Cmd+C", {"ctrl+super+c"}},
  };
  auto xdotool_key = [](const std::string& keys) {
    auto ran = run_child_with_timeout({"xdotool", "key", keys});
    return ran && ran->exit_code == 0;
  };
  for (const auto& c : cases) {
    auto shortcut = parse_shortcut(c.text);
    ASSERT_TRUE(shortcut) << c.text;
    ASSERT_TRUE(Toolkit::get().app().register_global_shortcut(*shortcut)) << c.text;
  }
  // Each lock key is switched on for its round and off again after it.
  for (std::string lock_key : {"", "Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock_key.empty() ? "no lock key" : lock_key + " on");
    if (!lock_key.empty()) {
      ASSERT_TRUE(xdotool_key(lock_key));
    }
    for (const auto& c : cases) {
      {
        std::lock_guard lock(Toolkit::get().presses().mutex);
        Toolkit::get().presses().seen.clear();
      }
      for (const auto& keys : c.keys) ASSERT_TRUE(xdotool_key(keys));
      EXPECT_TRUE(Toolkit::get().presses().wait_for(*parse_shortcut(c.text))) << c.text;
    }
    if (!lock_key.empty()) {
      ASSERT_TRUE(xdotool_key(lock_key));
    }
  }
  for (const auto& c : cases) EXPECT_TRUE(Toolkit::get().app().unregister_global_shortcut(*parse_shortcut(c.text)));
}

}  // namespace
}  // namespace orvik
