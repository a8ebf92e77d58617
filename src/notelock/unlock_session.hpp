// The two process-wide unlock sessions: the note-lock session (keys of locked notes and notebooks,
// the universal secret keys) and the encrypted-notebook session (the opened encrypted notebooks).
// Each belongs to one vault at a time, has its own mutex, and lapses 330 seconds after its last
// touch on the uptime clock, which stands still while the computer sleeps. Nothing ends a session
// by timer: a stale session lies in memory until the next operation looks at it.
//
// Lock order: the encrypted-notebook session's mutex before the blob owner map's or the
// memory-blob map's; the note-lock session's mutex is never held together with another of these
// (a stale session is taken out under it and the memory-blob map cleared after it is released).
// Every key in a session record is wiped when the record is dropped.
//
// The encrypted-notebook session, the sessions' clock and their lifetime live in
// secure/session.hpp; this component ends it with the others (`note_lock_touch`, `note_lock_lock`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure/session.hpp"
#include "util/clock.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct NoteLockSession {
  Path vault;
  int64_t last_touch = 0;
  std::map<std::string, SecureBytes, std::less<>> note_keys;      // note id -> note key
  std::map<std::string, SecureBytes, std::less<>> notebook_keys;  // "<notebook id>#<fingerprint>" -> secret
  std::optional<SecureBytes> universal_secret;
  // Secret keys of earlier universal key pairs that a restore unlocked, in the order added.
  std::vector<SecureBytes> earlier_universal_secrets;
};

// The note-lock session, locked, as `ensure_unlock_session` hands it out. The caller works on it
// while it holds the handle and must take no other lock of the note-lock component meanwhile.
class UnlockSessionHandle {
 public:
  UnlockSessionHandle(std::unique_lock<std::mutex> lock, NoteLockSession& session)
      : lock_(std::move(lock)), session_(&session) {}
  NoteLockSession& operator*() const { return *session_; }
  NoteLockSession* operator->() const { return session_; }

 private:
  std::unique_lock<std::mutex> lock_;
  NoteLockSession* session_;
};

// The session of `vault`, renewed when it is valid for that vault; otherwise the old one is
// dropped (wiped) and an empty one started with its last touch now. The memory-blob map is left
// as it is.
UnlockSessionHandle ensure_unlock_session(const Path& vault);

// Stores the key under the note id in the session of `vault` (ensured first), wiping a key stored
// there before.
void cache_note_key(const Path& vault, std::string_view note_id, const SecureBytes& key);

// A copy of the key stored under the note id when the session is valid for `vault` (renewing it).
// A session that is not valid is dropped and the memory-blob map cleared; the answer is nothing.
std::optional<SecureBytes> cached_note_key(const Path& vault, std::string_view note_id);

// Drops (wipes) the key stored under the note id when the session is valid for `vault` (renewing
// it), so that the next reader unwraps the note's current key entry or asks for the password. A
// session that is not valid is dropped and the memory-blob map cleared.
void forget_note_key(const Path& vault, std::string_view note_id);

// Stores the notebook secret under "<notebook id>#<fingerprint>" in the session of `vault` (ensured
// first), wiping a key stored there before.
void store_notebook_key(const Path& vault, std::string_view name, const SecureBytes& secret);

// A copy of the notebook secret stored under the name, as `cached_note_key` answers for note keys.
std::optional<SecureBytes> cached_notebook_key(const Path& vault, std::string_view name);

// Copies of the universal secret (first, when set) and of the earlier universal secrets, when the
// session is valid for `vault` (renewing it); otherwise as `cached_note_key`, and empty.
std::vector<SecureBytes> session_universal_keys(const Path& vault);

// Opens the universal secret of `vault` with the password and keeps it in the session (ensured
// first), wiping the one held before. The password check's error (such as "wrong password") is
// answered unchanged and leaves the session as it was.
std::expected<void, std::string> unlock_universal_secret(const Path& vault, std::string_view password);

// Sets the session's universal secret (ensured first), wiping the one held before.
void set_session_universal_secret(const Path& vault, const SecureBytes& secret);

// Adds a secret of an earlier universal key pair to the session (ensured first), unless the
// universal secret or a key already added has the same public key.
void add_session_universal_key(const Path& vault, const SecureBytes& secret);

// The X25519 public key of the session's universal secret when the session is valid for `vault`
// (renewing it) and holds one. A session that is not valid is dropped and the memory-blob map
// cleared.
std::optional<std::string> session_universal_public_key(const Path& vault);

// Whether the session is valid for `vault` (renewing it) and holds the universal secret; a session
// that is not valid is dropped and the memory-blob map cleared.
bool universal_secret_open(const Path& vault);

// Whether a note-lock session exists and has not lapsed, for any vault, without renewing it. A
// lapsed session is dropped here and the memory-blob map cleared: what it opened is served no more.
bool note_lock_session_live();

// Takes the note-lock session out, if any, and drops it (wiping every key). The memory-blob map is
// the caller's to clear.
void drop_unlock_session();

// ---- Commands ----

struct NoteLockStatus {
  bool universal = false;
  bool universal_open = false;
  std::optional<std::string> archive_error;
};

// The body of `note_lock_status` for the open vault.
NoteLockStatus note_lock_status(const Path& vault);

// The body of `note_lock_touch`: renews whichever session is valid for `vault` and answers whether
// the note-lock session is valid or the encrypted-notebook session has an opened notebook; ends
// the sessions that are stale or of another vault.
bool note_lock_touch(const Path& vault);

// The body of `note_lock_lock`: ends both sessions and empties the memory-blob map.
void note_lock_lock();

}  // namespace orvik
