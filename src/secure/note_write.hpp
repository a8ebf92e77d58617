// Reading, writing and saving notes of encrypted notebooks.
//
// A note inside a notebook is the vault's note object with "notebook" always the notebook's id,
// "format" "t4vlen-note", "v" 1 when absent, "created" and "updated" in epoch milliseconds, and
// "rev": a random UUID that changes whenever the content (anything but rev, pinned, deletedAt and
// updated) changes. "tags" holds ids of the notebook's own tag list. The keys of views and requests
// ("lockedView", "lockKind", "locked", "secure", "conflictCopy", "tagsChanged") are never stored.
//
// The editor's save checks the revision it started from: a save over a version it had not seen is
// kept as a separate conflict-copy note, so no edit is ever lost. Everything but
// `secure_note_lookup`'s folder scan runs under the encrypted-notebook session's lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secure/session.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The encrypted notebook that holds the note: first the opened notebooks of a live session of this
// vault (a stale session is closed), then the notebooks on disk in byte order of their ids. Nothing
// for an invalid id or a note no notebook holds.
std::optional<std::string> secure_note_lookup(const Path& vault, std::string_view note_id);

// The note without the view keys, with "notebook", "format" and "v" set, and the stored "created"
// when it has none. Error "note must be an object".
std::expected<Json, std::string> prepare_secure_note(const Json& note, std::string_view notebook_id,
                                                     const Json* stored);

// The revision of a stored note: its "rev", or "fp:" and the SHA-256 of the compact JSON of its
// content (`note_content_clone`) for a note written before revisions existed.
std::string secure_note_revision(const Json& note);

// The note without "rev", "pinned", "deletedAt" and "updated".
Json note_content_clone(const Json& note);

// Writes the note into the notebook and answers it as stored (the stored note, unwritten, when only
// "updated" differs). `bump` (editor saves only) raises "updated" above the stored one. Attachments
// the note needs are sealed into the notebook from memory, the pending map or the vault's plain
// blob tree. Errors: "note has no id", "note must be an object", the attachment and file errors,
// "Some attachments of this note are not on this device yet. Wait until they download, then try
// again."
std::expected<Json, std::string> write_secure_note(const Path& vault, std::string_view notebook_id,
                                                   OpenedNotebook& notebook, Json note, bool bump);

// The note as the page shows it: its attachments in memory (owned by the notebook), tags resolved,
// "rev", "lockedView" true and "lockKind" "secure". Error "note not found: <id>".
std::expected<Json, std::string> update_secure_note(const Path& vault, std::string_view notebook_id,
                                                    OpenedNotebook& notebook, std::string_view note_id);

// The editor's save of a note of the notebook, with the revision check; answers the view (with
// "conflictCopy" true when the edit became a conflict copy). Errors: "move notes of an encrypted
// notebook with Move to notebook", "note has no id", "SECURE_LOCKED:<notebook id>", "tags
// unreadable", and those of writing.
std::expected<Json, std::string> save_secure_note(const Path& vault, std::string_view notebook_id, const Json& note);

}  // namespace orvik
