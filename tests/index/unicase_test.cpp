#include "index/unicase.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <vector>

namespace orvik {
namespace {

int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(IndexUnicase, OrdersByFullLowerCase) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"Apple", "banana", -1},
      {"banana", "Apple", 1},
      {"apple", "APPLE", 0},
      {"ÄB", "äb", 0},
      {"a", "ab", -1},
      {"", "", 0},
      {"", "a", -1},
      {"\xC4\xB0", "i\xCC\x87", 0},  // U+0130 is "i" + U+0307
      {"\xC4\xB0x", "i\xCC\x87x", 0},
      {"\xC4\xB0", "i", 1},  // the combining dot makes it longer
      {"ΣΑΣ", "σασ", 0},     // final capital sigma: no context rule
      {"Ёлка", "ёлка", 0},
      {"Ёлка", "елка", 1},   // case folding only, no letter folding
      {"\xFF", "\xEF\xBF\xBD", 0},           // a lone byte is U+FFFD
      {"\xFF", "\xEE\x80\x80", 1},           // after U+E000, below U+FFFD
      {"\xFF", "\xF0\x9F\x98\x80", -1},      // before U+1F600
      {"\xE2\x82", "\xEF\xBF\xBD", 0},       // a truncated sequence is one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx", 0},
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},  // no maximal subpart: one each
      {"Z", "[", 1},  // letters fold before comparing: 'z' > '['
      {"\xC3\x80", "\xC3\xA0", 0},  // À à
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(unicase_compare(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(unicase_compare(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

// The comparison lower-cases one character at a time with the simple mapping, plus U+0130. This
// checks that against ICU's full, context-free lower-casing of each single character.
TEST(IndexUnicase, PerCharacterMappingMatchesIcuFullLowerCase) {
  int mismatches = 0;
  for (UChar32 c = 0xC0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, c);
    UChar out[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t out_len = u_strToLower(out, 8, in, in_len, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::u32string full;
    for (int32_t i = 0; i < out_len;) {
      UChar32 d;
      U16_NEXT(out, i, out_len, d);
      full.push_back(static_cast<char32_t>(d));
    }
    std::u32string ours = c == 0x130 ? std::u32string{U'i', U'\u0307'} : std::u32string{static_cast<char32_t>(u_tolower(c))};
    if (full != ours && ++mismatches < 10) ADD_FAILURE() << "U+" << std::hex << c;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvik
