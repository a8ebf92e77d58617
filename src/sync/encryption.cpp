#include "sync/encryption.hpp"

#include <fmt/format.h>

#include "crypto/key_file.hpp"
#include "crypto/random.hpp"
#include "sync/db.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr size_t kVaultKeyBytes = 32;

constexpr std::string_view kReportedMissing = "keys/vault-key.json is missing";
// A key file is a few hundred bytes; the server is not trusted to send only that.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;
constexpr const char* kDamaged = "the key file on the server is damaged";
constexpr const char* kNeedPassword = "the vault on the server is encrypted: enter the vault password";
constexpr const char* kKeyMismatch = "this device's vault key does not match the server: enter the vault password again";
constexpr const char* kMissingInCloud =
    "the vault key is missing in the cloud: a device that has it puts it back; until then nothing is synced here";
constexpr const char* kNoServerKey =
    "the server has no vault key (keys/vault-key.json); sync is stopped so that nothing leaves this device "
    "unencrypted";
constexpr const char* kTurnOnAgain =
    "the key file is missing in the cloud: turn encryption on again in Settings → Encryption with your vault "
    "password. The key stays the same, your other devices need nothing";
constexpr const char* kAnotherDeviceRestoring = "another device is putting the vault key back into the cloud";
constexpr const char* kKeyFromOtherDevice =
    "the iCloud vault key comes from your other Mac, iPhone or iPad with iCloud Keychain";

using KeyLoad = std::expected<std::optional<SecureBytes>, std::string>;

KeyLoad load_device_key(SyncEngine& engine) {
  if (!engine.key_store) return std::optional<SecureBytes>();
  return engine.key_store->load();
}

// The `kid` text of a key file's JSON; nothing when it has none.
std::optional<std::string> key_file_kid(const Json& file) {
  if (!file.is_object()) return std::nullopt;
  const auto* kid = json_string_member(file, "kid");
  return kid ? std::optional<std::string>(*kid) : std::nullopt;
}

// A refusal for want of the right key: the engine holds none from now on.
std::unexpected<SyncError> refuse_and_drop_key(SyncEngine& engine, std::string text) {
  set_sync_vault_key(engine, nullptr);
  return std::unexpected(SyncError::locked(std::move(text)));
}

std::expected<void, SyncError> local_result(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(SyncError::local(result.error()));
  return {};
}

// The server holds a key file: adopt its key when the device has it.
std::expected<void, SyncError> adopt_server_key_file(SyncEngine& engine, const std::string& bytes, bool enc_on) {
  auto parsed = parse_json_text(bytes);
  if (!parsed) return refuse_and_drop_key(engine, kDamaged);
  const auto kid = key_file_kid(*parsed);
  {
    std::lock_guard lock(engine.db_mutex);
    if (auto recorded = local_result(srv_set(engine.db, kServerKeyFilePath, sha256_hex(bytes))); !recorded)
      return recorded;
  }
  if (auto held = current_vault_key(engine); held && kid && crypto::vault_key_id(*held) == *kid) {
    keep_key_file_copy(engine, bytes);
    return {};
  }
  auto device = load_device_key(engine);
  if (!device) return std::unexpected(SyncError::local(device.error()));
  if (!*device) return refuse_and_drop_key(engine, kNeedPassword);
  if (!kid || crypto::vault_key_id(**device) != *kid) return refuse_and_drop_key(engine, kKeyMismatch);
  if (!enc_on) {
    if (auto reset = reset_sync_tables_for_key(engine); !reset) return std::unexpected(SyncError::local(reset.error()));
  }
  keep_key_file_copy(engine, bytes);
  set_sync_vault_key(engine, &**device);
  return {};
}

// The kept copy of the key file when it belongs to `key_id`.
std::optional<std::string> kept_copy_for(SyncEngine& engine, const std::string& key_id) {
  auto copy = read_file_bytes(engine.keyfile_copy_path);
  if (!copy) return std::nullopt;
  auto parsed = parse_json_text(*copy);
  if (!parsed || key_file_kid(*parsed) != key_id) return std::nullopt;
  return std::move(*copy);
}

// Puts the kept copy back as the server's key file; `reported_missing`: the server said the file is
// lost (rather than not there), so a file it still holds under another digest may be replaced.
std::expected<void, SyncError> restore_key_file(SyncEngine& engine, const std::string& copy, const SecureBytes& key,
                                                bool reported_missing) {
  const std::string digest = sha256_hex(copy);
  auto put = engine.client->put_file(kServerKeyFilePath, std::nullopt, copy);
  if (put && put->kind == PutOutcome::Kind::Conflict && put->current && *put->current != digest &&
      reported_missing) {
    put = engine.client->put_file(kServerKeyFilePath, *put->current, copy);
  }
  if (!put) return std::unexpected(put.error());
  switch (put->kind) {
    case PutOutcome::Kind::Stored:
      break;
    case PutOutcome::Kind::Conflict:
      if (put->current == digest) break;  // the same file is already there
      return std::unexpected(SyncError::offline(kAnotherDeviceRestoring));
    case PutOutcome::Kind::Rejected:
    case PutOutcome::Kind::Vanished:
      return std::unexpected(SyncError::local("the cloud refused the key file: " + put->text));
  }
  {
    std::lock_guard lock(engine.db_mutex);
    if (auto recorded = local_result(srv_set(engine.db, kServerKeyFilePath, digest)); !recorded) return recorded;
    if (auto on = local_result(sync_kv_set(engine.db, "enc", "on")); !on) return on;
  }
  diag_line("[sync] the key file was missing in the cloud: the same vault key is back");
  set_sync_vault_key(engine, &key);
  return {};
}

// The server holds no key file (not there, or reported lost).
std::expected<void, SyncError> without_server_key_file(SyncEngine& engine, bool reported_missing, bool enc_on) {
  auto device = load_device_key(engine);
  if (!device) return std::unexpected(SyncError::local(device.error()));
  if (!*device) {
    set_sync_vault_key(engine, nullptr);
    if (reported_missing) return std::unexpected(SyncError::locked(kMissingInCloud));
    if (enc_on) return std::unexpected(SyncError::locked(kNoServerKey));
    if (engine.icloud) return setup_sync_encryption(engine);
    return {};
  }
  if (auto copy = kept_copy_for(engine, crypto::vault_key_id(**device)))
    return restore_key_file(engine, *copy, **device, reported_missing);
  if (engine.icloud && !reported_missing) return setup_sync_encryption(engine);
  return refuse_and_drop_key(engine, kTurnOnAgain);
}

// What setup writes to the sync database, in order; the first failure stops it.
std::expected<void, std::string> record_new_key_file(SyncEngine& engine, const std::string& digest) {
  std::lock_guard lock(engine.db_mutex);
  if (auto r = srv_set(engine.db, kServerKeyFilePath, digest); !r) return r;
  for (const auto& [key, value] : {std::pair{"enc", "on"}, {"migrate", "running"}, {"paused", "0"}}) {
    if (auto r = sync_kv_set(engine.db, key, value); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, SyncError> ensure_sync_encryption(SyncEngine& engine) {
  bool reported_missing = false;
  std::optional<std::string> server_file;
  auto got = engine.client->server_get_file(kServerKeyFilePath, kMaxKeyFileBytes);
  if (got) {
    server_file = std::move(*got);
  } else if (sync_error_text(got.error()).find(kReportedMissing) != std::string::npos) {
    reported_missing = true;
  } else {
    return std::unexpected(got.error());
  }
  bool enc_on = false;
  {
    std::lock_guard lock(engine.db_mutex);
    enc_on = sync_kv_get(engine.db, "enc") == "on";
  }
  if (server_file) return adopt_server_key_file(engine, *server_file, enc_on);
  return without_server_key_file(engine, reported_missing, enc_on);
}

std::expected<void, SyncError> setup_sync_encryption(SyncEngine& engine) {
  if (!engine.key_store) return std::unexpected(SyncError::local("no vault key store"));
  auto loaded = engine.key_store->load();
  if (!loaded) return std::unexpected(SyncError::local(loaded.error()));
  const bool reused = loaded->has_value();
  SecureBytes key = reused ? std::move(**loaded) : crypto::random_bytes(kVaultKeyBytes);

  // The password only wraps the key in the file; devices of the keychain take the key from there.
  SecureBytes password;
  {
    SecureBytes seed = crypto::random_bytes(kVaultKeyBytes);
    std::string hex = sha256_hex(seed.view());
    password = SecureBytes(hex);
    secure_wipe(hex.data(), hex.size());
  }
  auto file = crypto::create_vault_key_file(password.view(), key);
  password.clear();
  if (!file) return std::unexpected(SyncError::local(file.error()));
  const std::string bytes = file->dump(2);

  if (auto stored = engine.key_store->store(key); !stored) return std::unexpected(SyncError::local(stored.error()));
  auto put = engine.client->put_file(kServerKeyFilePath, std::nullopt, bytes);
  if (!put) return std::unexpected(put.error());
  switch (put->kind) {
    case PutOutcome::Kind::Stored:
      break;
    case PutOutcome::Kind::Conflict:
      // Another device of the keychain was first: its key file stands, and a key drawn here
      // would only get in the way of adopting it at the next cycle.
      if (!reused) (void)engine.key_store->remove();
      return std::unexpected(SyncError::local(kKeyFromOtherDevice));
    case PutOutcome::Kind::Rejected:
    case PutOutcome::Kind::Vanished:
      return std::unexpected(SyncError::local("iCloud refused the key file: " + put->text));
  }
  if (auto recorded = record_new_key_file(engine, sha256_hex(bytes)); !recorded)
    return std::unexpected(SyncError::local(recorded.error()));
  engine.migration_running = true;
  engine.paused = false;
  {
    // The move's own pass measures it from its start.
    std::lock_guard lock(engine.migration_mutex);
    engine.migration.reset();
    std::lock_guard start_lock(engine.migration_start_mutex);
    engine.migration_start_ms.reset();
  }
  set_sync_vault_key(engine, &key);
  diag_line("[sync] iCloud: the vault is encrypted with a new key, kept in iCloud Keychain");
  return {};
}

std::expected<void, std::string> reset_sync_tables_for_key(SyncEngine& engine) {
  {
    std::lock_guard lock(engine.db_mutex);
    auto cleared =
        engine.db.exec("DELETE FROM known; DELETE FROM blobmap; DELETE FROM srv WHERE path <> 'keys/vault-key.json';");
    if (!cleared) return std::unexpected(cleared.error().message);
    if (auto r = sync_kv_set(engine.db, "cursor", "0"); !r) return r;
    if (auto r = sync_kv_set(engine.db, "enc", "on"); !r) return r;
  }
  engine.cursor = 0;
  engine.key_reset = true;
  return {};
}

void keep_key_file_copy(SyncEngine& engine, std::string_view bytes) {
  if (auto copy = read_file_bytes(engine.keyfile_copy_path); copy && *copy == bytes) return;
  AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  if (auto written = write_file_atomic(engine.keyfile_copy_path, bytes, owner_only); !written)
    diag_line("[sync] keeping a copy of the key file: " + written.error());
}

void set_sync_vault_key(SyncEngine& engine, const SecureBytes* key) {
  SyncVaultKey holder = key ? std::make_shared<const SecureBytes>(key->clone()) : nullptr;
  {
    std::unique_lock lock(engine.key_mutex);
    std::swap(engine.vault_key, holder);
  }
  // The old holder goes here, outside the lock; its bytes are wiped with its last reference.
}

}  // namespace orvik
