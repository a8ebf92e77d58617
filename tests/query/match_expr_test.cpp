/*
 * Checks the full-text match expressions built for search rows. Plain values are split into words
 * and joined according to the mode, while a regular expression yields only words that a matching
 * text must contain. Such a prefilter may select too many notes but must not lose one, so the
 * expected result is nullopt wherever no required word can be derived. Quoting is tested first
 * because the expressions in both tables are made of quoted strings.
 */
#include "query/match_expr.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

// Field::Everything names its columns explicitly, in this order, as a braced column filter.
const std::string kAll = "{title body tags notebook ocr url}";

TEST(QueryMatchExpr, FtsQuote) {
  // A quote inside the string is doubled, so user text cannot end the string and be read as query
  // syntax.
  EXPECT_EQ(fts_quote("say \"hi\"", false), "\"say \"\"hi\"\"\"");
  // ё is folded to е with its case kept. The star stands outside the quotes, where it is the
  // prefix operator and not text.
  EXPECT_EQ(fts_quote("ёлка Ёж", true), "\"елка Еж\"*");
  // The explicit length carries the NUL into the string; built from the literal alone it would end
  // after "a". The NUL comes out as a space.
  EXPECT_EQ(fts_quote(std::string("a\0b", 3), false), "\"a b\"");
  EXPECT_EQ(fts_quote("", false), "\"\"");
}

TEST(QueryMatchExpr, RowsByMode) {
  struct Case {
    Field field;
    Mode mode;
    const char* value;
    std::optional<uint32_t> distance;
    std::optional<std::string> want;
  };
  // Pieces made only of punctuation are dropped, so "red , car" has two words and "... ?!" has
  // none and gives nullopt. A single word needs no parentheses and no NEAR. A missing distance
  // becomes 10, which differs from an explicit 0. Attachment names are looked up in the body
  // column.
  const Case cases[] = {
      {Field::Body, Mode::AllWords, "red car", {}, "body : (\"red\" AND \"car\")"},
      {Field::Body, Mode::AllWords, "red", {}, "body : \"red\""},
      {Field::Body, Mode::AllWords, "red , car", {}, "body : (\"red\" AND \"car\")"},
      {Field::Title, Mode::AnyWord, "red\u00a0car", {}, "title : (\"red\" OR \"car\")"},
      {Field::Tags, Mode::Prefix, "pro fin", {}, "tags : (\"pro\"* AND \"fin\"*)"},
      {Field::Title, Mode::Phrase, "red  car", {}, "title : \"red car\""},
      {Field::Url, Mode::Exact, " red  car ", {}, "url : \"red car\""},
      {Field::Body, Mode::Near, "red car", {}, "body : (NEAR(\"red\" \"car\", 10))"},
      {Field::Body, Mode::Near, "red car", 0u, "body : (NEAR(\"red\" \"car\", 0))"},
      {Field::Body, Mode::Near, "red", 3u, "body : \"red\""},
      {Field::Everything, Mode::AllWords, "x", {}, kAll + " : \"x\""},
      {Field::AttachmentName, Mode::Exact, "report.pdf", {}, "body : \"report.pdf\""},
      {Field::Ocr, Mode::AllWords, "Ёж \"q\"", {}, "ocr : (\"Еж\" AND \"\"\"q\"\"\")"},
      {Field::Body, Mode::AllWords, "... ?! --", {}, std::nullopt},
      {Field::Body, Mode::Near, "", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fts_match_expr(c.field, c.mode, c.value, c.distance), c.want) << c.value;
}

TEST(QueryMatchExpr, RegexPrefilters) {
  struct Case {
    Field field;
    const char* pattern;
    std::optional<std::string> want;
  };
  // A word counts only if its start is fixed: "foo" alone could sit inside "xfoo", which a word
  // index cannot find, so it gives nothing. An open end makes it a prefix: in "\bcolou?r\b" the u
  // is optional, so only "colo" is certain and the result is "colo"*. With alternatives, only
  // words outside them are required, as "baz" after "(foo|bar)". An unclosed group or bracket
  // gives no prefilter.
  const Case cases[] = {
      {Field::Title, "^foo", "title : \"foo\"*"},
      {Field::Title, "a|b", std::nullopt},
      {Field::Title, "(?x)\\bfoo\\b", std::nullopt},
      {Field::Title, "(?ix)\\bfoo\\b", std::nullopt},
      {Field::Title, "(?i:x)\\bfoo\\b", "title : \"foo\""},
      {Field::Everything, "\\bcar\\b", kAll + " : \"car\""},
      {Field::Title, "foo", std::nullopt},
      {Field::Title, "foo\\d+", std::nullopt},
      {Field::Body, "\\bred car\\b", "body : (\"red\" AND \"car\")"},
      {Field::Body, "(?i)\\bcar\\b", "body : \"car\""},
      {Field::Body, "\\bcolou?r\\b", "body : \"colo\"*"},
      {Field::Body, "\\bcars*\\b", "body : \"car\"*"},
      {Field::Body, "\\bcar+\\b", "body : \"car\"*"},
      {Field::Body, "\\bx?\\b", std::nullopt},
      {Field::Body, "\\ba{2}b", std::nullopt},
      {Field::Body, "\\bab{2}", "body : \"ab\"*"},
      {Field::Body, "\\bab{0,1}c\\b", std::nullopt},
      {Field::Body, "\\.net\\b", "body : \"net\""},
      {Field::Body, "\\b[a-z]+ing\\b", std::nullopt},
      {Field::Body, "\\b(foo|bar) baz\\b", "body : \"baz\""},
      {Field::Body, "(unclosed \\bfoo\\b", std::nullopt},
      {Field::Body, "[unclosed \\bfoo\\b", std::nullopt},
      {Field::Body, "^", std::nullopt},
      {Field::Body, "\\b{x}\\b", "body : \"x\""},
      {Field::AttachmentName, "^report\\.pdf$", "body : (\"report\" AND \"pdf\")"},
      // Escapes with a braced argument are never words the note must hold.
      {Field::Body, "\\b\\p{Lu}\\b", std::nullopt},
      {Field::Body, "\\b\\P{L}\\b", std::nullopt},
      {Field::Body, "\\bcaf\\x{e9}\\b", "body : \"caf\"*"},
      {Field::Body, "\\b\\x{e9}t\\b", std::nullopt},
      {Field::Body, "\\b\\o{101}bc\\b", std::nullopt},
      {Field::Body, "\\b\\N{U+41}bc\\b", std::nullopt},
      {Field::Body, "\\bfoo\\p{L}", "body : \"foo\"*"},
      {Field::Body, "\\bfoo\\pL", "body : \"foo\"*"},
      // A POSIX class inside brackets does not end the class early.
      {Field::Body, "[[:alpha:]]foo\\b", std::nullopt},
      {Field::Body, "\\bfoo[[:alpha:]]", "body : \"foo\"*"},
      // Quoting makes every character literal: no prefilter rather than a misread.
      {Field::Body, "\\Q(\\E\\bfoo\\b", std::nullopt},
      {Field::Body, "\\\\Q \\bfoo\\b", "body : (\"Q\" AND \"foo\")"},
      // A combining mark or private-use character belongs to the indexed word around it.
      {Field::Body, "\\bcafe\u0301s\\b", "body : \"cafe\"*"},
      {Field::Body, "\\bab\ue000cd\\b", "body : \"ab\"*"},
      // "{,n}" repeats zero or more times in newer engines and is literal in older ones.
      {Field::Body, "\\bfoo{,3}\\b", "body : \"fo\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_expr(c.field, Mode::Regex, c.pattern, std::nullopt), c.want) << c.pattern;
}

}  // namespace
}  // namespace orvik
