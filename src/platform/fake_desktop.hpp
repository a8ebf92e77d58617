// A desktop for tests: its session, the window in front and the clipboard are what the test sets;
// it records what the code under test asked of it. A copy ("ctrl+c") takes the scripted copy onto
// the clipboard when the test gave one, as the program in front would.
#pragma once

#include <mutex>

#include "platform/desktop_session.hpp"

namespace orvik {

class FakeDesktop final : public DesktopSession {
 public:
  explicit FakeDesktop(SessionKind kind = SessionKind::X11) : kind_(kind) {}
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // ---- Scripting ----
  void set_front(std::optional<FrontWindow> front);
  // The next `polls` answers of modifiers_down() are true, later ones false.
  void hold_modifiers(int polls);
  // What the program in front puts on the clipboard when it receives "ctrl+c"; nothing: it copies
  // nothing (no selection).
  void set_copy(std::optional<ClipboardSnapshot> copy);
  // What "ctrl+c" copies right after "ctrl+l" (a browser's address bar in focus); nothing: the
  // window has no address bar.
  void set_address_copy(std::optional<ClipboardSnapshot> copy);
  // Another program takes the clipboard with these targets.
  void take_clipboard(ClipboardSnapshot offered);
  void set_primary(std::optional<std::string> text);

  // ---- Recorded ----
  std::vector<int64_t> activated() const;
  std::vector<std::string> keys_sent() const;
  ClipboardSnapshot clipboard() const;

  // ---- DesktopSession ----
  SessionKind session() const override { return kind_; }
  std::optional<FrontWindow> frontmost() override;
  bool activate(int64_t pid) override;
  bool modifiers_down() override;
  bool send_keys(std::string_view sequence) override;
  ClipboardSnapshot clipboard_snapshot() override;
  uint64_t clipboard_changes() override;
  ClipboardContent clipboard_read() override;
  void clipboard_restore(const ClipboardSnapshot& snapshot) override;
  std::optional<std::string> primary_text() override;

 private:
  const SessionKind kind_;
  mutable std::mutex mutex_;
  std::optional<FrontWindow> front_;
  int modifier_polls_ = 0;
  std::optional<ClipboardSnapshot> copy_;
  std::optional<ClipboardSnapshot> address_copy_;
  ClipboardSnapshot clipboard_;
  uint64_t changes_ = 0;
  std::optional<std::string> primary_;
  std::vector<int64_t> activated_;
  std::vector<std::string> keys_;
};

}  // namespace orvik
