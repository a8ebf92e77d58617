// The random source and the internal fault it raises when the system's source fails.
#include <gtest/gtest.h>

#include "crypto/fault.hpp"
#include "crypto/key_file.hpp"
#include "crypto/note_key.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed.hpp"
#include "crypto_support.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

using testing::ScriptedRandom;
using testing::seq;

const std::string kFault = "системный генератор случайных чисел";

TEST(CryptoRandom, DrawsAtMost256BytesAtATime) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{256}, size_t{257}, size_t{1000}}) {
    EXPECT_EQ(crypto::random_bytes(n).size(), n);
  }
  ScriptedRandom scripted(std::string(600, 'r'));
  auto bytes = crypto::random_bytes(600);
  EXPECT_EQ(bytes.view(), std::string(600, 'r'));
  EXPECT_EQ(scripted.draws(), (std::vector<size_t>{256, 256, 88}));
}

TEST(CryptoRandom, SystemDrawsDiffer) {
  EXPECT_NE(crypto::random_bytes(32).view(), crypto::random_bytes(32).view());
}

// Every operation that needs random bytes stops with the fixed text, before it seals or returns
// anything.
TEST(CryptoRandom, AFailingSourceStopsEveryOperationWithTheFixedText) {
  ScriptedRandom failing({}, true);
  SecureBytes key(seq(0, 32));
  std::string recipient = crypto::x25519_public_key(SecureBytes(seq(0x80, 32)));
  auto expect_fault = [&](const char* what, auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << what << " did not stop";
    } catch (const crypto::CryptoFault& fault) {
      EXPECT_EQ(fault.what(), kFault) << what;
    }
  };
  expect_fault("random_bytes", [&] { crypto::random_bytes(24); });
  expect_fault("seal_with_random_nonce", [&] { crypto::seal_with_random_nonce(key, "plain", "ctx"); });
  expect_fault("create_vault_key_file", [&] { (void)crypto::create_vault_key_file("password", key); });
  expect_fault("wrap_note_key", [&] { (void)crypto::wrap_note_key(recipient, key, "note"); });
}

// A command body runs on the blocking pool (or directly in its handler); either answers
// "task aborted: <text>" for the fault.
TEST(CryptoRandom, ACommandBodyAnswersTaskAborted) {
  ScriptedRandom failing({}, true);
  auto answer = run_blocking([]() -> std::expected<std::string, std::string> {
    auto file = crypto::create_vault_key_file("password", SecureBytes(seq(0, 32)));
    if (!file) return std::unexpected(file.error());
    return file->dump();
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "task aborted: " + kFault);
}

}  // namespace
}  // namespace orvik
