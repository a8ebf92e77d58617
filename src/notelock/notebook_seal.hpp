// The sealing pass of locked notebooks: after notes were written, each of them is brought in line
// with its notebook's lock without anyone typing a password. A plain note filed in a locked
// notebook is locked for the notebook's public key; a note locked for an earlier key of its
// notebook, or for another notebook, has its note key wrapped again for the current key when that
// key is at hand; a note still locked by a notebook it has left (or that lost its lock) is decrypted
// back when its key is at hand. Own-password and universal locks are left as they are.
//
// The hold list suspends the locking of plain notes for a notebook (process-wide, by vault folder
// and notebook id).
//
// Thread-safe. The pass runs on the writer's thread; it takes the note write lock only around the
// compare-and-write of a re-wrapped note and leaves the index to `reindex` (called with neither lock
// held). `lock_note` and `decrypt_note` take their own locks. The hold list's mutex is held only for
// a membership test or change.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notelock/lock_record.hpp"
#include "notelock/note_lock.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// Runs the pass over the notes in the given order; `reindex` rewrites the index rows of a note the
// pass changed (it must not run the pass again). Every failure is written as "[notebook-lock]
// <note id>: <error>" and the pass goes on; a note that does not read is skipped silently.
// `records`, when given, holds for each id (same position) the record its writer has just written,
// or nullptr: that note is taken from memory instead of being read again.
void seal_locked_notebook_notes(VaultSession& vault, const std::vector<std::string>& note_ids,
                                const NotesChanged& reindex, const std::vector<const Json*>& records = {});

// The ids of the notebooks whose record file `notebooks/<id>.json` (id by the record-id rule) holds
// an object under "lock"; the id is the record's own "id" text. Files that do not read are skipped.
// The answer is kept per vault folder and read again only when a file of the folder changed (its
// name, inode, size or time), so a save does not parse every notebook record.
std::set<std::string> read_notebook_records(const Path& vault);

// Whether the notebook is on the hold list; `hold_notebook_lock` and `release_notebook_lock` put it
// on and take it off.
bool notebook_lock_held(const Path& vault, std::string_view notebook_id);
void hold_notebook_lock(const Path& vault, std::string_view notebook_id);
void release_notebook_lock(const Path& vault, std::string_view notebook_id);

// Whether the note is locked by the notebook (kind notebook, "/locked/key/nb" the notebook id) for
// its current key ("/locked/key/fp" the current entry's fingerprint).
bool locked_with_current_notebook_key(const Path& vault, const Json& note, std::string_view notebook_id);

// A plaintext conflict copy of the stored locked note, sealed under a fresh note key: for the note's
// notebook when it is locked by one, else for the vault's universal key pair. Nothing when the vault
// has no universal key pair for a note of another kind. Errors: "note has no id", those of
// `notebook_note_lock_entry`, `confirmed_universal_public_key` and `encrypt_note`.
std::expected<std::optional<EncryptedNote>, std::string> seal_conflict_copy(const Path& vault, const Json& stored,
                                                                            const Json& copy);

}  // namespace orvik
