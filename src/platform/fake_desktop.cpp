/*
 * Plays a desktop from scripted values and records the keys and activations asked of it. One mutex
 * guards all the changeable state, so a test may script while other threads poll. The set_ methods
 * only store what later calls answer; the clipboard and its counter change together, through
 * take_clipboard, clipboard_restore or a scripted copy in send_keys.
 */
#include "platform/fake_desktop.hpp"

namespace orvik {
namespace {

// The pointer leads into `snapshot` and holds only while that is unchanged. Of duplicate targets
// the first wins.
const std::string* target_bytes(const ClipboardSnapshot& snapshot, std::string_view target) {
  for (const auto& [name, bytes] : snapshot.targets) {
    if (name == target) return &bytes;
  }
  return nullptr;
}

std::optional<std::string> optional_bytes(const ClipboardSnapshot& snapshot, std::string_view target) {
  if (const std::string* bytes = target_bytes(snapshot, target)) return *bytes;
  return std::nullopt;
}

}  // namespace

void FakeDesktop::set_front(std::optional<FrontWindow> front) {
  std::lock_guard lock(mutex_);
  front_ = std::move(front);
}

void FakeDesktop::hold_modifiers(int polls) {
  std::lock_guard lock(mutex_);
  // Replaces what was left of an earlier count. With 2, modifiers_down answers true, true, then
  // false.
  modifier_polls_ = polls;
}

void FakeDesktop::set_copy(std::optional<ClipboardSnapshot> copy) {
  std::lock_guard lock(mutex_);
  copy_ = std::move(copy);
}

void FakeDesktop::set_address_copy(std::optional<ClipboardSnapshot> copy) {
  std::lock_guard lock(mutex_);
  address_copy_ = std::move(copy);
}

void FakeDesktop::take_clipboard(ClipboardSnapshot offered) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(offered);
  ++changes_;
}

void FakeDesktop::set_primary(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  primary_ = std::move(text);
}

std::vector<int64_t> FakeDesktop::activated() const {
  std::lock_guard lock(mutex_);
  return activated_;
}

std::vector<std::string> FakeDesktop::keys_sent() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

ClipboardSnapshot FakeDesktop::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::optional<FrontWindow> FakeDesktop::frontmost() {
  std::lock_guard lock(mutex_);
  return front_;
}

bool FakeDesktop::activate(int64_t pid) {
  std::lock_guard lock(mutex_);
  activated_.push_back(pid);
  // The attempt is recorded even when it fails. A front window without a pid matches no number,
  // and the front window is never changed here.
  return front_ && front_->pid == pid;
}

bool FakeDesktop::modifiers_down() {
  std::lock_guard lock(mutex_);
  if (modifier_polls_ <= 0) return false;
  --modifier_polls_;
  return true;
}

bool FakeDesktop::send_keys(std::string_view sequence) {
  std::lock_guard lock(mutex_);
  if (kind_ != SessionKind::X11) return false;
  // Must be read before this sequence is recorded, or the last key would be the present one. After
  // "ctrl+l", "ctrl+c" takes address_copy_; a second "ctrl+c" follows "ctrl+c" and takes copy_.
  const bool in_address_bar = !keys_.empty() && keys_.back() == "ctrl+l";
  keys_.emplace_back(sequence);
  const std::optional<ClipboardSnapshot>& copy = in_address_bar ? address_copy_ : copy_;
  // Without a scripted copy the keys still count as sent, but clipboard and counter stay put, as
  // when nothing is selected.
  if (sequence == "ctrl+c" && copy) {
    clipboard_ = *copy;
    ++changes_;
  }
  return true;
}

ClipboardSnapshot FakeDesktop::clipboard_snapshot() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

uint64_t FakeDesktop::clipboard_changes() {
  std::lock_guard lock(mutex_);
  return changes_;
}

ClipboardContent FakeDesktop::clipboard_read() {
  std::lock_guard lock(mutex_);
  ClipboardContent content;
  content.html = optional_bytes(clipboard_, "text/html");
  content.text = optional_bytes(clipboard_, "UTF8_STRING");
  // Used only when UTF8_STRING is absent; an empty UTF8_STRING counts as offered.
  if (!content.text) content.text = optional_bytes(clipboard_, "text/plain;charset=utf-8");
  content.source_url = optional_bytes(clipboard_, "chromium/x-source-url");
  return content;
}

void FakeDesktop::clipboard_restore(const ClipboardSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  // Taking the clipboard back is a change of owner like any other.
  clipboard_ = snapshot;
  ++changes_;
}

std::optional<std::string> FakeDesktop::primary_text() {
  std::lock_guard lock(mutex_);
  return primary_;
}

}  // namespace orvik
