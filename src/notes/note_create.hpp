// Making a new empty note in a named notebook, or in the first notebook by name.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// The id of the notebook whose name sorts first (UNICASE order: full lower-casing, then code
// points), read from the index under the session's read lock. Error "there are no notebooks"
// when the table yields no text id for any reason.
std::expected<std::string, std::string> first_notebook_id(VaultSession& vault);

// Keeps new plain notes out of notebooks that the earlier version encrypted. Passes a value that
// is no object or names no notebook, and a note that is already locked (`locked` object, or
// `lockedView` true); otherwise fails with "notes cannot be moved into a notebook encrypted by an
// earlier version" when the notebook has a lock entry. Reads only; takes no lock. Blocking.
std::expected<void, std::string> check_note_target_notebook(VaultSession& vault, const Json& note);

// Creates an empty note in `notebook` (used as given; nothing, or the empty text, means the first
// notebook) and answers its record. A plain note is written and indexed before the answer; a note
// of an encrypted notebook goes into that notebook, which must be open ("SECURE_LOCKED:<id>").
// Errors: "there are no notebooks", those of check_note_target_notebook, the writer's and the
// reindex's (the file then stays). Blocking.
std::expected<Json, std::string> create_note(VaultSession& vault, const std::optional<std::string>& notebook);

}  // namespace orvik
