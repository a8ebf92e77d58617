// The note key from a password: the body of the `note_unlock` command. The key joins this vault's
// note-lock session, from which the note readers and writers take it (`unlock_note_key`). A note
// of the older scheme is locked again as kind own with the same password on the way.
//
// Runs on the blocking pool (a password check derives a key). Thread-safe: session changes go
// through the session's lock; the relock takes the note write lock inside `lock_note` (the caller
// holds neither it nor the index lock).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "notelock/note_lock.hpp"

namespace orvik {

struct VaultSession;

// Unlocks note `id` with the password, by its lock kind: universal (the vault's universal secret,
// else an earlier key pair restored from a copy of `vault.json` or this device's archive, which
// `vault.json` then keeps), own (its key file), legacy (the vault's "noteLock" key file; then
// relocked as own, for a password of at least 8 characters), notebook (the notebook's keys opened
// with its password, notelock/notebook_key.hpp). Keys proven on the way stay cached even when the
// note's own key was not found. Errors: those of reading the note, "this note is not
// encrypted", "the key of this note is missing", "the key of this note is damaged", "wrong
// password", the earlier-universal-password text, "the old password data is missing in
// vault.json", "the password must be at least 8 characters", and those of the key-file reader, of
// `notebook_key_with_password` and of `lock_note`.
std::expected<void, std::string> note_unlock(VaultSession& vault, std::string_view id, std::string_view password,
                                             const NotesChanged& notes_changed);

}  // namespace orvik
