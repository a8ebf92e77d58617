// What the note writers need of encrypted notebooks: whether a notebook id names one, which open
// encrypted notebook holds a note, and saving a note into one.
//
// `is_secure_notebook` (vault/paths.hpp, which the plain writers use too) is complete. Until the encrypted-notebook component lands no encrypted
// notebook can be opened: `secure_note_lookup` finds nothing and `save_secure_note` refuses, so a
// note bound for an encrypted notebook is never written in the clear.
//
// Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// The id of the open encrypted notebook of this vault that holds a note of this id; nothing when
// the id breaks the record-id rule, no encrypted notebook is open or its unlock has lapsed.
std::optional<std::string> secure_note_lookup(const Path& vault, std::string_view note_id);

// Stores the note sealed inside the encrypted notebook (an edit over another version becomes a
// conflict copy) and answers the saved record.
std::expected<Json, std::string> save_secure_note(VaultSession& vault, std::string_view notebook_id, const Json& note);

// Seals an attachment's bytes into an open encrypted notebook and answers its name (the bytes'
// SHA-256, lower-case hex); the decrypted bytes are then served from memory while the notebook
// stays open. Errors: "encrypted notebook not found" when the vault has no such notebook,
// "SECURE_LOCKED:<notebook id>" when it is not open in a live session of this vault, and the
// sealed write's own errors.
std::expected<std::string, std::string> put_secure_blob(const Path& vault, std::string_view notebook_id,
                                                        std::string_view bytes);

}  // namespace orvik
