// Base64 and hex decoding: one accepted text per byte string.
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/hex.hpp"

namespace orvik {
namespace {

// The last pair covers the two characters outside letters and digits: FB FF BF splits into the
// six-bit values 62, 63, 62, 63, written "+/+/".
TEST(Base64, StandardAlphabetWithPaddingRoundTrips) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, OnlyCanonicalTextDecodes) {
  // "Zh==" carries the same eight data bits as "Zg==", but its unused low bits are not zero.
  // Accepting it would give the byte "f" two texts.
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm8", "Zm9=", "Zg==Zg==", " Zg==", "Zg==\n", "-_-_", "Z===", "!!"}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Base64, RefusalsNameTheirFault) {
  // Offsets count bytes from zero. A bad byte is reported ahead of a bad length: the first text
  // has nine bytes, yet its line feed is what gets named.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\nZg==", "invalid byte 0x0A at offset 4"},
      {"Zm9v Zg==", "invalid byte 0x20 at offset 4"},
      {"Zm9v-_==", "invalid character \"-\" at offset 4"},
      {"Zm9v\xd0\x96", "invalid byte 0xD0 at offset 4"},
      {"Zm9vZg", "length 6 is not a multiple of 4"},
      {"Zm8", "length 3 is not a multiple of 4"},
      {"Zg==Zg==", "data after the padding at offset 4"},
      {"Zm9vZ===", "too much padding at offset 5"},
      {"Zh==", "stray bits in the last character at offset 1"},
      {"Zm9=", "stray bits in the last character at offset 2"},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = base64_decode_explained(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
  std::string all;
  // Covers every byte value, NUL included; 256 bytes leave one over after 85 groups of three, so
  // the text ends in "==".
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode_explained(base64_encode(all)), all);
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  // The explicit length is needed because the expected bytes begin with a NUL.
  EXPECT_EQ(from_hex("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(from_hex(""), std::string());
  for (const char* text : {"0", "abc", "0g", " 00", "0x00"}) EXPECT_FALSE(from_hex(text).has_value()) << text;
}

}  // namespace
}  // namespace orvik
