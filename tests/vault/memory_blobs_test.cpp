/*
 * Registers bytes in a process-wide store, looks them up by their SHA-256 name and clears the
 * store at both ends, so that nothing passes between tests.
 */
#include "vault/memory_blobs.hpp"

#include <gtest/gtest.h>

#include "util/digest.hpp"

namespace orvik {
namespace {

TEST(MemoryBlobs, RegisteredUnderTheirHashOnceAndGoneAfterAClear) {
  clear_memory_blobs();
  const std::string name = register_memory_blob("decrypted");
  EXPECT_EQ(name, sha256_hex("decrypted"));
  // The name comes from the content alone, so registering equal bytes again is harmless and
  // returns the same name.
  EXPECT_EQ(register_memory_blob("decrypted"), name);
  EXPECT_TRUE(has_memory_blob(name));
  auto copy = get_memory_blob(name);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->view(), "decrypted");

  const std::string other = register_memory_blob("");
  EXPECT_TRUE(has_memory_blob(other));
  EXPECT_FALSE(has_memory_blob(sha256_hex("never registered")));
  EXPECT_FALSE(get_memory_blob(sha256_hex("never registered")));

  // Both registered names must be gone, one checked through each lookup.
  clear_memory_blobs();
  EXPECT_FALSE(has_memory_blob(name));
  EXPECT_FALSE(get_memory_blob(other));
  // The copy handed out earlier is the caller's own.
  EXPECT_EQ(copy->view(), "decrypted");
  // The map comes back on the next registration.
  EXPECT_EQ(register_memory_blob("again"), sha256_hex("again"));
  EXPECT_TRUE(has_memory_blob(sha256_hex("again")));
  clear_memory_blobs();
}

}  // namespace
}  // namespace orvik
