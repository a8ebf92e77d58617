// The desktop the program runs on, as capture sees it: which kind of session this is, the window
// in front and its program, bringing a program to the front, the keyboard (modifiers held, keys
// sent to the window in front) and the clipboard (a copy of everything it offers, its change
// counter, what a copy put there, putting the copy back).
//
// The desktop program hands the X11 implementation of the GTK shell (`use_desktop_session`); the
// command runner and the tests get the "no desktop" one, or hand a scripted fake
// (platform/fake_desktop.hpp). Every call is thread-safe and may block while the display answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik {

enum class SessionKind { X11, Wayland, None };

// "x11", "wayland" or "none".
std::string_view session_kind_name(SessionKind kind);

// The program of the window in front. On X11 the name and the bundle id are both the class of the
// window (`WM_CLASS`); the pid is nothing when the window does not say (`_NET_WM_PID` unset).
struct FrontWindow {
  std::string name;
  std::string bundle_id;
  std::optional<int64_t> pid;
  std::string title;

  bool operator==(const FrontWindow&) const = default;
};

// Everything the clipboard offered at one moment: each target with its bytes, in the order the
// owner listed them. An empty snapshot is an empty clipboard.
struct ClipboardSnapshot {
  std::vector<std::pair<std::string, std::string>> targets;

  bool operator==(const ClipboardSnapshot&) const = default;
};

// What a copy left on the clipboard: the HTML (decoded to UTF-8), the plain text, and the address
// of the page a browser copied it from; each nothing when not offered.
struct ClipboardContent {
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<std::string> source_url;

  bool operator==(const ClipboardContent&) const = default;
};

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;

  virtual SessionKind session() const = 0;
  // The window in front, or nothing when there is none (or no display).
  virtual std::optional<FrontWindow> frontmost() = 0;
  // Brings the top-level window of the process `pid` to the front; false when none was found.
  virtual bool activate(int64_t pid) = 0;
  // Whether any of Shift, Control, Alt or Super is held down now.
  virtual bool modifiers_down() = 0;
  // Presses and releases the keys of `sequence` ("ctrl+c": modifiers then the key, released in the
  // reverse order) as if typed; each key event is followed by a pause of 15 ms. False when the
  // keys could not be sent.
  virtual bool send_keys(std::string_view sequence) = 0;

  virtual ClipboardSnapshot clipboard_snapshot() = 0;
  // A counter that moves each time another owner takes the clipboard.
  virtual uint64_t clipboard_changes() = 0;
  virtual ClipboardContent clipboard_read() = 0;
  // Makes this program the owner of the clipboard serving the snapshot's bytes; an empty snapshot
  // clears the clipboard.
  virtual void clipboard_restore(const ClipboardSnapshot& snapshot) = 0;
  // The text of the primary selection (what is selected now), or nothing.
  virtual std::optional<std::string> primary_text() = 0;
};

// A session without a desktop: session none, nothing in front, nothing to send or copy.
class NoDesktop final : public DesktopSession {
 public:
  SessionKind session() const override { return SessionKind::None; }
  std::optional<FrontWindow> frontmost() override { return std::nullopt; }
  bool activate(int64_t) override { return false; }
  bool modifiers_down() override { return false; }
  bool send_keys(std::string_view) override { return false; }
  ClipboardSnapshot clipboard_snapshot() override { return {}; }
  uint64_t clipboard_changes() override { return 0; }
  ClipboardContent clipboard_read() override { return {}; }
  void clipboard_restore(const ClipboardSnapshot&) override {}
  std::optional<std::string> primary_text() override { return std::nullopt; }
};

// The process's desktop: the one handed last, else a shared NoDesktop.
std::shared_ptr<DesktopSession> desktop_session();
// Hands the process its desktop (the desktop program at start, a test with its fake); nullptr
// goes back to the "no desktop" one.
void use_desktop_session(std::shared_ptr<DesktopSession> session);

}  // namespace orvik
