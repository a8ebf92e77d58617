// Query text to builder records and back: the written forms, the refusals, and round trips.
#include <gtest/gtest.h>

#include "search/convert.hpp"

namespace orvik {
namespace {

// negate comes before distance, so a near row that is not negated has to spell out the false:
// convert_row(Field::Url, Mode::Near, "a", false, 5). Leaving distance out means a near without a
// number, not a distance of 0.
Row convert_row(Field field, Mode mode, std::string value, bool negate = false, std::optional<uint32_t> distance = {}) {
  return Row{field, mode, std::move(value), negate, distance};
}

// A refusal is recorded as a failure and answered with an empty search, so the calling test can go
// on to its other checks.
BuilderSearch rows_of(std::string_view query) {
  auto r = query_to_rows(query);
  EXPECT_TRUE(r) << query << ": " << r.error();
  return r ? *r : BuilderSearch{};
}

// Returns a marker instead of an empty string on error, because empty text is the proper result
// for an empty search.
std::string convert_text_of(const BuilderSearch& search) {
  auto r = rows_to_query(search);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string("<error>");
}

// The dumped text is compared, not the parsed JSON, so the order of the keys is part of what is
// checked, along with null for unset filters and false for the two flags.
TEST(QueryToRows, AnEmptyQueryAnswersNoRowsAndEmptyFiltersInTheirKeyOrder) {
  for (const char* query : {"", "  \t "}) {
    EXPECT_EQ(builder_search_json(rows_of(query)).dump(),
              R"({"rows":[],"logic":"and","filters":{"notebook":null,"stack":null,"tags":[],"created":null,)"
              R"("updated":null,"resource":null,"trash":false,"source":null,"sourceUrl":null,"todo":null,)"
              R"("encryption":false}})");
  }
  EXPECT_EQ(convert_text_of({}), "");
  EXPECT_EQ(builder_search_json({{convert_row(Field::Url, Mode::Near, "a b", true, 5)}, Logic::Or, {}})["rows"].dump(),
            R"([{"field":"url","mode":"near","value":"a b","negate":true,"distance":5}])");
}

// Examples of each written form: the rows a query gives, and the text they are written back as.
TEST(QueryToRows, TermsBecomeRowsAndAreWrittenBack) {
  // The written text is kept apart from the query because they may differ: "-foo*" is read as a
  // negated word row and comes back as "-foo".
  struct Case {
    std::string query;
    std::vector<Row> rows;
    Logic logic;
    std::string written;
  };
  // Plain words of one field gather in a single row at the place of the first one, while a negated
  // word gets its own row, so "foo -bar baz" gives "foo baz" and then "bar". Under "any:" the
  // gathered row is AnyWord with Logic::Or. Runs of spaces in a quoted phrase shrink to one, but
  // the value of an exact row term keeps its spaces. A negated phrase becomes a negated AllWords
  // row and loses its word order.
  const Case cases[] = {
      {"foo -bar baz",
       {convert_row(Field::Everything, Mode::AllWords, "foo baz"), convert_row(Field::Everything, Mode::AllWords, "bar", true)},
       Logic::And,
       "foo baz -bar"},
      {"any: foo bar", {convert_row(Field::Everything, Mode::AnyWord, "foo bar")}, Logic::Or, "any: foo bar"},
      {"intitle:alpha intitle:beta", {convert_row(Field::Title, Mode::AllWords, "alpha beta")}, Logic::And,
       "intitle:alpha intitle:beta"},
      {"-\"a b\"", {convert_row(Field::Everything, Mode::AllWords, "a b", true)}, Logic::And,
       "-everything.all_words:\"a b\""},
      {"-foo*", {convert_row(Field::Everything, Mode::AllWords, "foo", true)}, Logic::And, "-foo"},
      {"\"red  car\" fo*", {convert_row(Field::Everything, Mode::Phrase, "red car"), convert_row(Field::Everything, Mode::Prefix, "fo")},
       Logic::And, "\"red car\" fo*"},
      {"intitle:\"x y\" -intitle:z intitle:pre*",
       {convert_row(Field::Title, Mode::Phrase, "x y"), convert_row(Field::Title, Mode::AllWords, "z", true),
        convert_row(Field::Title, Mode::Prefix, "pre")},
       Logic::And, "intitle:\"x y\" -intitle:z intitle:pre*"},
      {"title.near5:\"red car\" -ocr.exact:\"  a  \" attachment.regex:\"^x\"",
       {convert_row(Field::Title, Mode::Near, "red car", false, 5), convert_row(Field::Ocr, Mode::Exact, "  a  ", true),
        convert_row(Field::AttachmentName, Mode::Regex, "^x")},
       Logic::And, "title.near5:\"red car\" -ocr.exact:\"  a  \" attachment.regex:\"^x\""},
  };
  for (const auto& c : cases) {
    // The comparisons below print only rows and text, so the trace adds the query they came from.
    SCOPED_TRACE(c.query);
    BuilderSearch got = rows_of(c.query);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.logic, c.logic);
    std::string written = convert_text_of(got);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(rows_of(written), got);  // what is written reads back to the same records
  }
}

// Apart from tags, a filter has one slot. Repeating it is accepted when the lower-cased values
// agree (notebook:A and notebook:a), and two different values are refused. Tags collect in a list
// without repeats, and a prefix tag keeps its star there, which is how Pro* becomes "pro*".
TEST(QueryToRows, FiltersFillTheirSlotsOrAreRefused) {
  BuilderSearch f = rows_of("notebook:A notebook:a tag:x tag:x tag:Pro* created:DAY-+7 todo:false "
                            "encryption:no trash:true -trash:true resource:image/* sourceurl:Example source:web");
  EXPECT_EQ(f.filters.notebook, "a");
  EXPECT_EQ(f.filters.tags, (std::vector<std::string>{"x", "pro*"}));
  EXPECT_EQ(f.filters.created, "day-7");
  EXPECT_EQ(f.filters.todo, "false");
  EXPECT_TRUE(f.filters.encryption);
  // Trash takes negation into its flag instead of refusing it: trash:true followed by -trash:true
  // ends as false, and -trash:false in the check below gives true.
  EXPECT_FALSE(f.filters.trash);
  EXPECT_EQ(f.filters.resource, "image/*");
  EXPECT_EQ(f.filters.source_url, "example");
  EXPECT_EQ(f.filters.source, "web");
  EXPECT_TRUE(rows_of("-trash:false").filters.trash);

  struct Refusal {
    std::string query, error;
  };
  // A conflict message names both values in query order. Negation is refused for a filter even
  // when it has no value, as in "-encryption:", because a filter slot has no place to keep a minus
  // sign.
  const Refusal refusals[] = {
      {"notebook:a notebook:b", "two notebook filters in one query: a and b"},
      {"created:today created:day-1", "two created filters in one query: today and day-1"},
      {"sourceurl:a sourceurl:b", "two sourceurl filters in one query: a and b"},
      {"x -stack:s", "the search builder cannot negate the stack filter: remove \"-\""},
      {"-tag:a", "the search builder cannot negate the tag filter: remove \"-\""},
      {"-encryption:", "the search builder cannot negate the encryption filter: remove \"-\""},
      {"-todo:true", "the search builder cannot negate the todo filter: remove \"-\""},
  };
  for (const auto& r : refusals) {
    auto got = query_to_rows(r.query);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got) << r.query;
    EXPECT_EQ(got.error(), r.error);
  }
}

// A row is written in its plain form only when that text would be read back as the same kind of
// row. Otherwise it becomes field.mode:"value", with quotes inside the value doubled.
TEST(RowsToQuery, RowsWithoutAPlainFormAreWrittenAsRowTerms) {
  struct Case {
    std::vector<Row> rows;
    Logic logic;
    std::string written;
  };
  // Values such as "a:b c", "-x" and "!!!" need the row form because as bare text they would be
  // read as something other than these words. AllWords under Logic::Or needs it too, since plain
  // words after "any:" are read as AnyWord. "a  b" can still be plain: it is split at white space
  // into two intitle terms. The exact row with an empty value is written as nothing.
  const Case cases[] = {
      {{convert_row(Field::Body, Mode::Phrase, "say \"hi\"")}, Logic::And, "body.phrase:\"say \"\"hi\"\"\""},
      {{convert_row(Field::Url, Mode::Near, "a", false, 5)}, Logic::And, "url.near5:\"a\""},
      {{convert_row(Field::Url, Mode::Near, "a")}, Logic::And, "url.near:\"a\""},
      {{convert_row(Field::AttachmentName, Mode::AllWords, "report")}, Logic::And, "attachment.all_words:\"report\""},
      {{convert_row(Field::Everything, Mode::Phrase, "a b", true)}, Logic::And, "-\"a b\""},
      // Two plain rows of one field would merge on reading back.
      {{convert_row(Field::Everything, Mode::AllWords, "foo"), convert_row(Field::Everything, Mode::AllWords, "bar")}, Logic::And,
       "everything.all_words:\"foo\" everything.all_words:\"bar\""},
      {{convert_row(Field::Everything, Mode::AllWords, "a:b c")}, Logic::And, "everything.all_words:\"a:b c\""},
      {{convert_row(Field::Everything, Mode::AllWords, "-x")}, Logic::And, "everything.all_words:\"-x\""},
      {{convert_row(Field::Everything, Mode::AllWords, "!!!")}, Logic::And, "everything.all_words:\"!!!\""},
      {{convert_row(Field::Everything, Mode::AnyWord, "x", true)}, Logic::Or, "any: -everything.any_word:\"x\""},
      {{convert_row(Field::Everything, Mode::AllWords, "x")}, Logic::Or, "any: everything.all_words:\"x\""},
      {{convert_row(Field::Title, Mode::AnyWord, "a  b")}, Logic::Or, "any: intitle:a intitle:b"},
      {{convert_row(Field::Everything, Mode::Prefix, "two words")}, Logic::And, "everything.prefix:\"two words\""},
      {{convert_row(Field::Everything, Mode::Phrase, "?!")}, Logic::And, "everything.phrase:\"?!\""},
      {{convert_row(Field::Everything, Mode::Exact, "")}, Logic::And, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    BuilderSearch search{c.rows, c.logic, {}};
    std::string written = convert_text_of(search);
    EXPECT_EQ(written, c.written);
    // Reading it gives a negated AllWords row, which is written as -everything.all_words:"a b", so
    // the text comparison below would not hold.
    if (c.written == "-\"a b\"") continue;  // a negated phrase reads back as negated words
    BuilderSearch back = rows_of(written);
    // The row with the empty value leaves no text, so one row goes in and none comes back;
    // elsewhere the count has to stay the same.
    EXPECT_EQ(back.rows.size(), search.rows.size() - (c.written.empty() ? 1 : 0));
    if (!c.written.empty()) {
      // Text is compared instead of rows because a value may be tidied on the way: the two spaces
      // in "a  b" are gone after the first writing.
      EXPECT_EQ(convert_text_of(back), written);
    }
  }
}

TEST(RowsToQuery, FiltersAreWrittenInTheirOrderAndCheckedFirst) {
  Filters f;
  f.notebook = "My \"Work\"";
  f.stack = "Desk";
  // Three kinds of tag: a prefix is written without quotes so that its star keeps its meaning, an
  // ordinary name is quoted, and an empty one is dropped.
  f.tags = {"Wo*", "two words", ""};
  f.created = "DAY-3";
  // Lower-case t and z are accepted on input; the written date has an upper-case T and no Z.
  f.updated = "20240131t120000z";
  f.resource = "image/*";
  f.source = "web";
  f.source_url = "*";
  f.todo = "TRUE";
  f.encryption = true;
  f.trash = true;
  BuilderSearch search{{convert_row(Field::Everything, Mode::AllWords, "x")}, Logic::And, f};
  std::string written = convert_text_of(search);
  // Rows come before filters, and values are lower-cased on writing, so the order in which the
  // fields were set above has no influence on the text.
  EXPECT_EQ(written,
            "x notebook:\"my \"\"work\"\"\" stack:\"desk\" tag:wo* tag:\"two words\" created:day-3 "
            "updated:20240131T120000 resource:\"image/*\" source:\"web\" sourceurl:\"*\" todo:true encryption: "
            "trash:true");
  // The records differ from the input in case and in the dropped tag, so what has to hold is that
  // a second writing gives the same text.
  BuilderSearch back = rows_of(written);
  EXPECT_EQ(convert_text_of(back), written);
  EXPECT_EQ(back.filters.tags, (std::vector<std::string>{"wo*", "two words"}));
  EXPECT_EQ(back.filters.notebook, "my \"work\"");

  struct Refusal {
    Filters filters;
    std::string error;
  };
  // Starts from default filters and lets the caller change one, so each refusal below has a single
  // cause.
  auto with = [](auto set) {
    Filters x;
    set(x);
    return x;
  };
  // A star inside quotes is literal, so a tag prefix can only be written bare, which rules out "my
  // tag*" with its space. A lone "*" leaves an empty prefix and gets the same message.
  const Refusal refusals[] = {
      {with([](Filters& x) { x.tags = {"my tag*"}; }),
       "tag prefix \"my tag\" cannot be written into the query text: it contains a space or a quote"},
      {with([](Filters& x) { x.tags = {"*"}; }),
       "tag prefix \"\" cannot be written into the query text: it contains a space or a quote"},
      {with([](Filters& x) { x.created = "yesterday"; }), "cannot parse filter date created: yesterday"},
      {with([](Filters& x) { x.todo = "maybe"; }), "todo filter takes true, false or *, got: maybe"},
  };
  for (const auto& r : refusals) {
    // There are no rows, so the error can come only from the filters.
    auto got = rows_to_query({{}, Logic::And, r.filters});
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error(), r.error);
  }
}

// A bare word is text that can stand unquoted in a query and be read back as itself. A hyphen or
// dot inside a word is fine, but a leading "-" would negate, a star would make a prefix, the
// no-break space would split the word, and bare punctuation holds nothing to search for.
TEST(RowsToQuery, BareWords) {
  for (const char* yes : {"foo", "ёлка", "a-b", "2024", "x.y"}) EXPECT_TRUE(is_bare_word(yes)) << yes;
  for (const char* no : {"", "-x", "a:b", "a\"b", "a*", "a b", "a\u00a0b", "!!!"}) EXPECT_FALSE(is_bare_word(no)) << no;
}

}  // namespace
}  // namespace orvik
