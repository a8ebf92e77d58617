/*
 * Follows the structured search from rows and filters to the notes it selects. Rows and filters
 * are normalised, then compiled into a WHERE text with bound parameters; conditions that full-text
 * search does not answer are looked up in the temporary table adv_hits. The first tests call the
 * steps as plain functions, and the fixture tests compile and run against an index of four notes.
 * SQL text is compared literally, so a reworded condition fails here even if it selects the same
 * notes.
 */
#include "query/advanced.hpp"

#include <gtest/gtest.h>

#include "query_fixture.hpp"

namespace orvik {
namespace {

using testing::make_note;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The condition for one full-text search. The searched text is bound to the question mark and so
// is never part of the SQL.
const std::string kMatchIn = "n.rowid IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?)";
const std::string kMatchNotIn = "n.rowid NOT IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?)";

Row row(Field field, Mode mode, std::string value, bool negate = false, std::optional<uint32_t> distance = {}) {
  return Row{field, mode, std::move(value), negate, distance};
}

TEST(QueryBuilderConditions, NormalizeRows) {
  // Six rows go in and four come out, in the same order. The first holds only a no-break space and
  // a tab, which count as blank, and the second is empty. Exact and Regex keep their spaces, since
  // these are part of what is searched, while Near and Phrase are trimmed and runs of spaces, the
  // ideographic one included, become one. The distance 3 stays on Near and is dropped from Phrase.
  auto rows = normalize_rows({
      row(Field::Body, Mode::AllWords, " \u00a0\t"),
      row(Field::Body, Mode::Exact, ""),
      row(Field::Body, Mode::Exact, "  keep  spaces "),
      row(Field::Body, Mode::Regex, " a  b "),
      row(Field::Title, Mode::Near, " red \u3000 car ", false, 3),
      row(Field::Title, Mode::Phrase, "red  car", true, 3),
  });
  EXPECT_EQ(rows, (std::vector<Row>{
                      row(Field::Body, Mode::Exact, "  keep  spaces "),
                      row(Field::Body, Mode::Regex, " a  b "),
                      row(Field::Title, Mode::Near, "red car", false, 3),
                      row(Field::Title, Mode::Phrase, "red car", true),
                  }));
}

// Empty values become nullopt and empty tags vanish, so neither can act as a filter. Letters are
// lowered beyond ASCII too, as the Cyrillic tag shows. The time stamp goes the other way: its t
// becomes a capital and the closing z is dropped. The spaces around source_url stay.
TEST(QueryBuilderConditions, NormalizeFilters) {
  Filters f;
  f.notebook = "WORK*";
  f.stack = "";
  f.tags = {"Work", "", "ПРОЕКТ*"};
  f.created = "DAY-3";
  f.updated = "20240131t120000z";
  f.todo = "TRUE";
  f.source_url = " Example ";
  Filters n = normalize_filters(f);
  EXPECT_EQ(n.notebook, "work*");
  EXPECT_EQ(n.stack, std::nullopt);
  EXPECT_EQ(n.tags, (Strings{"work", "проект*"}));
  EXPECT_EQ(n.created, "day-3");
  EXPECT_EQ(n.updated, "20240131T120000");
  EXPECT_EQ(n.todo, "true");
  EXPECT_EQ(n.source_url, " example ");

  // A date that cannot be parsed passes through unchanged; filters_sql is the step that refuses
  // it.
  f.created = "yesterday";
  f.updated = "";
  n = normalize_filters(f);
  EXPECT_EQ(n.created, "yesterday");
  EXPECT_EQ(n.updated, std::nullopt);
}

TEST(QueryBuilderConditions, FilterTokens) {
  Filters f;
  f.tags = {"Work", "", "proj*"};
  f.todo = "TRUE";
  f.encryption = true;
  f.trash = true;
  auto tokens = filters_sql(f);
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(tokens->size(), 5u);
  EXPECT_EQ((*tokens)[0].kind, TokenKind::Tag);
  EXPECT_EQ((*tokens)[0].text, "work");
  EXPECT_FALSE((*tokens)[0].prefix);
  EXPECT_EQ((*tokens)[1].text, "proj");
  EXPECT_TRUE((*tokens)[1].prefix);
  EXPECT_EQ((*tokens)[2].kind, TokenKind::Todo);
  EXPECT_EQ((*tokens)[2].todo, TodoState::Done);
  EXPECT_EQ((*tokens)[3].kind, TokenKind::Encryption);
  EXPECT_EQ((*tokens)[4].kind, TokenKind::Trash);
  EXPECT_TRUE((*tokens)[4].flag);

  Filters bad_date;
  bad_date.created = "yesterday";
  EXPECT_EQ(filters_sql(bad_date).error(), "cannot parse filter date created: yesterday");
  Filters bad_todo;
  bad_todo.todo = "Maybe";
  // The message shows "maybe" for "Maybe", so it quotes the normalised value and not the one
  // given.
  EXPECT_EQ(filters_sql(bad_todo).error(), "todo filter takes true, false or *, got: maybe");
}

// An index of three live notes and one in the trash. Red and blue both have "car" in the body, so
// a further row or filter has to tell them apart.
class QueryAdvanced : public testing::QueryIndexTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the base SetUp has to be called by hand, before
    // anything is added.
    QueryIndexTest::SetUp();
    add_notebook("nb-work", "Work");
    add_tag("t-work", "Work");
    Json red = make_note("n-red", "Red car", {"a red car"});
    red["notebook"] = "nb-work";
    red["tags"] = {"t-work"};
    add_note(red);
    // This note only mentions Report.pdf in its text, while n-att holds it as an attachment; a
    // search of attachment names must find n-att alone.
    add_note(make_note("n-blue", "Blue car", {"a blue car", "see Report.pdf"}));
    Json att = make_note("n-att", "Files", {"attached"});
    att["doc"]["content"].push_back(testing::attachment_node("Report.pdf"));
    add_note(att);
    Json trash = make_note("n-trash", "Red trash", {"red"});
    trash["deletedAt"] = 1;
    add_note(trash);
  }

  std::expected<AdvancedQuery, std::string> compile(const std::vector<Row>& rows, bool logic_or,
                                                    const Filters& filters = {}) {
    // The day is fixed at 15 March 2024, so results do not depend on when the test runs.
    return advanced_rows_sql(db_, vault(), rows, logic_or, filters, 2024y / 3 / 15);
  }
};

TEST_F(QueryAdvanced, ConditionShapes) {
  auto none = compile({}, false);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->where, "n.deleted_at IS NULL");
  EXPECT_TRUE(none->params.empty());
  EXPECT_FALSE(none->match_text);
  EXPECT_FALSE(none->uses_scan);
  EXPECT_FALSE(none->match_optional);

  // Two full-text rows under "or" are merged into one MATCH text and so need one condition and one
  // parameter. The words of a single row are still joined with AND, in parentheses.
  auto two_or = compile({row(Field::Body, Mode::AllWords, "red car"), row(Field::Body, Mode::AllWords, "blue")}, true);
  ASSERT_TRUE(two_or);
  EXPECT_EQ(two_or->match_text, "body : (\"red\" AND \"car\") OR body : \"blue\"");
  EXPECT_EQ(two_or->where, "n.deleted_at IS NULL AND (" + kMatchIn + ")");
  EXPECT_TRUE(two_or->match_optional);

  // A negated row stays outside the "or" group and is joined with AND. Inside the group it would
  // admit every note without "red" in the title instead of excluding those that have it.
  auto negated_or = compile({row(Field::Body, Mode::AllWords, "car"), row(Field::Title, Mode::AllWords, "red", true)}, true);
  ASSERT_TRUE(negated_or);
  EXPECT_EQ(negated_or->where, "n.deleted_at IS NULL AND (" + kMatchIn + ") AND " + kMatchNotIn);
  EXPECT_EQ(negated_or->params,
            (std::vector<SqlValue>{std::string("body : \"car\""), std::string("title : \"red\"")}));

  Filters trash;
  trash.trash = true;
  auto in_trash = compile({}, false, trash);
  ASSERT_TRUE(in_trash);
  EXPECT_EQ(in_trash->where, "n.deleted_at IS NOT NULL");

  // "?! .." holds no word to search for. The row becomes the condition 0, which no note meets;
  // negated, it excludes nothing and leaves no condition behind.
  auto empty_near = compile({row(Field::Body, Mode::Near, "?! ..")}, false);
  ASSERT_TRUE(empty_near);
  EXPECT_EQ(empty_near->where, "n.deleted_at IS NULL AND (0)");
  auto negated_empty = compile({row(Field::Body, Mode::Near, "?! ..", true)}, false);
  ASSERT_TRUE(negated_empty);
  EXPECT_EQ(negated_empty->where, "n.deleted_at IS NULL");

  // Only scanned rows are numbered, in the order given: the full-text row gets no number, the
  // negated title row is 0 and the attachment row is 1. The WHERE text puts negated rows last,
  // which is why row 1 stands before row 0.
  auto scanned = compile({row(Field::Body, Mode::AllWords, "car"), row(Field::Title, Mode::Exact, "red", true),
                          row(Field::AttachmentName, Mode::Prefix, "rep")},
                         false);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_TRUE(scanned->uses_scan);
  EXPECT_TRUE(scanned->match_optional);
  EXPECT_EQ(scanned->where, "n.deleted_at IS NULL AND (" + kMatchIn +
                                " AND n.rowid IN (SELECT rid FROM note_list WHERE id IN (SELECT id FROM adv_hits "
                                "WHERE row = 1))) AND n.rowid NOT IN (SELECT rid FROM note_list WHERE id IN (SELECT "
                                "id FROM adv_hits WHERE row = 0))");
}

TEST_F(QueryAdvanced, BadPatternFailsBeforeAnythingIsRead) {
  // The valid Exact row comes first on purpose: had rows been scanned one by one, adv_hits would
  // exist by the time the bad pattern was met.
  auto q = compile({row(Field::Body, Mode::Exact, "car"), row(Field::Body, Mode::Regex, "(")}, false);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "invalid regular expression: missing closing parenthesis at offset 1");
  EXPECT_EQ(db_.query_int64("SELECT count(*) FROM temp.sqlite_master WHERE name = 'adv_hits'"), 0);

  Filters bad;
  bad.todo = "maybe";
  EXPECT_EQ(compile({}, false, bad).error(), "todo filter takes true, false or *, got: maybe");
}

TEST_F(QueryAdvanced, RowsAndFiltersSelectTheRightNotes) {
  Filters work;
  work.notebook = "WORK";
  Filters tagged;
  tagged.tags = {"work*", ""};
  Filters trash;
  trash.trash = true;
  struct Case {
    std::string name;
    std::vector<Row> rows;
    bool logic_or;
    Filters filters;
    Strings ids;
  };
  // In "negated under or", "car" gives n-blue and n-red, "attached" adds n-att, and the negated
  // title row takes n-blue out again. In "filter applies under or", the rows alone would select
  // all three live notes, and the notebook filter leaves n-red. An empty row is a failed
  // condition: it empties the result when rows are joined with AND and adds nothing under "or".
  const Case cases[] = {
      {"one word", {row(Field::Body, Mode::AllWords, "car")}, false, {}, {"n-blue", "n-red"}},
      {"or of rows", {row(Field::Title, Mode::AllWords, "red"), row(Field::Title, Mode::AllWords, "files")}, true, {}, {"n-att", "n-red"}},
      {"negated under or",
       {row(Field::Body, Mode::AllWords, "car"), row(Field::Body, Mode::AllWords, "attached"), row(Field::Title, Mode::AllWords, "blue", true)},
       true, {}, {"n-att", "n-red"}},
      {"exact or full-text", {row(Field::Title, Mode::Exact, "files"), row(Field::Body, Mode::AllWords, "blue")}, true, {}, {"n-att", "n-blue"}},
      {"exact and full-text", {row(Field::Body, Mode::Exact, "car"), row(Field::Body, Mode::AllWords, "blue")}, false, {}, {"n-blue"}},
      {"attachment names only", {row(Field::AttachmentName, Mode::Exact, "report.pdf")}, false, {}, {"n-att"}},
      {"negated scan under or", {row(Field::Body, Mode::AllWords, "car"), row(Field::Title, Mode::Regex, "^Red", true)}, true, {}, {"n-blue"}},
      {"filter applies under or", {row(Field::Body, Mode::AllWords, "car"), row(Field::Title, Mode::Exact, "files")}, true, work, {"n-red"}},
      {"tag prefix filter", {}, false, tagged, {"n-red"}},
      {"trash filter", {row(Field::Body, Mode::AllWords, "red")}, false, trash, {"n-trash"}},
      {"empty row matches nothing", {row(Field::Body, Mode::AllWords, "car"), row(Field::Body, Mode::Near, "--")}, false, {}, {}},
      {"empty row under or", {row(Field::Body, Mode::AllWords, "car"), row(Field::Body, Mode::Near, "--")}, true, {}, {"n-blue", "n-red"}},
  };
  for (const auto& c : cases) {
    auto ids = search_builder(c.rows, c.logic_or, c.filters);
    ASSERT_TRUE(ids) << c.name << ": " << ids.error();
    // Vectors are compared with their order, so the expected ids must be listed in the order the
    // search returns them.
    EXPECT_EQ(*ids, c.ids) << c.name;
  }
}

}  // namespace
}  // namespace orvik
