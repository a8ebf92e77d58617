// Base64 and hex decoding: one accepted text per byte string.
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/hex.hpp"

namespace orvik {
namespace {

TEST(Base64, StandardAlphabetWithPaddingRoundTrips) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, OnlyCanonicalTextDecodes) {
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm8", "Zm9=", "Zg==Zg==", " Zg==", "Zg==\n", "-_-_", "Z===", "!!"}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(from_hex("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(from_hex(""), std::string());
  for (const char* text : {"0", "abc", "0g", " 00", "0x00"}) EXPECT_FALSE(from_hex(text).has_value()) << text;
}

}  // namespace
}  // namespace orvik
