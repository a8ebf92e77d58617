#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik {
namespace {

#define R "\xEF\xBF\xBD"

struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};

const std::vector<Utf8Case>& cases() {
  static const std::vector<Utf8Case> all = {
      {"valid mixed scripts", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a" R "z"},
      {"two stray continuations", "\x80\xBF", R R},
      {"overlong two-byte lead", "\xC0\xAF", R R},
      {"lead F5 and above", "\xF5\x80", R R},
      {"truncated three-byte at end", "\xE2\x82", R},
      {"truncated three-byte before ASCII", "\xE2\x82z", R "z"},
      {"truncated four-byte", "\xF0\x9F\x98z", R "z"},
      {"surrogate D800", "\xED\xA0\x80", R R R},
      {"overlong three-byte E0 80", "\xE0\x80\x80", R R R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      {"lead then lead", "\xC3\xC3\xA9", R "\xC3\xA9"},
      {"Unicode 3.9 example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" R R R "b" R "c" R R "d"},
      {"empty", "", ""},
  };
  return all;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  for (const auto& c : cases()) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.name;
  }
}

// Runs of ASCII are checked a word at a time: each case again with ASCII before and after it of
// every length up to two words, so that its bytes stand at every place in a word and across two.
TEST(Utf8, SequencesAreJudgedTheSameWhereverTheyStandAmongAscii) {
  for (const auto& c : cases()) {
    for (size_t before = 0; before <= 16; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'h'), tail(after, 't');
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(before) + " before, " + std::to_string(after) +
                     " after");
        EXPECT_EQ(utf8_valid(head + c.in + tail), c.in == c.out);
        EXPECT_EQ(utf8_lossy(head + c.in + tail), head + c.out + tail);
      }
    }
  }
}

}  // namespace
}  // namespace orvik

#undef R
