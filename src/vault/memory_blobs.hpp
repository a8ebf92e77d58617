// Decrypted attachments held in memory only (filled by the note-lock component, read by the
// attachment store): the process-wide map from attachment name (the
// lower-case hex SHA-256 of the bytes) to the bytes of a locked note's or an open encrypted
// notebook's attachment. Nothing of it ever reaches the disk; bytes that leave the map (replaced or
// cleared) are wiped before their memory is released.
//
// Names that belong to encrypted notebooks are marked in the blob owner map (name -> ids of the
// notebooks that registered them); they are served only while one of their owners is open.
//
// The map has its own mutex, held only for one lookup or update, so it may be used from any thread
// and under any other lock of the note-lock component (that lock first, then this one).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/secure_buffer.hpp"

namespace orvik {

// Keeps a copy of the bytes under their SHA-256 name (wiping an earlier copy under that name) and
// answers the name.
std::string register_memory_blob(std::string_view bytes);

// Whether bytes are held under `name`.
bool has_memory_blob(std::string_view name);

// A copy of the bytes held under `name`, so that a caller can use them without holding the lock.
std::optional<SecureBytes> get_memory_blob(std::string_view name);

// Wipes and drops every entry (the note-lock session ended).
void clear_memory_blobs();

// Wipes and drops the entries of these names; unknown names are ignored.
void forget_memory_blobs(const std::vector<std::string>& names);

// Records the encrypted notebook `owner_id` as an owner of the name.
void register_blob_owner(std::string_view name, std::string_view owner_id);

// The owners of the name; nothing for an unowned name.
std::optional<std::set<std::string>> blob_owners(std::string_view name);

// Removes the owner ids from every name's owner set and answers the names whose set became empty
// (they are unowned now; the caller forgets their bytes).
std::vector<std::string> withdraw_blob_owners(const std::vector<std::string>& owner_ids);

}  // namespace orvik
