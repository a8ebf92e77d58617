/*
 * Keeps one process-wide session slot and lends it out by running callbacks under its mutex. The
 * access functions pass the slot through live_session, which tests for lapse and vault and then
 * renews or empties it, so time is judged only when somebody asks. An access then looks up the
 * notebook, refreshes it from disk and runs the operation, all in one lock hold. Decrypted strings
 * are overwritten before they are replaced or dropped.
 */
#include "secure/session.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "secure/refresh.hpp"
#include "vault/memory_blobs.hpp"

namespace orvik {
namespace {

std::atomic<const Clock*> g_clock{nullptr};

struct SecureSlot {
  std::mutex mutex;
  std::optional<SecureSession> session;
};

SecureSlot& secure_slot() {
  // Allocated once and never deleted, so the mutex stays usable for code that still runs during
  // static destruction.
  static auto* slot = new SecureSlot;
  return *slot;
}

// Takes a session that lapsed or belongs to another vault out of the slot and closes it; renews a
// live one. Answers the live session or nullptr. The slot's mutex is held.
SecureSession* live_session(std::optional<SecureSession>& slot, const Path& vault) {
  if (!slot) return nullptr;
  const int64_t now = unlock_clock().now_ms();
  if (secure_session_expired(*slot, now) || !same_vault_folder(slot->vault, vault)) {
    SecureSession stale = std::move(*slot);
    // The slot is emptied on this path, so a nullptr answer always means an empty slot;
    // ensure_secure_session builds on that.
    slot.reset();
    close_secure_session(std::move(stale));
    return nullptr;
  }
  slot->last_touch = now;
  return &*slot;
}

}  // namespace

void set_unlock_clock(const Clock* clock) { g_clock.store(clock); }

const Clock& unlock_clock() {
  // Loaded once into a local, so a concurrent reset to nullptr cannot slip in between the test and
  // the dereference.
  const Clock* clock = g_clock.load();
  return clock ? *clock : UptimeClock::instance();
}

bool same_vault_folder(const Path& a, const Path& b) { return a.compare(b) == 0; }

std::optional<FileStamp> secure_file_stamp(const Path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                   static_cast<uint64_t>(st.st_size)};
}

OpenedNotebook::~OpenedNotebook() {
  for (auto& [id, note] : notes) wipe_json_strings(note);
  for (auto& tag : tags) wipe_json_strings(tag);
  // The key's SecureBytes wipes itself.
}

void OpenedNotebook::put_note(std::string_view id, Json note) {
  auto it = notes.find(id);
  if (it == notes.end()) {
    notes.emplace(std::string(id), std::move(note));
    return;
  }
  // Wiping has to come before the assignment, which would otherwise release the old strings with
  // their text still in memory.
  wipe_json_strings(it->second);
  it->second = std::move(note);
}

void OpenedNotebook::drop_note(std::string_view id) {
  auto it = notes.find(id);
  if (it == notes.end()) return;
  wipe_json_strings(it->second);
  notes.erase(it);
}

void OpenedNotebook::set_tags(std::vector<Json> list) {
  for (auto& tag : tags) wipe_json_strings(tag);
  tags = std::move(list);
}

void with_secure_session(const std::function<void(std::optional<SecureSession>&)>& fn) {
  auto& slot = secure_slot();
  std::lock_guard lock(slot.mutex);
  fn(slot.session);
}

bool secure_session_expired(const SecureSession& session, int64_t now) {
  // With a last touch at 1000, a reading of 330999 is still live and 331000 has lapsed.
  return !(now < session.last_touch || now - session.last_touch < kUnlockSessionMs);
}

void close_secure_session(SecureSession session) {
  // The ids are copied out first because clearing the map destroys them, and the owner map needs
  // them afterwards.
  std::vector<std::string> ids;
  for (const auto& [id, notebook] : session.notebooks) ids.push_back(id);
  // Dropping the notebooks wipes their keys, notes and tags.
  session.notebooks.clear();
  forget_memory_blobs(withdraw_blob_owners(ids));
}

OpenedNotebook* unlocked_secure_notebook(std::optional<SecureSession>& session, std::string_view notebook_id) {
  if (!session) return nullptr;
  auto it = session->notebooks.find(notebook_id);
  return it == session->notebooks.end() ? nullptr : &it->second;
}

void with_live_secure_session(const Path& vault, const std::function<void(SecureSession*)>& fn) {
  with_secure_session([&](std::optional<SecureSession>& slot) { fn(live_session(slot, vault)); });
}

SecureSession& ensure_secure_session(std::optional<SecureSession>& slot, const Path& vault) {
  if (SecureSession* live = live_session(slot, vault)) return *live;
  slot.emplace();
  slot->vault = vault;
  slot->last_touch = unlock_clock().now_ms();
  return *slot;
}

std::string secure_locked_text(std::string_view notebook_id) { return "SECURE_LOCKED:" + std::string(notebook_id); }

bool access_secure_notebook(const Path& vault, std::string_view notebook_id,
                            const std::function<void(OpenedNotebook&)>& fn) {
  bool open = false;
  // The callback runs with the mutex held. The mutex is not recursive, so fn must not call back
  // into a function that takes the session, nor keep the notebook reference after it returns.
  with_secure_session([&](std::optional<SecureSession>& slot) {
    if (!live_session(slot, vault)) return;
    OpenedNotebook* notebook = unlocked_secure_notebook(slot, notebook_id);
    if (!notebook) return;
    open = true;
    open_secure_notebook(vault, notebook_id, *notebook);
    fn(*notebook);
  });
  return open;
}

}  // namespace orvik
