// This device's pins of public keys (`note-key-pins.json` in the application data folder): per
// vault, and per locked notebook of a vault, the hex SHA-256 of the public key this device trusts.
// A public key silently replaced in `vault.json` or a notebook lock is refused until its password
// is entered once, which pins the new key.
//
//   {"<vault key text>": "<64 hex>", "<vault key text>#nb/<notebook id>": "<64 hex>", ...}
//
// Written 0600 from its first byte. Each pin's read-modify-write runs under one process-wide
// mutex, so concurrent pins are all kept (a lost pin would turn the next check back into trust on
// first use). Pins are best effort: a failed write is not reported. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The pins object; empty when the place is unset or the file is missing, unreadable or no object.
Json read_key_pins();

// Pins the 32-byte public key under the vault key text of `vault`.
void pin_universal_key(const Path& vault, std::string_view public_key);

// Pins the 32-byte public key under "<vault key text>#<name>".
void pin_key(const Path& vault, std::string_view name, std::string_view public_key);

// The note key wrapped under `note_id` for the vault's universal public key, after the key was
// checked against this device's pin (a missing pin is set: trust on first use). A valid note-lock
// session that holds the universal secret vouches for the key itself. Errors: those of
// `universal_public_key`, "the universal key in vault.json differs from the one this device knows;
// enter the universal password once to confirm it", "the universal key in vault.json is damaged".
std::expected<Json, std::string> confirmed_universal_public_key(const Path& vault, const SecureBytes& note_key,
                                                                std::string_view note_id);

}  // namespace orvik
