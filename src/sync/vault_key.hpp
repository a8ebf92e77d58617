// The device store of a synchronised vault's 32-byte key: a key file in the application data
// folder, one per pair of server identity and vault folder, or (in iCloud mode) one synchronised
// secret store item shared by every vault of the user.
//
// The names: the device key account is "<server identity>|<vault folder path>"; the device key id
// the first 12 lower-case hex digits of its SHA-256; the key file "vault-key-<device key id>.txt"
// (64 lower-case hex digits and a line feed, mode 0600) and the engine's copy of the server's key
// file "vault-keyfile-<device key id>.json". Secret store items use the service
// "biz.orvik.archive.vaultkey".
//
// The stores take no lock: after migrate_vault_key only the vault's one sync engine uses its store.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"
#include "sync/config.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {

inline constexpr const char* kVaultKeyService = "biz.orvik.archive.vaultkey";

// Where this device keeps the vault key.
class VaultKeyStore {
 public:
  virtual ~VaultKeyStore() = default;
  // The 32-byte key; nothing when none is stored.
  virtual std::expected<std::optional<SecureBytes>, std::string> load() = 0;
  virtual std::expected<void, std::string> store(const SecureBytes& key) = 0;
  // Removes the key; a key that is not there counts as removed.
  virtual std::expected<void, std::string> remove() = 0;
};

// The key file. Errors: "key: <error>" for reading, writing and removing; "<path>: not 32 bytes of
// hex" for a file whose trimmed text is not 64 hex digits (either case).
class VaultKeyFile final : public VaultKeyStore {
 public:
  explicit VaultKeyFile(Path path) : path_(std::move(path)) {}
  const Path& path() const { return path_; }

  std::expected<std::optional<SecureBytes>, std::string> load() override;
  // Writes "vault-key-<id>.tmp" owner-only from its first byte (a leftover of an earlier failed
  // write is removed first; a link there is never followed), flushes it and renames it over the
  // key file, so a failure leaves any earlier key file as it was.
  std::expected<void, std::string> store(const SecureBytes& key) override;
  std::expected<void, std::string> remove() override;

 private:
  Path path_;
};

// A secret store item holding the 32 key bytes. Errors: "Keychain: <store error>" and, for an item
// of another length, "vault key: expected 32 bytes". `secrets` must outlive the store.
class KeychainVaultKey final : public VaultKeyStore {
 public:
  KeychainVaultKey(std::shared_ptr<SecretStore> secrets, SecretItem item)
      : secrets_(std::move(secrets)), item_(std::move(item)) {}
  const SecretItem& item() const { return item_; }

  std::expected<std::optional<SecureBytes>, std::string> load() override;
  std::expected<void, std::string> store(const SecureBytes& key) override;
  std::expected<void, std::string> remove() override;

 private:
  std::shared_ptr<SecretStore> secrets_;
  SecretItem item_;
};

// The secret store read of a key item (the `load` of a KeychainVaultKey).
std::expected<std::optional<SecureBytes>, std::string> read_keychain_vault_key(const SecretStore& secrets,
                                                                               const SecretItem& item);

// "<server identity>|<vault folder path>".
std::string device_key_account(const SyncConfig& settings, const std::string& vault_root);
// The first 12 lower-case hex digits of the SHA-256 of the account text.
std::string device_key_id(const SyncConfig& settings, const std::string& vault_root);
// <data_dir>/vault-key-<device key id>.txt
Path vault_key_file_path(const Path& data_dir, const SyncConfig& settings, const std::string& vault_root);
// <data_dir>/vault-keyfile-<device key id>.json
Path vault_keyfile_copy_path(const Path& data_dir, const SyncConfig& settings, const std::string& vault_root);

// Picks the store for the vault and moves a key still kept in an earlier place into it once.
// Outside iCloud mode: the key file, into which a key of the item (service, device key account,
// not synchronised) moves when there is no key file; the item is then removed and a "[crypto]" line
// names the file. A damaged or unreadable key file fails with the file's error. In iCloud mode
// ("icloud" exactly): the synchronised item of account "icloud", into which a synchronised item of
// the device key account moves when it holds none; its read or write failing fails the migration.
std::expected<std::shared_ptr<VaultKeyStore>, std::string> migrate_vault_key(const Path& data_dir,
                                                                           const SyncConfig& settings,
                                                                           const std::string& vault_root,
                                                                           std::shared_ptr<SecretStore> secrets);

}  // namespace orvik
