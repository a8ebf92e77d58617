// What the note writers need of the note-lock component: the keys of locked notes, locking a note
// in place, and sealing the notes of locked notebooks.
//
// Until the note-lock component fills these, no key is ever unlocked: `unlock_note_key` and
// `note_lock_key_entry` find nothing, `new_notebook_note_key` and `lock_note` refuse, and
// `seal_locked_notebook_notes` seals nothing. A save of a locked note therefore answers that the
// note is encrypted, and no plaintext is ever written over a locked note.
//
// Thread-safe. `lock_note` takes the note write lock itself; callers must not hold it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// How a locked note's key is kept: wrapped by the note's own password, for the universal key
// pair, for its notebook's key pair, or (older notes) behind the vault's `noteLock` key file.
enum class NoteLockKind { Own, Universal, Notebook, Legacy };

// A note's lock kind and a copy of its `/locked/key` entry (JSON null when absent).
struct NoteLockKeyEntry {
  NoteLockKind kind = NoteLockKind::Own;
  Json entry;
};

// The note's 32-byte key from the unlock state of this vault, or nothing when no unlocked key
// opens it.
std::optional<SecureBytes> unlock_note_key(const Path& vault, const Json& stored_note);

// The stored note's lock kind and key entry; nothing when it carries no lock of a known kind.
std::optional<NoteLockKeyEntry> note_lock_key_entry(const Json& note);

// A fresh random note key bound to the notebook's lock, with its kind and `/locked/key` entry; the
// key joins the unlock state's key cache. Fails when the notebook's key is not unlocked.
struct NewNoteKey {
  SecureBytes key;
  NoteLockKeyEntry entry;
};
std::expected<NewNoteKey, std::string> new_notebook_note_key(const Path& vault, std::string_view note_id,
                                                             std::string_view notebook_id);

// Encrypts `incoming` with `key` in place of `stored` (nothing for a note not yet on disk),
// writes `note.json` under the note write lock, verifies it by opening it again and removes the
// note's plaintext traces. `plaintext_names` and `stale_names` are extra attachment names to
// scrub (empty from the note writers). Answers the locked record as written.
std::expected<Json, std::string> lock_note(VaultSession& vault, const SecureBytes& key, const NoteLockKeyEntry& entry,
                                           const Json& incoming, const Json* stored, bool verify,
                                           const std::vector<std::string>& plaintext_names,
                                           const std::vector<std::string>& stale_names);

// Locks every listed note whose notebook carries a notebook lock and that is not held open.
// Failures are written as "[notebook-lock] ..." lines and not returned.
void seal_locked_notebook_notes(VaultSession& vault, const std::vector<std::string>& note_ids);

}  // namespace orvik
