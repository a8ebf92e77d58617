/*
 * Compiles patterns with SearchRegex and runs them over short and long texts to settle three
 * things: matching is Unicode-aware and case-sensitive, certain constructs are refused with exact
 * messages, and matching work is bounded. Compiling and searching each give back either a value or
 * an error text, so a refused pattern shows at compile time and an exhausted limit at search time.
 * Plain match checks go through one helper that records either error as a failure, while the
 * refusal and limit tests call the class directly to read the error itself.
 */
#include "query/search_regex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvik {
namespace {

// An error at either step is recorded as a test failure before false is returned, so
// EXPECT_FALSE(matches(...)) cannot pass merely because the pattern was refused.
bool matches(const char* pattern, std::string_view text) {
  auto re = SearchRegex::compile(pattern);
  EXPECT_TRUE(re) << pattern << ": " << re.error();
  if (!re) return false;
  auto m = re->search(text);
  EXPECT_TRUE(m) << pattern << ": " << m.error();
  return m && *m;
}

TEST(QuerySearchRegex, UnicodeAwareAndCaseSensitive) {
  EXPECT_FALSE(matches("Car", "my car"));
  EXPECT_TRUE(matches("(?i)car", "my CAR"));
  // With ASCII-only classes ё would not be a word character, and \b between the space and ё would
  // find no boundary.
  EXPECT_TRUE(matches("\\bёлка\\b", "зелёная ёлка."));
  EXPECT_TRUE(matches("^\\w+$", "Ärger"));
  EXPECT_TRUE(matches("\\d", "٣"));  // Arabic-Indic digit three
  EXPECT_TRUE(matches("\\p{Cyrillic}", "abc ж"));
  EXPECT_TRUE(matches("[[:alpha:]]{3}", "żółw"));
  EXPECT_TRUE(matches("^.$", "ж"));  // one character, two bytes
  EXPECT_TRUE(matches("^", ""));
  // "baab" holds a run of exactly two a's, so a{2,} matches and a{3} in the next line does not.
  EXPECT_TRUE(matches("a{2,}", "baab"));
  EXPECT_FALSE(matches("a{3}", "baab"));
  // Text that is not valid UTF-8 is searched, not refused.
  EXPECT_TRUE(matches("ok", std::string("\xff ok")));
}

TEST(QuerySearchRegex, RefusedPatterns) {
  // Messages are compared in full, offsets included: for "(" offset 1 is the end of the pattern,
  // and for a\Cb offset 3 is just past the \C.
  const std::pair<const char*, const char*> cases[] = {
      {"(", "invalid regular expression: missing closing parenthesis at offset 1"},
      {"(a)\\1", "invalid regular expression: back-references are not supported"},
      {"(?<w>a)\\k<w>", "invalid regular expression: back-references are not supported"},
      {"(a)\\g{-1}", "invalid regular expression: back-references are not supported"},
      {"(?P<w>a)(?P=w)", "invalid regular expression: back-references are not supported"},
      {"foo(?=bar)", "invalid regular expression: look-around assertions are not supported"},
      {"foo(?!bar)", "invalid regular expression: look-around assertions are not supported"},
      {"(?<=foo)bar", "invalid regular expression: look-around assertions are not supported"},
      {"(?<!foo)bar", "invalid regular expression: look-around assertions are not supported"},
      {"(*pla:foo)", "invalid regular expression: look-around assertions are not supported"},
      {"(*negative_lookbehind:a)b", "invalid regular expression: look-around assertions are not supported"},
      {"(?(?=a)a|b)", "invalid regular expression: look-around assertions are not supported"},
      {"a\\Cb", "invalid regular expression: using \\C is disabled by the application at offset 3"},
  };
  for (const auto& [pattern, error] : cases) {
    auto re = SearchRegex::compile(pattern);
    ASSERT_FALSE(re) << pattern;
    EXPECT_EQ(re.error(), error);
  }
  // Look-around spelled inside a class, an escape or quoting is ordinary text.
  EXPECT_TRUE(matches("[(?=]x", "=x"));
  // The escaped parenthesis is a literal made optional by "?", so "=x" matches with no parenthesis
  // at all.
  EXPECT_TRUE(matches("\\(?=x", "=x"));
  EXPECT_TRUE(matches("\\Q(?=\\Ex", "(?=x"));
  EXPECT_TRUE(matches("(?:a|b)+c", "abac"));
}

// A (?#...) comment ends at the first ")", so in "(?#[)(?=a)" the "[" opens no class and the
// look-ahead after it is real. Under (?x) a "#" comment runs to the line break, and what follows
// that is live again.
TEST(QuerySearchRegex, CommentsCannotHideLookAround) {
  // Each comment holds text that a plain scan would take for the start of a class or of quoting.
  for (const char* pattern : {"(?#[)(?=a)", "(?#\\Q)(?!a)b", "(?x)#[\n(?=a)", "(?x:#\\Q\n)(?<=a)b",
                              "(?#[)(*pla:a)", "(?#[)(?(?=a)a|b)"}) {
    auto re = SearchRegex::compile(pattern);
    ASSERT_FALSE(re) << pattern;
    EXPECT_EQ(re.error(), "invalid regular expression: look-around assertions are not supported");
  }
  // Look-around spelled inside a comment is no group.
  EXPECT_TRUE(matches("(?#(?=a)x", "x"));
  EXPECT_TRUE(matches("(?x)# (?=a)\nb", "b"));
}

// The closing "!" makes "$" fail after 40 a's, and (a+)+ can split that run in 2^39 ways, so only
// a limit ends the search.
TEST(QuerySearchRegex, CatastrophicBacktrackingEndsWithAClearError) {
  auto re = SearchRegex::compile("^(a+)+$");
  ASSERT_TRUE(re) << re.error();
  auto m = re->search(std::string(40, 'a') + "!");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(),
            "regular expression \"^(a+)+$\" is too complex to search with (match limit exceeded); simplify it");

  auto nested = SearchRegex::compile("(\\w+\\s?)*$");
  ASSERT_TRUE(nested) << nested.error();
  auto n = nested->search(std::string(5000, 'x') + "!");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().find("too complex"), std::string::npos) << n.error();
}

// From position 0 the two a+ can share 2000 a's in about two million ways, and all start positions
// together come to more than a billion. A limit counted afresh for each start would not stop this.
TEST(QuerySearchRegex, OneBudgetCoversEveryStartPosition) {
  // Each start position alone stays under the step limit; together they would run for minutes.
  for (const char* pattern : {"a+a+a#a", "\\w+\\w+\\w!\\w"}) {
    auto re = SearchRegex::compile(pattern);
    ASSERT_TRUE(re) << re.error();
    std::string text(2000, 'a');
    // The text ends right after "#" or "!", so the pattern's last atom has nothing left to match
    // and every split gets tried.
    text += pattern[0] == 'a' ? "#" : "!";
    auto m = re->search(text);
    ASSERT_FALSE(m) << pattern;
    EXPECT_EQ(m.error(), fmt::format("regular expression \"{}\" is too complex to search with (match limit exceeded); "
                                     "simplify it",
                                     pattern));
  }
  // An ordinary pattern still finds its match far into a long text.
  std::string text;
  while (text.size() < 200'000) text += "lorem ipsum dolor ";
  // The only digit is the last character, so the shared budget must still leave room for a scan
  // over 200,000 bytes.
  EXPECT_TRUE(matches("[a-z]+ [a-z]+ [0-9]", text + "sit amet 7"));
}

// The leading setting compiles without error, yet the search must still stop as it does without
// it.
TEST(QuerySearchRegex, APatternCannotRaiseItsOwnLimit) {
  auto re = SearchRegex::compile("(*LIMIT_MATCH=4000000000)^(a+)+$");
  ASSERT_TRUE(re) << re.error();
  auto m = re->search(std::string(40, 'a') + "!");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("too complex"), std::string::npos) << m.error();
}

}  // namespace
}  // namespace orvik
