// The secret store of the desktop: items in the user's login keyring through libsecret (the
// Secret Service over the session bus). Needs no display, only a session bus with a keyring.
#pragma once

#include "platform/secret_store.hpp"

namespace orvik {

// Items carry the attributes `service`, `account` and `synchronised` of the schema
// "biz.orvik.archive.Secret"; secrets are stored as bytes ("application/octet-stream").
// Errors are the keyring's own messages. Calls block until the keyring answers.
class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore() = default;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  std::expected<std::optional<SecureBytes>, std::string> get(const SecretItem& item) const override;
  std::expected<void, std::string> set(const SecretItem& item, std::string_view secret) override;
  std::expected<bool, std::string> remove(const SecretItem& item) override;
};

}  // namespace orvik
