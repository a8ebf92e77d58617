// What the note writers need of the note-lock component: the keys of locked notes and locking a
// note in place (the sealing pass of locked notebooks is in notelock/notebook_seal.hpp).
//
// Thread-safe. `lock_note` takes the note write lock and the index lock itself, never both at
// once; callers must hold neither.
#pragma once

#include <expected>
#include <functional>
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

// The note's 32-byte key without a password: the key cached for its id in this vault's note-lock
// session, else (kind notebook) unwrapped with a notebook key at hand (notelock/notebook_key.hpp),
// else (kind universal) the first universal secret of the session that unwraps its entry; a key
// found is then cached. Nothing otherwise (a note without an id among them).
std::optional<SecureBytes> unlock_note_key(const Path& vault, const Json& stored_note);

// The stored note's lock kind and key entry; nothing when it carries no lock of a known kind.
std::optional<NoteLockKeyEntry> note_lock_key_entry(const Json& note);

// A fresh random note key wrapped for the notebook's current public key, with its kind and
// `/locked/key` entry; the key joins the session's key cache. No notebook password is needed.
// Errors: those of `notebook_note_lock_entry` (notelock/notebook_key.hpp).
struct NewNoteKey {
  SecureBytes key;
  NoteLockKeyEntry entry;
};
std::expected<NewNoteKey, std::string> new_notebook_note_key(const Path& vault, std::string_view note_id,
                                                             std::string_view notebook_id);

// Reindexes notes after their files changed (the note writers' `on_notes_changed`), handed in
// because the index lies above this component.
using NotesChanged = std::function<std::expected<void, std::string>(VaultSession&, const std::vector<std::string>&)>;

// Writes `incoming` (plain content) locked with `key` and the entry, in place of `stored` as the
// caller read it (nullptr: written without one), then wipes its plaintext traces: the history
// folder, plaintext attachment files no other note mentions, sealed files of the previous lock
// nothing mentions, and the note's extracted-text and derived index rows; on a first lock also its
// ".stversions" copies, and the full-text index is optimised and the log truncated. Nothing is
// written when `stored` is locked, opens with the key and holds the same content and fields. With
// `bump`, "updated" becomes now, or the stored value plus 1 when that is later. `plaintext_names`
// and `stale_names` are extra names for the scrub. Answers the written note as the editor shows
// it. Errors: "no id", those of `encrypt_note`, of reading and writing `note.json`, "the note
// changed after it was read; try again" (nothing written), that of `notes_changed` (the lock stays
// written) and those of `open_locked_note`, and those of writing the scrub record (nothing
// written): before it writes the note it records the scrub it owes beside the index file, and
// removes the record once the scrub is done.
std::expected<Json, std::string> lock_note(VaultSession& vault, const SecureBytes& key, const NoteLockKeyEntry& entry,
                                           const Json& incoming, const Json* stored, bool bump,
                                           const std::vector<std::string>& plaintext_names,
                                           const std::vector<std::string>& stale_names,
                                           const NotesChanged& notes_changed);

// At vault open: finishes the scrubs that locks recorded and a crash left unfinished (see
// notelock/owed_scrub.hpp). For each record whose note is locked now, does what `lock_note` does
// after its write; a record whose note is not locked (the lock was never written) is dropped, one
// whose note cannot be read is kept for the next open. Answers how many scrubs were finished.
// Without an index path there are no records. Failures are logged, never answered.
size_t finish_owed_lock_scrubs(VaultSession& vault, const NotesChanged& notes_changed);

}  // namespace orvik
