/*
 * Tests the part of a search that checks note text itself instead of relying on the index. The
 * first tests match single strings without a database. The others write notes through
 * QueryIndexTest, then either call fill_adv_hits and read its table with hits(), or run a whole
 * search, which drops that table at the end. They cover which notes become candidates, how rows
 * narrow each other, the limits on notes and matching work, and that a regex prefilter loses no
 * match.
 */
#include "query/scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "index/index_fixture.hpp"
#include "query/match_expr.hpp"
#include "query/search_regex.hpp"
#include "query_fixture.hpp"

namespace orvik {
namespace {

using testing::make_note;
using Strings = std::vector<std::string>;

TextMatcher matcher(Mode mode, const std::string& value, std::optional<uint32_t> distance = std::nullopt) {
  auto m = prepare_matcher(ScanRow{value, std::nullopt, distance, 0, false, mode, Field::Body});
  // Fatal assertions work only in functions returning void, so this records the failure and hands
  // back an empty matcher.
  EXPECT_TRUE(m) << m.error();
  return m ? std::move(*m) : TextMatcher{};
}

TEST(QueryScanMatch, TableOfTexts) {
  struct Case {
    Mode mode;
    std::string value;
    std::optional<uint32_t> distance;
    std::string text;
    bool want;
  };
  // Exact ignores case and wants a word boundary only where the value itself has a word character
  // at that end: "c++" is found in "c++x" but not in "xc++". Near counts the words in between, in
  // either order, so "red big old car" has two and fails a distance of 1; with no distance, ten
  // pass and eleven fail. The largest uint32_t distance must not overflow. When the value has no
  // words, AllWords and Prefix hold, AnyWord and Phrase fail, and Near needs a text that is not
  // empty.
  const Case cases[] = {
      {Mode::Exact, "car", {}, "My Car.", true},
      {Mode::Exact, "car", {}, "cars", false},
      {Mode::Exact, "car", {}, "scar", false},
      {Mode::Exact, "car", {}, "scar car", true},  // the search goes on past an occurrence that does not count
      {Mode::Exact, "car", {}, "car", true},
      {Mode::Exact, ".net", {}, "asp.net", true},
      {Mode::Exact, "c++", {}, "c++x", true},
      {Mode::Exact, "c++", {}, "xc++", false},
      {Mode::Exact, "", {}, "anything", false},
      {Mode::Exact, "ёлка", {}, "Зелёная ЕЛКА", true},
      {Mode::Exact, "елка", {}, "ёлка", true},
      {Mode::Exact, "straße", {}, "STRASSE straße", true},
      {Mode::Exact, "ж", {}, "жук ж", true},
      {Mode::Exact, "ж", {}, "жук", false},
      {Mode::Exact, "a b", {}, "xa b", false},
      {Mode::Regex, "Car", {}, "car", false},
      {Mode::Regex, "(?i)car", {}, "car", true},
      {Mode::Regex, "ёлка", {}, "Ёлка", false},
      {Mode::Near, "red car", 1u, "red big car", true},
      {Mode::Near, "red car", 1u, "red big old car", false},
      {Mode::Near, "red car", 1u, "car, big red", true},
      {Mode::Near, "red car", {}, "red 1 2 3 4 5 6 7 8 9 10 car", true},
      {Mode::Near, "red car", {}, "red 1 2 3 4 5 6 7 8 9 10 11 car", false},
      {Mode::Near, "red car", 4294967295u, "red 1 2 3 4 5 6 7 8 9 10 11 car", true},
      {Mode::Near, "red red", 0u, "red", true},
      {Mode::Near, "...", {}, "red", true},
      {Mode::Near, "...", {}, "", false},
      {Mode::AllWords, "red car", {}, "CAR, red!", true},
      {Mode::AllWords, "red car", {}, "red cars", false},
      {Mode::AllWords, "?!", {}, "", true},
      {Mode::AnyWord, "red car", {}, "a car", true},
      {Mode::AnyWord, "?!", {}, "a car", false},
      {Mode::Phrase, "red car", {}, "a red, car", true},
      {Mode::Phrase, "red car", {}, "car red", false},
      {Mode::Phrase, "?!", {}, "?!", false},
      {Mode::Prefix, "re ca", {}, "Red Carpet", true},
      {Mode::Prefix, "re ca", {}, "red", false},
      {Mode::Prefix, "?!", {}, "", true},
  };
  for (const auto& c : cases) {
    auto got = match_text_row(matcher(c.mode, c.value, c.distance), c.text);
    // An error is kept apart from "no match"; stopping here also avoids reading a result that is
    // not there.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << mode_name(c.mode) << " " << c.value << " in " << c.text;
  }
}

TEST(QueryScanMatch, AttachmentNamesDepthFirst) {
  // A node's own name comes before those nested in it. A name that is not a string, a node without
  // attrs and an array item that is no object are passed over without ending the walk.
  Json doc = Json::parse(R"({"type": "doc", "content": [
      {"type": "attachment", "attrs": {"name": "a.pdf"}, "content": [{"type": "attachment", "attrs": {"name": "b.pdf"}}]},
      {"type": "paragraph", "content": [{"type": "attachment", "attrs": {"name": 5}},
                                        {"type": "attachment", "attrs": {"name": "c.pdf"}}]},
      {"type": "attachment"}, "junk", {"type": "attachment", "attrs": {"name": "d.pdf"}}]})");
  EXPECT_EQ(attachment_names(doc), (Strings{"a.pdf", "b.pdf", "c.pdf", "d.pdf"}));
  EXPECT_TRUE(attachment_names(Json("x")).empty());
}

TEST(QueryScanMatch, BadPatternFailsPreparation) {
  // The pattern is refused while the matcher is prepared, before there is any text to test.
  auto m = prepare_matcher(ScanRow{"(a)\\1", std::nullopt, std::nullopt, 0, false, Mode::Regex, Field::Body});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "invalid regular expression: back-references are not supported");
}

class QueryScan : public testing::QueryIndexTest {
 protected:
  // Reads the hits of one row by its number. It works only after a direct fill_adv_hits, since
  // search() and search_builder() drop the table before they return.
  std::expected<Strings, std::string> hits(int64_t row) {
    return select_ids(fmt::format("n.id IN (SELECT id FROM adv_hits WHERE row = {})", row), {});
  }
};

TEST_F(QueryScan, TagPhrasesFollowTagOrder) {
  add_tag("t-a", "A");
  add_tag("t-b", "b");
  Json ab = make_note("n-ab", "x");
  // No tag row exists for t-gone. It must add no name and no blank line, or the pattern below,
  // which allows exactly two lines, would not match.
  ab["tags"] = {"t-a", "t-b", "t-gone"};
  add_note(ab);
  Json ba = make_note("n-ba", "y");
  ba["tags"] = {"t-b", "t-a"};
  add_note(ba);
  // Tag names are matched as one text in the note's own order, one per line: n-ab reads "A" then
  // "b" and holds the phrase, n-ba reads the reverse and does not.
  ScanRow phrase{"a b", std::nullopt, std::nullopt, 0, false, Mode::Phrase, Field::Tags};
  ASSERT_TRUE(fill_adv_hits(db_, vault(), "n.deleted_at IS NULL", {}, {phrase}, true, true));
  EXPECT_EQ(hits(0), Strings{"n-ab"});
  auto ids = search("tags.regex:\"^A\\nb$\"");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Strings{"n-ab"});
}

TEST_F(QueryScan, OcrRowsScanAnEmptyText) {
  add_note(make_note("n-one", "one", {"text"}));
  add_note(make_note("n-two", "two"));
  // The word is in the body of n-one, but an OCR row must not look there.
  auto ids = search("ocr.exact:text");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Strings{});
  // Neither note has OCR text, yet both are tested against an empty one, and "^" matches it.
  ids = search("ocr.regex:^");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Strings{"n-one", "n-two"}));
}

TEST_F(QueryScan, UnreadableNotesAreReportedAndCatalogNotesSkipped) {
  add_note(make_note("n-gone", "alpha"));
  add_note(make_note("n-bad", "alpha"));
  add_note(make_note("n-here", "alpha"));
  add_note(make_note("n-catalog", "alpha"), /*with_file=*/false);
  // The file is removed after indexing, so the index still offers the note as a candidate and only
  // the read fails.
  std::filesystem::remove(vault() / "notes/n-/n-gone/note.json");
  testing::write_bytes(vault() / "notes/n-/n-bad/note.json", "{not json");

  // Capturing has to begin before the search, whose messages it collects.
  testing::DiagCapture diag;
  auto ids = search("title.exact:alpha");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Strings{"n-here"});
  auto lines = diag.lines();
  // Fatal because the two lines are indexed below; n-catalog has no file path and causes no
  // message.
  ASSERT_EQ(lines.size(), 2u);
  // Sorting makes the check independent of the order in which notes are scanned: "parsing" comes
  // before "reading".
  std::sort(lines.begin(), lines.end());
  EXPECT_TRUE(lines[0].starts_with("[search] parsing ")) << lines[0];
  EXPECT_NE(lines[0].find("n-bad"), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("[search] reading ")) << lines[1];
  EXPECT_NE(lines[1].find("n-gone"), std::string::npos);

  // A negated row keeps the notes it could not read or that are only in the catalog.
  ids = search("-title.exact:alpha");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Strings{"n-bad", "n-catalog", "n-gone"}));
}

TEST_F(QueryScan, CandidateLimit) {
  // Inserts 20001 rows directly, one above the limit, with paths shaped like those of add_note but
  // no files behind them.
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20001) "
       "INSERT INTO notes(id, rel_path) SELECT printf('n-%05d', i), printf('notes/n-/n-%05d/note.json', i) FROM k");
  // "^" matches even an empty text and the row has no match expression, so nothing but the base
  // condition limits the candidates.
  ScanRow row{"^", std::nullopt, std::nullopt, 0, false, Mode::Regex, Field::Ocr};
  auto r = fill_adv_hits(db_, vault(), "n.deleted_at IS NULL", {}, {row}, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "string \"^\" is checked against note text, and more than 20000 notes match it. Narrow the query: add "
            "a word, notebook, tag or dates");

  // Leaves exactly 20000 candidates, which is still allowed.
  exec("DELETE FROM notes WHERE id = 'n-00001'");
  testing::DiagCapture diag;
  r = fill_adv_hits(db_, vault(), "n.deleted_at IS NULL", {}, {row}, true, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(diag.lines().size(), 20000u);  // every candidate was read (and is missing)
}

TEST_F(QueryScan, NegatedRowUnderAnyDoesNotNarrowOtherRows) {
  add_note(make_note("n-a", "alpha", {"beta"}));
  add_note(make_note("n-b", "gamma", {"zeta"}));
  add_note(make_note("n-c", "delta", {"beta"}));
  // n-a matches the second row although the negated first row hits it.
  auto ids = search("any: -body.exact:beta title.exact:alpha");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Strings{"n-a", "n-b"}));
  ids = search("any: -body.regex:^beta title.regex:^alpha$");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Strings{"n-a", "n-b"}));

  // Without any:, every row must hold, and a negated row may narrow the rest.
  ids = search("-body.exact:beta title.exact:alpha");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Strings{});
  ids = search("body.exact:beta -title.exact:alpha");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Strings{"n-c"});
}

TEST_F(QueryScan, PositiveRowsNarrowLaterRowsOnlyInAllMode) {
  add_note(make_note("n-a", "alpha", {"one"}));
  add_note(make_note("n-b", "beta", {"two"}));
  // The fourth value is the row number that hits() asks for. Only the first row has a match
  // expression; the second is checked on text alone.
  std::vector<ScanRow> rows = {
      {"alpha", "title : \"alpha\"", std::nullopt, 0, false, Mode::Exact, Field::Title},
      {"two", std::nullopt, std::nullopt, 1, false, Mode::Exact, Field::Body},
  };
  // The first flag requires all rows to hold. The title row leaves only n-a, so the body row is
  // never tried on n-b, the one note containing "two".
  ASSERT_TRUE(fill_adv_hits(db_, vault(), "n.deleted_at IS NULL", {}, rows, true, true));
  EXPECT_EQ(hits(1), Strings{});  // n-b was no candidate any more
  // With the flag off a note may satisfy any row, so each row is tested against both notes.
  ASSERT_TRUE(fill_adv_hits(db_, vault(), "n.deleted_at IS NULL", {}, rows, false, true));
  EXPECT_EQ(hits(0), Strings{"n-a"});
  EXPECT_EQ(hits(1), Strings{"n-b"});
}

TEST_F(QueryScan, CatastrophicRegexEndsTheSearchWithAClearError) {
  // The final "!" makes "$" fail, and the nested repeats then allow a number of ways to divide the
  // forty letters that doubles with each letter.
  add_note(make_note("n-a", std::string(40, 'a') + "!"));
  add_note(make_note("n-b", "b"));
  // One note over the match limit fails the whole search; skipping it would return a list that
  // looks complete.
  auto ids = search("title.regex:^(a+)+$");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(),
            "regular expression \"^(a+)+$\" is too complex to search with (match limit exceeded); simplify it");
  ids = search("title.regex:(a)\\1");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "invalid regular expression: back-references are not supported");
}

// Each of these notes costs `a+a+a#a` just under the limit of one text; together they must not add
// up to a search that runs for a minute.
TEST_F(QueryScan, ARegexSearchHasOneStepBudgetForAllItsNotes) {
  // There is no "#" in the text, so a backtracking matcher tries each start and each split of the
  // run between the two "a+" before it gives up.
  const std::string text(300, 'a');
  const std::string pattern = "a+a+a#a";
  // Shows first that a single note ends with a plain "no match". The error expected later can then
  // come only from the sum over many notes.
  auto one = match_text_row(matcher(Mode::Regex, pattern), text);
  ASSERT_TRUE(one) << "one note alone stays within its own limit: " << one.error();
  EXPECT_FALSE(*one);
  for (int i = 0; i < 1000; ++i) add_note(make_note(fmt::format("n-{:04}", i), "t", {text}));

  // A steady clock is not moved by changes to the system time, so the measured span stays valid.
  const auto start = std::chrono::steady_clock::now();
  auto ids = search_builder({Row{Field::Body, Mode::Regex, pattern, false, std::nullopt}}, false);
  const auto took = std::chrono::steady_clock::now() - start;
  // Puts the measured time into the test report, so a slowdown is visible before the bound is
  // reached.
  RecordProperty("too_complex_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_FALSE(ids) << ids->size() << " hits";
  EXPECT_EQ(ids.error(),
            "regular expression \"a+a+a#a\" is too complex to search with (match limit exceeded); simplify it");
  // A generous bound for a loaded machine; without the shared budget this search takes minutes there.
  EXPECT_LT(took, std::chrono::seconds(20));

  // The budget is the search's own: the next search over the same notes starts afresh.
  ids = search_builder({Row{Field::Body, Mode::Regex, "^a{300}$", false, std::nullopt}}, false);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->size(), 1000u);
}

// Whatever its prefilter, a regular-expression row finds exactly the notes whose text the pattern
// matches when every note is tested.
TEST_F(QueryScan, RegexPrefilterNeverLosesAMatch) {
  // The texts sit near the edges of what counts as a word: é as one character and as e with a
  // combining mark, underscores, hyphens, digits joined to letters, and literal text that looks
  // like regex syntax.
  const Strings texts = {
      "café au lait",
      "cafe\u0301 au lait",
      "naïve art",
      "x_foo_y",
      "foo-bar",
      "foobar",
      "fooo",
      "the colour red",
      "colors",
      "asp.net",
      "ёлка зелёная",
      "{,3} literal",
      "Lu e9 literal",
      "C++ code",
      "a{2}b",
      "s",
      "Straße",
      "100km",
  };
  // Two-digit numbers make id order equal to list order, so the expected ids below need no
  // sorting.
  for (size_t i = 0; i < texts.size(); ++i) add_note(make_note(fmt::format("n-{:02}", i), "t", {texts[i]}));

  const Strings patterns = {
      "\\bcafe\\b",    "\\bcaf\\x{e9}\\b", "caf\\x{e9}",     "\\b\\p{Lu}\\w+", "\\bfoo\\b",        "\\bfoo",
      "foo\\b",        "\\bcolou?rs?\\b",  "\\bcolou?r\\b",  "\\.net\\b",      "\\bёлка\\b",       "\\bfoo{,3}\\b",
      "\\bcd\\b",      "\\be9\\b",         "\\b\\x{e9}",     "\\bLu\\b",       "[[:alpha:]]ar\\b", "\\bna\\x{ef}ve\\b",
      "\\w+_foo",      "^the\\s",          "lait$",          "\\bC\\+\\+",     "a\\{2\\}b",        "\\bs\\b",
      "\\b\\p{L}\\b",  "\\b\\d+km\\b",     "\\bStra\\x{df}e", "\\b\\N{U+61}b", "^\\Qa{2}\\E",      "\\bab\\W",
      "(?i)\\bSTRASSE\\b", "\\b100",       "\\{,3\\}",
  };
  for (const auto& pattern : patterns) {
    // The expected list comes from running the pattern over every text directly, with no index and
    // no prefilter involved.
    auto re = SearchRegex::compile(pattern);
    ASSERT_TRUE(re) << pattern << ": " << re.error();
    Strings want;
    // A text on which matching fails counts as no hit, the same as one that does not match.
    for (size_t i = 0; i < texts.size(); ++i)
      if (auto m = re->search(texts[i]); m && *m) want.push_back(fmt::format("n-{:02}", i));
    // The same pattern now goes through its prefilter. For "\bcolou?r\b" the prefix "colo" selects
    // both "the colour red" and "colors"; testing the text then drops "colors", where an s follows
    // the r, and leaves n-07.
    auto ids = search_builder({Row{Field::Body, Mode::Regex, pattern, false, std::nullopt}}, false);
    ASSERT_TRUE(ids) << pattern << ": " << ids.error();
    // Printing the prefilter shows whether a missing note was lost by the match expression or by
    // the text test.
    EXPECT_EQ(*ids, want) << "pattern " << pattern << " with prefilter "
                          << fts_match_expr(Field::Body, Mode::Regex, pattern, std::nullopt).value_or("(none)");
  }
}

}  // namespace
}  // namespace orvik
