/*
 * Keeps the opened keys of one vault in a single process-wide slot behind a mutex. Storing goes
 * through ensure_unlock_session, which renews a valid session or starts an empty one; lookups go
 * through valid_session, which starts none. A lookup that meets a lapsed session or another
 * vault's takes it out under the mutex, and finish_drop wipes it and clears the memory blobs once
 * the mutex is free. Keys are cloned on the way in and out, so the session owns its own buffers.
 * The commands at the end also act on the encrypted-notebook session.
 */
#include "notelock/unlock_session.hpp"

#include "crypto/note_key.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/lock_entries.hpp"
#include "vault/memory_blobs.hpp"
#include "notelock/universal_key.hpp"

namespace orvik {
namespace {

// There is room for one session, so storing a key for a second vault drops the first vault's keys.
struct NoteLockSlot {
  std::mutex mutex;
  std::optional<NoteLockSession> session;
};

NoteLockSlot& note_lock_slot() {
  // Allocated once and not deleted, so the slot and its mutex remain usable while other static
  // objects are destroyed at exit.
  static auto* slot = new NoteLockSlot;
  return *slot;
}

// The limit itself counts as lapsed: with a lifetime of 330 seconds, a session touched at 1,000 ms
// is fresh at 330,999 and lapsed at 331,000. A reading earlier than the last touch counts as
// fresh.
bool fresh(int64_t last_touch, int64_t now) { return now < last_touch || now - last_touch < kUnlockSessionMs; }

bool valid_for(const NoteLockSession& session, const Path& vault, int64_t now) {
  return same_vault_folder(session.vault, vault) && fresh(session.last_touch, now);
}

// Under the slot's mutex: the session when it is valid for `vault` (renewed); otherwise the stale
// or foreign session is moved into `dropped`, for the caller to release after the mutex, and the
// answer is nullptr.
NoteLockSession* valid_session(NoteLockSlot& slot, const Path& vault, std::optional<NoteLockSession>& dropped) {
  if (!slot.session) return nullptr;
  const int64_t now = unlock_clock().now_ms();
  if (valid_for(*slot.session, vault, now)) {
    slot.session->last_touch = now;
    return &*slot.session;
  }
  dropped = std::move(slot.session);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset the
  // slot would still seem to hold a session.
  slot.session.reset();
  return nullptr;
}

// Wipes a session taken out of the slot and, when there was one, empties the memory-blob map; run
// after the note-lock mutex is released.
void finish_drop(std::optional<NoteLockSession>& dropped) {
  if (!dropped) return;
  dropped.reset();
  clear_memory_blobs();
}

// Works on a session the caller has already locked. Calling session_universal_public_key there
// instead would lock the same mutex twice.
bool holds_public_key(const NoteLockSession& session, const std::string& public_key) {
  if (session.universal_secret && crypto::x25519_public_key(*session.universal_secret) == public_key) return true;
  for (const auto& key : session.earlier_universal_secrets) {
    if (crypto::x25519_public_key(key) == public_key) return true;
  }
  return false;
}

using KeyMap = std::map<std::string, SecureBytes, std::less<>>;

// A copy of the key stored under `name` in one of the session's key maps, when the session is valid
// for `vault` (renewing it); a session that is not valid is dropped and the memory-blob map cleared.
std::optional<SecureBytes> cached_key(const Path& vault, KeyMap NoteLockSession::*map, std::string_view name) {
  // Declared outside the inner block so that it outlives the lock; finish_drop needs it when the
  // mutex is free.
  std::optional<NoteLockSession> dropped;
  std::optional<SecureBytes> found;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    if (auto* session = valid_session(slot, vault, dropped)) {
      auto it = (session->*map).find(name);
      // Cloned under the mutex, since another thread may replace or wipe the stored key as soon as
      // it is released.
      if (it != (session->*map).end()) found = it->second.clone();
    }
  }
  finish_drop(dropped);
  return found;
}

}  // namespace

UnlockSessionHandle ensure_unlock_session(const Path& vault) {
  auto& slot = note_lock_slot();
  // A unique_lock can be moved into the handle, which keeps the mutex held until the handle is
  // destroyed. Until then, calling another function here that locks the slot would deadlock the
  // same thread.
  std::unique_lock lock(slot.mutex);
  const int64_t now = unlock_clock().now_ms();
  if (slot.session && valid_for(*slot.session, vault, now)) {
    slot.session->last_touch = now;
  } else {
    // Assigning over the old record drops (wipes) it.
    slot.session.emplace();
    slot.session->vault = vault;
    slot.session->last_touch = now;
  }
  return UnlockSessionHandle(std::move(lock), *slot.session);
}

void cache_note_key(const Path& vault, std::string_view note_id, const SecureBytes& key) {
  auto session = ensure_unlock_session(vault);
  session->note_keys.insert_or_assign(std::string(note_id), key.clone());
}

std::optional<SecureBytes> cached_note_key(const Path& vault, std::string_view note_id) {
  return cached_key(vault, &NoteLockSession::note_keys, note_id);
}

void forget_note_key(const Path& vault, std::string_view note_id) {
  std::optional<NoteLockSession> dropped;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    // Unlike cache_note_key, this starts no session: when none is valid, there is no key to
    // forget.
    if (auto* session = valid_session(slot, vault, dropped)) {
      auto it = session->note_keys.find(note_id);
      if (it != session->note_keys.end()) session->note_keys.erase(it);
    }
  }
  finish_drop(dropped);
}

void store_notebook_key(const Path& vault, std::string_view name, const SecureBytes& secret) {
  auto session = ensure_unlock_session(vault);
  session->notebook_keys.insert_or_assign(std::string(name), secret.clone());
}

std::optional<SecureBytes> cached_notebook_key(const Path& vault, std::string_view name) {
  return cached_key(vault, &NoteLockSession::notebook_keys, name);
}

std::vector<SecureBytes> session_universal_keys(const Path& vault) {
  std::optional<NoteLockSession> dropped;
  std::vector<SecureBytes> keys;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    if (auto* session = valid_session(slot, vault, dropped)) {
      if (session->universal_secret) keys.push_back(session->universal_secret->clone());
      for (const auto& key : session->earlier_universal_secrets) keys.push_back(key.clone());
    }
  }
  finish_drop(dropped);
  return keys;
}

std::expected<void, std::string> unlock_universal_secret(const Path& vault, std::string_view password) {
  // Runs before the session is touched, so a wrong password changes nothing there and the key
  // derivation does not hold the session's mutex.
  auto secret = universal_secret_from_vault(vault, password);
  if (!secret) return std::unexpected(secret.error());
  set_session_universal_secret(vault, *secret);
  return {};
}

void set_session_universal_secret(const Path& vault, const SecureBytes& secret) {
  auto session = ensure_unlock_session(vault);
  // The earlier secrets are left alone, so a key that add_session_universal_key stored before can
  // be held in both places.
  session->universal_secret = secret.clone();
}

void add_session_universal_key(const Path& vault, const SecureBytes& secret) {
  // Computed before the handle is taken, which keeps the time under the mutex short.
  const std::string public_key = crypto::x25519_public_key(secret);
  auto session = ensure_unlock_session(vault);
  if (holds_public_key(*session, public_key)) return;
  session->earlier_universal_secrets.push_back(secret.clone());
}

std::optional<std::string> session_universal_public_key(const Path& vault) {
  std::optional<NoteLockSession> dropped;
  std::optional<std::string> public_key;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    if (auto* session = valid_session(slot, vault, dropped)) {
      if (session->universal_secret) public_key = crypto::x25519_public_key(*session->universal_secret);
    }
  }
  finish_drop(dropped);
  return public_key;
}

bool universal_secret_open(const Path& vault) {
  std::optional<NoteLockSession> dropped;
  bool open = false;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    if (auto* session = valid_session(slot, vault, dropped)) open = session->universal_secret.has_value();
  }
  finish_drop(dropped);
  return open;
}

bool note_lock_session_live() {
  std::optional<NoteLockSession> dropped;
  bool live = false;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.session) {
      // Checks the age directly, because valid_session would renew the session and needs a vault
      // to compare with.
      if (fresh(slot.session->last_touch, unlock_clock().now_ms())) {
        live = true;
      } else {
        dropped = std::move(slot.session);
        slot.session.reset();
      }
    }
  }
  finish_drop(dropped);
  return live;
}

void drop_unlock_session() {
  // Destroyed when the function returns, after the inner block has released the mutex, so the keys
  // are wiped outside the lock.
  std::optional<NoteLockSession> dropped;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    dropped = std::move(slot.session);
    slot.session.reset();
  }
}

// ---- Commands ----

NoteLockStatus note_lock_status(const Path& vault) {
  NoteLockStatus status;
  // A vault.json that cannot be read leaves `universal` false; the read error is not passed on.
  if (auto value = read_vault_json(vault)) {
    auto it = value->find("notePassword");
    status.universal = value->is_object() && it != value->end() && it->is_object();
  }
  // Asking for the status has an effect: it renews a valid session and drops one that has lapsed
  // or belongs to another vault.
  status.universal_open = universal_secret_open(vault);
  status.archive_error = archive_error();
  return status;
}

bool note_lock_touch(const Path& vault) {
  std::optional<NoteLockSession> dropped;
  bool note_lock_valid = false;
  {
    auto& slot = note_lock_slot();
    std::lock_guard lock(slot.mutex);
    note_lock_valid = valid_session(slot, vault, dropped) != nullptr;
  }
  finish_drop(dropped);

  bool notebooks_open = false;
  // Entered only after the note-lock mutex has been released, so the two sessions' mutexes are not
  // held together.
  with_secure_session([&](std::optional<SecureSession>& session) {
    if (!session) return;
    const int64_t now = unlock_clock().now_ms();
    if (!secure_session_expired(*session, now) && same_vault_folder(session->vault, vault)) {
      session->last_touch = now;
      // A valid session without opened notebooks is renewed all the same, but does not make the
      // answer true.
      notebooks_open = !session->notebooks.empty();
      return;
    }
    SecureSession stale = std::move(*session);
    // The moved-from optional is still engaged, so it must be reset for the session to count as
    // ended.
    session.reset();
    close_secure_session(std::move(stale));
  });
  return note_lock_valid || notebooks_open;
}

void note_lock_lock() {
  drop_unlock_session();
  // drop_unlock_session leaves the memory blobs in place, so they are cleared here, whether or not
  // there was a session.
  clear_memory_blobs();
  std::optional<SecureSession> taken;
  with_secure_session([&](std::optional<SecureSession>& session) {
    // Only taken out inside the callback; the closing follows once with_secure_session has
    // returned.
    taken = std::move(session);
    session.reset();
  });
  if (taken) close_secure_session(std::move(*taken));
}

}  // namespace orvik
