// The identities of the key entries a vault keeps in `vault.json` and in notebook records, and the
// lock that serialises every rewrite of `vault.json`. The note-lock component owns what the entries
// mean; these small rules live here so that sync, which merges a downloaded `vault.json` with the
// local one, agrees with it on which entries are the same key without depending on it.
//
// An entry is a JSON object whose `public` text is the base64 of a 32-byte public key; entries are
// copied whole. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace orvik {

// Serialises every read-modify-write of a `vault.json` by the program (the note-lock keys, the
// install of a downloaded `vault.json`, the sample content). Taken before the note-lock session's
// mutex; the install of a download takes the note write lock before it.
std::mutex& vault_json_lock();

// The lower-case hex SHA-256 of the value's compact JSON text (object keys in byte order).
std::string json_sha256_hex(const Json& value);

// The lower-case hex SHA-256 of the 32 bytes that the entry's `public` text decodes to from
// base64 (64 characters); nothing when the value is not an object, `public` is not a text, or it
// does not decode to exactly 32 bytes. Equal fingerprints mean the same key.
std::optional<std::string> public_key_fingerprint(const Json& entry);

// The `lock` of a notebook record or `notebookLocks` entry (when an object) and the elements of its
// `lockRetired` (when an array).
std::pair<std::optional<Json>, std::vector<Json>> notebook_lock_entries(const Json& value);

// Appends a copy of each entry that has a fingerprint and whose key the list does not hold yet.
void merge_notebook_lock_entries(std::vector<Json>& list, const std::vector<Json>& entries);

}  // namespace orvik
