#include "sync/vault_key.hpp"

namespace orvik {
namespace {

// Holds nothing and keeps nothing: the engine then runs as for a vault without a stored key.
class NoVaultKeyStore final : public VaultKeyStore {
 public:
  std::expected<std::optional<SecureBytes>, std::string> load() override { return std::optional<SecureBytes>(); }
  std::expected<void, std::string> store(const SecureBytes&) override {
    return std::unexpected("the device key store is not available");
  }
  std::expected<void, std::string> remove() override { return {}; }
};

}  // namespace

std::expected<std::shared_ptr<VaultKeyStore>, std::string> migrate_vault_key(const Path&, const SyncConfig&,
                                                                           const std::string&) {
  return std::make_shared<NoVaultKeyStore>();
}

}  // namespace orvik
