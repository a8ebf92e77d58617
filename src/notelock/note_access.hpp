// What the note commands need of the note-lock component to show and change single notes: the
// lock kind of a stored record, opening a locked note with its key, and reading, creating and
// changing notes inside an open encrypted notebook.
//
// The encrypted-notebook operations run inside the notebook's access sequence (secure/session.hpp):
// a notebook that is not open answers "SECURE_LOCKED:<notebook id>", so nothing inside an encrypted
// notebook is read or written in the clear.
//
// Thread-safe. The encrypted-notebook operations take the encrypted-notebook session lock
// themselves and no other lock of the caller's; callers must not hold the note write lock or a
// database lock.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "notelock/note_lock.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// The kind of a record's `locked` object: Legacy when its `v` is 1, else by its `kind` ("own",
// "universal", "notebook"); nothing when there is no `locked` object or its kind is unknown.
std::optional<NoteLockKind> lock_kind(const Json& record);

// The stored locked note opened with its key, as the editor shows it: "doc", "resources" and
// "source" from the sealed content, "locked" removed, `lockedView` true and `lockKind` the kind's
// name ("own" when unknown). Its sealed attachments are decrypted into the memory-blob map (names
// held there already are not read again), where the notelock scheme serves them; one whose sealed
// file is absent, does not open or does not match its name is left out silently. Writes nothing.
// Errors: those of `open_locked_data`, "invalid sha256: <name>" for a malformed sealed name, and
// "note must be an object".
std::expected<Json, std::string> open_locked_note(const Path& vault, const SecureBytes& key, const Json& stored);

// The note `note_id` of the open encrypted notebook `notebook_id` as the editor shows it (`rev`,
// `tags` resolved, `lockedView` true, `lockKind` "secure"); touches the session. Errors:
// "SECURE_LOCKED:<notebook id>" when the notebook is not open in a live session of this vault
// (a dead session is closed), "note not found: <id>", and the notebook's read errors.
std::expected<Json, std::string> secure_note_view(VaultSession& vault, std::string_view notebook_id,
                                                  std::string_view note_id);

// Writes the new note record into the open encrypted notebook (sealed, `updated` as given, a
// fresh revision) and answers it as `secure_note_view` shows it. Same session rule and texts as `secure_note_view`.
std::expected<Json, std::string> create_secure_note(VaultSession& vault, std::string_view notebook_id,
                                                    Json record);

// Reads the note out of the open encrypted notebook, lets `edit` change its decrypted record
// (standing only: `deletedAt`, `pinned`) and writes it back sealed with its revision and `updated`
// unchanged. Same session rule and texts as `secure_note_view`.
std::expected<void, std::string> edit_secure_note(VaultSession& vault, std::string_view notebook_id,
                                                  std::string_view note_id, const std::function<void(Json&)>& edit);

}  // namespace orvik
