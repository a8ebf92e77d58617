// The system's store of secrets (the keychain): generic-password items named by service and
// account. On the desktop it is the user's login keyring through libsecret; tests use the in-memory
// store below. Secrets never fall back to a plain file.
//
// Some items are "synchronised" (the vault key shared by every device of the user). Linux has no
// keyring shared across devices, so a synchronised item is an ordinary local item that carries its
// own attribute: it is a different item from the unsynchronised one with the same service and
// account, exactly as both can exist side by side on the system this program came from.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/secure_buffer.hpp"

namespace orvik {

// Names one item. Service and account are free texts chosen by the caller (never secrets).
struct SecretItem {
  std::string service;
  std::string account;
  bool synchronised = false;

  auto operator<=>(const SecretItem&) const = default;
};

// Every operation is thread-safe. Errors are the store's own description of the failure; callers
// label them ("Keychain: <error>").
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's secret bytes, or nothing when there is no such item.
  virtual std::expected<std::optional<SecureBytes>, std::string> get(const SecretItem& item) const = 0;

  // Creates the item or replaces its bytes.
  virtual std::expected<void, std::string> set(const SecretItem& item, std::string_view secret) = 0;

  // Removes the item; answers whether there was one (a missing item is not a failure).
  virtual std::expected<bool, std::string> remove(const SecretItem& item) = 0;
};

// A store held in memory, for tests and for the headless command runner. It can be told to fail
// every call of one kind, to exercise the callers' error paths.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { Get, Set, Remove };

  MemorySecretStore() = default;
  MemorySecretStore(const MemorySecretStore&) = delete;
  MemorySecretStore& operator=(const MemorySecretStore&) = delete;

  std::expected<std::optional<SecureBytes>, std::string> get(const SecretItem& item) const override;
  std::expected<void, std::string> set(const SecretItem& item, std::string_view secret) override;
  std::expected<bool, std::string> remove(const SecretItem& item) override;

  // From now on every call of `op` fails with `error`; nullopt makes it work again.
  void fail(Op op, std::optional<std::string> error);

  // Number of items held, for assertions.
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<SecretItem, SecureBytes> items_;
  std::map<Op, std::string> failures_;
};

}  // namespace orvik
