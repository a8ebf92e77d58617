// The device store of a synchronised vault's key, as the vault open hands it to the sync engine.
//
// Until the device key store lands, `migrate_vault_key` answers a store that holds no key and
// refuses to keep one, so no key material is ever written by this stand-in.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sync/config.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {

// Where this device keeps the vault key: a key file in the application data folder, or a keychain
// item. Implementations are used by one sync engine at a time.
class VaultKeyStore {
 public:
  virtual ~VaultKeyStore() = default;
  // The 32-byte key; nothing when none is stored.
  virtual std::expected<std::optional<SecureBytes>, std::string> load() = 0;
  virtual std::expected<void, std::string> store(const SecureBytes& key) = 0;
  virtual std::expected<void, std::string> remove() = 0;  // the store's `delete`
};

// Picks the store for the vault and moves a key kept in an earlier place into it once.
std::expected<std::shared_ptr<VaultKeyStore>, std::string> migrate_vault_key(const Path& data_dir,
                                                                           const SyncConfig& settings,
                                                                           const std::string& vault_root);

}  // namespace orvik
