// Sealed files: layout, the opening errors in their order, and binding to key and context.
#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/sealed.hpp"
#include "crypto_support.hpp"

namespace orvik {
namespace {

using crypto::open_sealed;
using crypto::seal_bytes;
using testing::seq;

// Seals short texts and opens them again, checking sizes, offsets and exact error texts. A sealed
// file is four magic bytes, a version byte, a 24-byte nonce, the ciphertext and a 16-byte tag, and
// it is bound to its key and to a context string. open_sealed judges the magic first, then the
// version, the length and last the tag, and the first failure decides the message. That message
// starts with the context the caller passed in.
SecureBytes sealed_test_key() { return SecureBytes(seq(0x10, 32)); }

TEST(CryptoSealed, LayoutIsMagicVersionNonceThenCiphertextAndTag) {
  SecureBytes key = sealed_test_key();
  std::string nonce = seq(0x70, 24);
  // The context follows the version byte with no separator. In the literal the escape \x01 ends at
  // the n, which is no hex digit; a context starting with a to f would be read as part of the
  // escape.
  EXPECT_EQ(crypto::sealed_header_aad("note-body/n1"), std::string("T4VE\x01note-body/n1"));

  std::string empty = seal_bytes(key, nonce, "", "ctx");
  // 5 header bytes, 24 of nonce and 16 of tag make 45, the least size of a version 1 file. An
  // empty plaintext still opens, as an empty value and not as an error.
  ASSERT_EQ(empty.size(), 45u);
  EXPECT_EQ(empty.substr(0, 5), std::string("T4VE\x01"));
  EXPECT_EQ(empty.substr(5, 24), nonce);
  auto opened = open_sealed(key, empty, "ctx");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());

  std::string sealed = seal_bytes(key, nonce, "hello, мир", "ctx");
  // Sizes count bytes: 7 ASCII characters and 3 Cyrillic letters of 2 bytes each in UTF-8 are 13,
  // so this file has 58.
  EXPECT_EQ(sealed.size(), std::string("hello, мир").size() + 45);
  opened = open_sealed(key, sealed, "ctx");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), "hello, мир");
}

TEST(CryptoSealed, FreshNoncesGiveDifferentFilesThatBothOpen) {
  SecureBytes key = sealed_test_key();
  std::string a = crypto::seal_with_random_nonce(key, "same plaintext", "ctx");
  std::string b = crypto::seal_with_random_nonce(key, "same plaintext", "ctx");
  // Bytes 5 to 28 are the nonce, and ciphertext and tag start at 29. A repeated nonce under one
  // key would make both parts equal for equal text.
  EXPECT_NE(a.substr(5, 24), b.substr(5, 24));
  EXPECT_NE(a.substr(29), b.substr(29));
  for (const auto& file : {a, b}) {
    auto opened = open_sealed(key, file, "ctx");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->view(), "same plaintext");
  }
}

TEST(CryptoSealed, OpeningErrorsComeInTheirOrder) {
  SecureBytes key = sealed_test_key();
  std::string v1 = std::string("T4VE\x01", 5);
  struct Case {
    const char* what;
    std::string data;
    std::string error;
  };
  // Version 2 on five bytes gets the version message because the version is judged before the
  // length. For version 1, 5 + 39 = 44 bytes is one too few, while 5 + 40 = 45 passes the length
  // test and fails at the tag. The explicit length 5 keeps the zero byte of version 0, where the
  // string would otherwise end.
  const Case cases[] = {
      {"empty", "", "c: not encrypted"},
      {"three bytes of the magic", "T4V", "c: not encrypted"},
      {"the magic alone", "T4VE", "c: not encrypted"},
      {"plain JSON", R"({"title":"x","body":"a long enough plain note to pass any length test"})", "c: not encrypted"},
      {"another magic with version 1", std::string("T4VF\x01", 5) + std::string(60, 'x'), "c: not encrypted"},
      {"version 2 on five bytes", std::string("T4VE\x02", 5), "c: encryption format 2 is newer than this program"},
      {"version 2 on 44 bytes", std::string("T4VE\x02", 5) + std::string(39, 'x'),
       "c: encryption format 2 is newer than this program"},
      {"version 0 on 20 bytes", std::string("T4VE\x00", 5) + std::string(15, 'x'),
       "c: encryption format 0 is newer than this program"},
      {"version 255 on 60 bytes", std::string("T4VE\xff", 5) + std::string(55, 'x'),
       "c: encryption format 255 is newer than this program"},
      {"version 1 on 5 bytes", v1, "c: encrypted file is cut short"},
      {"version 1 on 44 bytes", v1 + std::string(39, 'x'), "c: encrypted file is cut short"},
      {"version 1 on 45 bytes of noise", v1 + std::string(40, 'x'), "c: does not decrypt with this vault key"},
  };
  for (const auto& c : cases) {
    auto opened = open_sealed(key, c.data, "c");
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
  }
  // The header tests need no key: a file of another kind is reported without touching one.
  auto no_key = open_sealed(SecureBytes(), "T4VE", "c");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "c: not encrypted");
}

TEST(CryptoSealed, OpensOnlyWithItsKeyContextAndBytes) {
  SecureBytes key = sealed_test_key();
  std::string sealed = seal_bytes(key, seq(0x30, 24), "note text", "note-body/n1");
  // The message names n2, the context asked for, although the file was sealed for n1.
  const std::string not_decrypting = "note-body/n2: does not decrypt with this vault key";
  auto other_context = open_sealed(key, sealed, "note-body/n2");
  ASSERT_FALSE(other_context);
  EXPECT_EQ(other_context.error(), not_decrypting);
  auto other_key = open_sealed(SecureBytes(seq(0x11, 32)), sealed, "note-body/n1");
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), "note-body/n1: does not decrypt with this vault key");
  auto short_key = open_sealed(SecureBytes(seq(0x10, 31)), sealed, "note-body/n1");
  EXPECT_FALSE(short_key);

  // Starts at 5 because a change in the magic or version gives another message. The 9-byte text
  // makes a 54-byte file, so offsets 5 to 53 cover nonce, ciphertext and tag.
  for (size_t i = 5; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    auto opened = open_sealed(key, flipped, "note-body/n1");
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error(), "note-body/n1: does not decrypt with this vault key") << "byte " << i;
  }
  // The version byte: another value gives the version message; restored, the file opens again.
  std::string changed = sealed;
  changed[4] = 3;
  EXPECT_EQ(open_sealed(key, changed, "note-body/n1").error(),
            "note-body/n1: encryption format 3 is newer than this program");
  changed[4] = 1;
  auto restored = open_sealed(key, changed, "note-body/n1");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->view(), "note text");
}

TEST(CryptoSealed, AKeyOrNonceOfAnotherSizeIsTheCallersFault) {
  // Sealing throws for a 31-byte key, where open_sealed returns an error for one.
  EXPECT_THROW(seal_bytes(SecureBytes(seq(0, 31)), seq(0, 24), "x", "c"), std::invalid_argument);
  EXPECT_THROW(seal_bytes(sealed_test_key(), seq(0, 12), "x", "c"), std::invalid_argument);
}

}  // namespace
}  // namespace orvik
