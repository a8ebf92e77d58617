// End-to-end encryption of a synchronised vault, as the sync engine sees it: the check before
// every cycle that this device and the server agree on the vault key, and the key steps it takes.
//
// The server's key file `keys/vault-key.json` is the only unsealed file of an encrypted server; it
// wraps the 32-byte vault key under a password, and its `kid` names the key. The device's key comes
// from the engine's key store; the engine keeps a copy of the server's key file beside its sync
// state, so that a device holding the key can put a lost key file back.
//
// All run on the sync worker's thread (or a command's, for a note downloaded on demand); the key
// store and the uploads run with no engine lock held.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/engine.hpp"
#include "sync/protocol.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {

inline constexpr std::string_view kServerKeyFilePath = "keys/vault-key.json";

// Makes sure the device and the server agree on encryption before anything is transferred: adopts
// the server's key when the device's key matches it, puts a lost key file back from the kept copy,
// sets encryption up in iCloud mode, and otherwise refuses with a Locked error the user must act
// on (the engine then holds no key). A plain server with `enc` not "on" passes without any upload.
std::expected<void, SyncError> ensure_sync_encryption(SyncEngine& engine);

// Encrypts the vault for the first time (iCloud mode): reuses the key store's key or draws a new
// one, wraps it under a random password that is never kept, stores the key, uploads the key file
// (two-space JSON) as new, records it (`srv`, kv `enc` "on", `migrate` "running", `paused` "0"),
// starts the move of the server's files and installs the key. A server that already holds a key
// file fails with Local "the iCloud vault key comes from your other Mac, iPhone or iPad with iCloud
// Keychain" (a key drawn here is removed from the store again); a refusal is Local "iCloud refused
// the key file: <reason>"; store and database failures are Local with their text. A failing random
// source throws `crypto::CryptoFault` before anything is stored or uploaded.
std::expected<void, SyncError> setup_sync_encryption(SyncEngine& engine);

// Forgets what the sync database knew about the server's plaintext files (`known`, `blobmap`, and
// `srv` except the key file), sets kv `cursor` "0" and `enc` "on", the cursor to 0 and the
// key-reset flag. Errors: the database's text.
std::expected<void, std::string> reset_sync_tables_for_key(SyncEngine& engine);

// Keeps `bytes` as the device's copy of the server's key file (owner-only), unless the copy already
// holds exactly them. A failure is only logged: "[sync] keeping a copy of the key file: <reason>".
void keep_key_file_copy(SyncEngine& engine, std::string_view bytes);

// Installs a copy of `key` as the engine's current vault key, or (nullptr) clears it. The bytes of
// the key it replaces are wiped once no reader holds them.
void set_sync_vault_key(SyncEngine& engine, const SecureBytes* key);

}  // namespace orvik
