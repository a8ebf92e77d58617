// The vault's universal key pair: an X25519 pair whose public key `vault.json` keeps in plain (so
// any device can lock for it) and whose secret key it keeps wrapped by the universal password as a
// key file:
//   "notePassword": {"public": <base64 of 32 bytes>, "secret": <key file>, "at": <epoch ms>}
//   "notePasswordRetired": [<earlier pairs still needed by notes locked for them>]
// An entry is always copied whole. Its key fingerprint (`public_key_fingerprint`) names the key
// pair; its entry digest (`json_sha256_hex`) names this very wrapping of it.
//
// Thread-safe. `universal_key_pair` holds `vault_json_lock` across its read and write and takes the
// note-lock session's mutex inside it; the other operations take no lock of their own around
// `vault.json`. Every secret key is wiped when dropped.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/key_entries.hpp"  // vault_json_lock, json_sha256_hex
#include "vault/paths.hpp"

namespace orvik {

// The usable key pairs of a `vault.json` value: "notePassword", then the elements of
// "notePasswordRetired", keeping the entries that have a key fingerprint and a "secret" object.
std::vector<Json> vault_key_pairs(const Json& vault_json);

// The 32 bytes of the universal public key. Errors: those of reading `vault.json`,
// "set the universal password in Settings → Encryption first", "the universal key in vault.json
// is damaged".
std::expected<std::string, std::string> universal_public_key(const Path& vault);

// The universal secret key opened with the password; pins its public key for this vault. Errors:
// those of reading `vault.json`, "the universal password is not set", the key-file reader's (such
// as "wrong password"), those of `universal_public_key`, and "the universal key in vault.json is
// damaged" for a secret of another pair.
std::expected<SecureBytes, std::string> universal_secret_from_vault(const Path& vault, std::string_view password);

// Answers whether a candidate universal secret key opens what the caller needs.
using UniversalKeyTest = std::function<bool(const SecureBytes& secret)>;

// Searches earlier key pairs (`vault.json`'s retired ones, copies of `vault.json` in the vault
// folder and its ".stversions", this device's archive) for one that the password opens and that
// passes the test, and puts it back into `vault.json`. Answers true (found), false (not found) or
// the error of writing the restored pair back; with true or an error the key is in the note-lock
// session. At most 48 candidates are tried.
std::expected<bool, std::string> restore_universal_key(const Path& vault, std::string_view password,
                                                       const UniversalKeyTest& test);

// Puts a key pair found by `restore_universal_key` back into `vault.json`: as "notePassword" when
// there is none (then pinned and opened in the session), else appended once to
// "notePasswordRetired". Errors: those of reading and writing `vault.json`.
std::expected<void, std::string> universal_key_pair(const Path& vault, const Json& pair, const SecureBytes& secret);

// The answer when no universal key at hand opens what a password was given for and the vault keeps
// no universal key pair that the password failed on.
inline constexpr std::string_view kEarlierUniversalKeyText =
    "this note is encrypted with an earlier universal password whose key is missing on this device; restore "
    "vault.json from a backup (Settings → Storage → Backups) or enter the earlier universal password";

// How many restore candidates are tried at most.
inline constexpr size_t kRestoreCandidateLimit = 48;

}  // namespace orvik
