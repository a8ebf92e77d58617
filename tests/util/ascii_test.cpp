// ASCII case folding and trimming used on protocol text.
#include <gtest/gtest.h>

#include "util/ascii.hpp"

namespace orvik {
namespace {

TEST(Ascii, LowerFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"Content-Type", "content-type"},
      {"HTTPS://Example.ORG", "https://example.org"},
      {"@[`{", "@[`{"},                       // the neighbours of A-Z and a-z stay
      {"\xC3\x84rger \xC3\x9F", "\xC3\x84rger \xC3\x9F"},  // UTF-8 bytes pass through
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\x9F\xD0\xA0\xD0\x98"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
  static_assert(ascii_lower('Z') == 'z' && ascii_lower('z') == 'z' && ascii_lower('\xC4') == '\xC4');
}

TEST(Ascii, TrimTakesTheSixWhiteSpacesAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\n\v\f\r text \t\n\v\f\r", "text"},
      {"  inner  space  ", "inner  space"},
      {"\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0"},  // a no-break space is not ASCII white space
      {"\x1F" "x\x1F", "\x1F" "x\x1F"},
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii_white_space(c.in), c.out) << c.in;
  // The answer is a view into the caller's text, not a copy.
  std::string_view text = "  kept  ";
  EXPECT_EQ(trim_ascii_white_space(text).data(), text.data() + 2);
}

}  // namespace
}  // namespace orvik
