// What the vault needs of the note-lock component to read a notebook's lock keys: the identity of
// a lock entry and the vault's own copy of notebook locks in `vault.json`.
//
// A notebook lock entry is a JSON object owned by the note-lock component; outside it only its
// `public` key (base64 of 32 bytes) is read, and entries are otherwise copied whole. Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "vault/key_entries.hpp"  // public_key_fingerprint

namespace orvik {

using Path = std::filesystem::path;

// The JSON value of <vault>/vault.json, whose usable universal key pairs are then filed into this
// device's key archive (the filing's outcome does not change the answer). Errors: those of
// read_json_file.
std::expected<Json, std::string> read_vault_json(const Path& vault);

}  // namespace orvik
