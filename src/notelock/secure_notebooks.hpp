// What the note writers need of encrypted notebooks: whether a notebook id names one
// (`is_secure_notebook`, vault/paths.hpp, which the plain writers use too), which encrypted notebook
// holds a note and saving a note into one (`secure_note_lookup`, `save_secure_note`,
// secure/note_write.hpp), and storing an attachment into one.
//
// Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "secure/note_write.hpp"
#include "vault/paths.hpp"

namespace orvik {

// Seals an attachment's bytes into an open encrypted notebook and answers its name (the bytes'
// SHA-256, lower-case hex); the decrypted bytes are then served from memory, owned by the
// notebook, while it stays open. Errors: "encrypted notebook not found" when the vault has no such
// notebook, "SECURE_LOCKED:<notebook id>" when it is not open in a live session of this vault, and
// the sealed write's own errors.
std::expected<std::string, std::string> put_secure_blob(const Path& vault, std::string_view notebook_id,
                                                        std::string_view bytes);

}  // namespace orvik
