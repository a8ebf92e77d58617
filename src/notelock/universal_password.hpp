// The universal password commands of the encryption settings: changing the password re-wraps the
// universal key pair's secret (the pair stays, so no locked note or notebook changes); setting a
// new universal password is refused, since new locks are made per notebook.
//
// Run on the blocking pool (each password check derives a key). Thread-safe: the change holds
// `vault_json_lock` from its read of `vault.json` to the end of its write.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vault/paths.hpp"

namespace orvik {

// The answer of `note_lock_universal_set`, whatever its arguments.
inline constexpr std::string_view kUniversalSetRefusal =
    "the universal password is no longer supported; encrypt the notebook with its own password";

// "the password must be at least 8 characters" for a new password of fewer Unicode scalar values.
std::expected<void, std::string> check_new_password_length(std::string_view password);

// Re-wraps the universal secret of `vault` under `new_password` after `old_password` opened it,
// stamps the new wrapping's "at" above every wrapping of the pair this device knows, files it into
// the archive and leaves the secret open in the note-lock session. Errors, in order:
// "the password must be at least 8 characters" (Unicode scalar values, before anything else),
// those of `universal_secret_from_vault`, of the key-file writer, and of reading and writing
// `vault.json` (which stays as it was on every failure).
std::expected<void, std::string> change_universal_password(const Path& vault, std::string_view old_password,
                                                           std::string_view new_password);

}  // namespace orvik
