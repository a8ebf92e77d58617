/*
 * Checks the in-memory secret store: service, account and the synchronised flag together name an
 * item, and a failure set for one operation is returned by it until lifted. Each test makes its
 * own store, so nothing carries over.
 */
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(SecretStore, ItemsAreNamedByServiceAccountAndSynchronisation) {
  MemorySecretStore store;
  SecretItem local{.service = "svc", .account = "acct"};
  SecretItem synced{.service = "svc", .account = "acct", .synchronised = true};

  // The outer result tells whether the lookup worked, the inner optional whether there is an item;
  // a missing item is a success without a value.
  EXPECT_FALSE(store.get(local).value().has_value());
  ASSERT_TRUE(store.set(local, "local-secret"));
  ASSERT_TRUE(store.set(synced, std::string("\0\x01", 2)));
  EXPECT_EQ(store.get(local).value()->view(), "local-secret");
  EXPECT_EQ(store.get(synced).value()->view(), std::string_view("\0\x01", 2));
  EXPECT_FALSE(store.get({.service = "svc", .account = "other"}).value().has_value());

  ASSERT_TRUE(store.set(local, "replaced"));
  EXPECT_EQ(store.get(local).value()->view(), "replaced");
  // Three sets gave two items: the second set of local replaced its secret, and synced is an item
  // of its own.
  EXPECT_EQ(store.size(), 2u);

  EXPECT_EQ(store.remove(local), true);
  EXPECT_EQ(store.remove(local), false);  // a missing item is not a failure
  EXPECT_EQ(store.get(synced).value()->view(), std::string_view("\0\x01", 2));
}

TEST(SecretStore, InjectedFailuresReachTheCallerAndCanBeLifted) {
  MemorySecretStore store;
  SecretItem item{.service = "svc", .account = "acct"};
  ASSERT_TRUE(store.set(item, "s"));
  store.fail(MemorySecretStore::Op::Get, "keyring locked");
  store.fail(MemorySecretStore::Op::Set, "no space");
  store.fail(MemorySecretStore::Op::Remove, "denied");
  EXPECT_EQ(store.get(item).error(), "keyring locked");
  EXPECT_EQ(store.set(item, "t").error(), "no space");
  EXPECT_EQ(store.remove(item).error(), "denied");
  store.fail(MemorySecretStore::Op::Get, std::nullopt);
  EXPECT_EQ(store.get(item).value()->view(), "s");  // the failed set changed nothing
}

}  // namespace
}  // namespace orvik
