/*
 * Splits query strings into typed tokens and compares the result with expected values, mostly
 * through one table. The two tokenizer_describe overloads render a whole ParsedQuery as one
 * string, so a single table cell covers token order, negation, kind, value and flags together. The
 * tests after the table read token fields directly where exact bytes, letter case or flags matter.
 * The last one checks the lookups for the field and mode names that make up a row term such as
 * title.near5.
 */
#include "query/tokenizer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "query/builder.hpp"

namespace orvik {
namespace {

// A short readable form of a token: "-" when negated, the kind and its data.
std::string tokenizer_describe(const QueryToken& t) {
  std::string neg = t.negate ? "-" : "";
  // Text and InTitle print both flags, while Tag prints only the prefix flag, so the table cannot
  // tell a quoted tag from an unquoted one.
  std::string flags = fmt::format("{}{}", t.quoted ? ",quoted" : "", t.prefix ? ",prefix" : "");
  switch (t.kind) {
    case TokenKind::Text: return fmt::format("{}Text[{}{}]", neg, t.text, flags);
    case TokenKind::InTitle: return fmt::format("{}InTitle[{}{}]", neg, t.text, flags);
    case TokenKind::Notebook: return fmt::format("{}Notebook[{}]", neg, t.text);
    case TokenKind::Stack: return fmt::format("{}Stack[{}]", neg, t.text);
    case TokenKind::Tag: return fmt::format("{}Tag[{}{}]", neg, t.text, t.prefix ? ",prefix" : "");
    // Dates are printed through relative_date, which gives one spelling for equal dates: DAY-+7
    // shows as day-7 and day--0 as today.
    case TokenKind::Created: return fmt::format("{}Created[{}]", neg, relative_date(t.date));
    case TokenKind::Updated: return fmt::format("{}Updated[{}]", neg, relative_date(t.date));
    case TokenKind::Resource: return fmt::format("{}Resource[{}]", neg, t.text);
    case TokenKind::Source: return fmt::format("{}Source[{}]", neg, t.text);
    case TokenKind::SourceUrl: return fmt::format("{}SourceUrl[{}]", neg, t.text);
    case TokenKind::Todo:
      return fmt::format("{}Todo[{}]", neg,
                         t.todo == TodoState::Done ? "done" : t.todo == TodoState::Open ? "open" : "any");
    case TokenKind::Encryption: return fmt::format("{}Encryption", neg);
    case TokenKind::Trash: return fmt::format("{}Trash[{}]", neg, t.flag);
    case TokenKind::FieldRow:
      // The distance is glued to the mode name, so near+7 shows as near7, and a near without a
      // number shows as plain near.
      return fmt::format("{}Row[{}.{}{}:{}]", neg, field_name(t.field), mode_name(t.mode),
                         t.distance ? fmt::format("{}", *t.distance) : "", t.text);
  }
  // Reached only by a kind that has no case above, as each case returns.
  return "?";
}

// "any:" belongs to the whole query rather than to a token, so it is written once in front
// wherever it stood: "x -any:" gives "any Text[x]". The space after it stays even when no token
// follows.
std::string tokenizer_describe(const ParsedQuery& q) {
  std::string out = q.any ? "any " : "";
  for (size_t i = 0; i < q.tokens.size(); ++i) {
    if (i) out += " ";
    out += tokenizer_describe(q.tokens[i]);
  }
  return out;
}

struct Case {
  std::string query;
  std::string tokens;
};

TEST(QueryTokenizer, TableOfQueries) {
  // Two rules run through the rows. A known filter with an empty or unusable value gives no token
  // (tag:, trash:no, created:20230229, as 2023 has no 29 February), whereas an unknown name before
  // the colon leaves the whole term as text (foo:bar). The near distance has to fit 32 bits:
  // 4294967295 is accepted, and one more turns the term into plain text.
  const Case cases[] = {
      {"", ""},
      {" \t\n\u00a0\u3000", ""},
      {"-", ""},
      {"*", ""},
      {"\"!?.,\"", ""},
      {"- foo", "Text[foo]"},
      {"--foo", "-Text[-foo]"},
      {"-foo bar", "-Text[foo] Text[bar]"},
      {"red car", "Text[red] Text[car]"},
      // Doubled quotes stand for one; an unclosed phrase runs to the end.
      {"\"a \"\"b\"\" c\"", "Text[a \"b\" c,quoted]"},
      {"\"open phrase", "Text[open phrase,quoted]"},
      {"-\"no such\"x", "-Text[no such,quoted] Text[x]"},
      {"fo*o", "Text[foo]"},
      {"foo*", "Text[foo,prefix]"},
      {"\"foo*\"", "Text[foo*,quoted]"},
      {"foo\"bar", "Text[foo\"bar]"},
      // Unicode white space separates tokens.
      {"red\u00a0car\u2003bike\u3000x\u202fy", "Text[red] Text[car] Text[bike] Text[x] Text[y]"},
      {"red\u200bcar", "Text[red\u200bcar]"},  // zero-width space is no white space
      {"TAG:Work*", "Tag[work,prefix]"},
      {"tag:\"My Tag\"", "Tag[my tag]"},
      {"tag:\"x*\"", "Tag[x*]"},
      {"tag:", ""},
      {"tag:*", "Tag[,prefix]"},
      {"-tag:x", "-Tag[x]"},
      {"foo:bar tags:x", "Text[foo:bar] Text[tags:x]"},
      {"a:tag:b", "Text[a:tag:b]"},
      {":tag", "Text[:tag]"},
      {"any:", "any "},
      {"any:foo bar", "any Text[bar]"},
      {"x -any:", "any Text[x]"},
      {"trash:", "Trash[true]"},
      {"trash:no", ""},
      {"trash:false -trash:*", "Trash[false] -Trash[true]"},
      {"encryption:no", "Encryption"},
      {"todo:TRUE todo:false todo:* todo:maybe", "Todo[done] Todo[open] Todo[any]"},
      {"notebook:Work stack:\"Big Stack\" notebook:", "Notebook[work] Stack[big stack]"},
      {"resource:Image/* source:Clipper sourceurl:HTTP://X", "Resource[image/*] Source[clipper] SourceUrl[http://x]"},
      {"intitle:Hello* intitle:\"--\"", "InTitle[Hello,prefix]"},
      {"tag:a:b", "Tag[a:b]"},
      {"tag:\"a\"b c", "Tag[a] Text[b] Text[c]"},
      // Row terms: near forms, field and mode aliases.
      {"title.near5:\"red car\"", "Row[title.near5:red car]"},
      {"title.near5:red car", "Row[title.near5:red] Text[car]"},
      {"title.near:red", "Row[title.near:red]"},
      {"body.near+7:x", "Row[body.near7:x]"},
      {"title.nearx:red", "Text[title.nearx:red]"},
      {"title.near-1:red", "Text[title.near-1:red]"},
      {"title.near+:red", "Text[title.near+:red]"},
      {"title.near4294967296:red", "Text[title.near4294967296:red]"},
      {"title.near4294967295:red", "Row[title.near4294967295:red]"},
      {"ocr.phrase:abc", "Row[ocr.phrase:abc]"},
      {"ALL.Exact:Foo TEXT.regex:^a ATTACHMENT.prefix:rep tags.any_word:x",
       "Row[everything.exact:Foo] Row[body.regex:^a] Row[attachment_name.prefix:rep] Row[tags.any_word:x]"},
      {"-url.all_words:a:b", "-Row[url.all_words:a:b]"},
      {"title.exact:", ""},
      {"title.exact:\"\"", ""},
      {"created:day-7 updated:DAY-+7 created:day--0", "Created[day-7] Updated[day-7] Created[today]"},
      {"created:day- created:2024-01-31", ""},
      {"created:20240229 created:20230229", "Created[20240229]"},
      {"created:20240131T120000Z", "Created[20240131T120000]"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the query is
  // printed because the two descriptions alone would not identify the row.
  for (const auto& c : cases) EXPECT_EQ(tokenizer_describe(tokenize_query(c.query)), c.tokens) << "query: " << c.query;
}

// Search terms keep their case, unlike filter values, which are lower-cased. Inside quotes a star
// is an ordinary character, so it stays in the text and prefix remains false.
TEST(QueryTokenizer, TermsKeepTheirCaseAndQuotedTermsTheirStars) {
  auto q = tokenize_query("Grüße \"Ёлка*\"");
  ASSERT_EQ(q.tokens.size(), 2u);
  EXPECT_EQ(q.tokens[0].text, "Grüße");
  EXPECT_FALSE(q.tokens[0].quoted);
  EXPECT_EQ(q.tokens[1].text, "Ёлка*");
  EXPECT_TRUE(q.tokens[1].quoted);
  EXPECT_FALSE(q.tokens[1].prefix);
}

TEST(QueryTokenizer, ValuesAreLowercasedWithFullUnicodeRules) {
  // Lower-casing of values is full Unicode lower-casing.
  auto q = tokenize_query("tag:ΟΔΟΣ notebook:İstanbul");
  ASSERT_EQ(q.tokens.size(), 2u);
  // A Σ at the end of a word becomes ς instead of σ, so the lower-casing must look at neighbouring
  // letters and cannot map one character at a time.
  EXPECT_EQ(q.tokens[0].text, "οδος");
  // İ turns into two characters, i and a combining dot above, so a lower-cased value can be longer
  // than its input.
  EXPECT_EQ(q.tokens[1].text, "i\u0307stanbul");
}

TEST(QueryTokenizer, IllFormedUtf8IsReadLeniently) {
  // The literal is split after \xff because a hex escape would otherwise take in the following
  // "cd" as more digits. The lone \xc3 at the end begins a two-byte character that never finishes.
  auto q = tokenize_query(std::string("ab\xff" "cd tag:x\xc3"));
  ASSERT_EQ(q.tokens.size(), 2u);
  // The bad byte is replaced by U+FFFD, written here as its three UTF-8 bytes, and does not end
  // the token.
  EXPECT_EQ(q.tokens[0].text, "ab\xEF\xBF\xBD" "cd");
  EXPECT_EQ(q.tokens[1].kind, TokenKind::Tag);
}

// Names are matched without regard to case. A near with no number keeps an empty distance instead
// of a default, leading zeros are decimal (near012 is 12), and at most one plus sign is taken.
TEST(QueryTokenizer, RowTermNames) {
  EXPECT_EQ(row_term_field("Attachment_Name"), Field::AttachmentName);
  EXPECT_FALSE(row_term_field("attachments"));
  EXPECT_EQ(row_term_mode("NEAR")->distance, std::nullopt);
  EXPECT_EQ(row_term_mode("near012")->distance, 12u);
  EXPECT_FALSE(row_term_mode("near++1"));
  EXPECT_FALSE(row_term_mode("nearly"));
  EXPECT_EQ(row_term_mode("any_word")->mode, Mode::AnyWord);
}

}  // namespace
}  // namespace orvik
