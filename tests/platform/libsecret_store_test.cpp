// The keyring store without a keyring: every call reports the failure; none crashes, none falls
// back to anything else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/libsecret_store.hpp"

namespace orvik {
namespace {

// Points the session bus address at a socket path that should not exist, then restores the earlier
// value, or unsets the variable if there was none.
class UnreachableSessionBus {
 public:
  UnreachableSessionBus() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvik-test-bus", 1);
  }
  ~UnreachableSessionBus() {
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LibsecretStore, WithoutAKeyringEveryCallFailsWithTheKeyringsText) {
  // Declared before the store, so the address is already changed when the store is built and is
  // put back only after the store is destroyed.
  UnreachableSessionBus bus;
  LibsecretStore store;
  SecretItem item{.service = "orvik-test", .account = "vault-1", .synchronised = true};
  auto got = store.get(item);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  // The length is given because the secret starts with a zero byte; without it the string would be
  // empty.
  auto set = store.set(item, std::string("\0key", 4));
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  auto removed = store.remove(item);
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().empty());
}

}  // namespace
}  // namespace orvik
