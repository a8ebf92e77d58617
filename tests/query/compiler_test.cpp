/*
 * Runs typed queries against a small index and checks both the SQL they compile to and the notes
 * they select. tokenize_query splits the text, and compile_query turns the tokens into a WHERE
 * text, its bound values and a list of scan rows for exact and regex conditions, whose hits are
 * looked up in adv_hits. The tests share the notes built in SetUp, so a note added or a word
 * changed there can alter expected ids in several tables, the list in live_except and the count of
 * notes.
 */
#include "query/compiler.hpp"

#include <gtest/gtest.h>

#include "query_fixture.hpp"

namespace orvik {
namespace {

using testing::attachment_node;
using testing::make_note;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The bound value carries the search text, so this condition reads the same whatever was typed.
const std::string kMatch = "n.rowid IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?)";

// 2024-03-15T12:00:00Z, and a time in 2020.
constexpr int64_t kMarch15 = 1710504000000;
// In milliseconds, like the time above, and falling in January 2020. It lies after 20200101 but
// long before March 2024, so "created:20200101 -created:day-1" selects only the note that has it.
constexpr int64_t kCompilerOld = 1580000000000;

// Ten live notes and one in the trash, with near misses among them: words that contain "car", an
// attachment name absent from the text, and notebooks without notes.
class QueryCompiler : public testing::QueryIndexTest {
 protected:
  void SetUp() override {
    QueryIndexTest::SetUp();
    add_notebook("nb-work", "Work", "Office");
    // No note is in this notebook. "notebook:work*" covers its name too, yet still selects only
    // n-red.
    add_notebook("nb-workshop", "Workshop");
    add_notebook("nb-home", "Home", "Personal");
    add_notebook("nb-nameless", "");
    add_tag("t-proj", "Project", R"(["proj-alias"])");
    // The third argument holds the tag's other names as a JSON list. This one is not JSON, and
    // "tag:urgent" must still find the tag by its own name.
    add_tag("t-urgent", "Urgent", "not json");
    add_tag("t-yo", "Ёлка");

    Json red = make_note("n-red", "Red car", {"A red car drove by."});
    red["tags"] = {"t-proj"};
    red["notebook"] = "nb-work";
    red["created"] = kMarch15;
    // The capitals in the address and the kind make sure that "sourceurl:example.com" and
    // "source:clipper" ignore case.
    red["source"] = {{"url", "https://Example.com/cars"}, {"kind", "Clipper"}};
    add_note(red);

    // "cars" and "scar" contain "car" without being that word, so "body.exact:car" must leave this
    // note out.
    Json blue = make_note("n-blue", "Blue bike", {"The bike is blue", "cars and scar"});
    blue["tags"] = {"t-urgent"};
    blue["notebook"] = "nb-home";
    blue["created"] = kCompilerOld;
    add_note(blue);

    Json yo = make_note("n-yo", "Ёлка", {"зелёная ёлочка"});
    yo["tags"] = {"t-yo"};
    add_note(yo);

    add_note(make_note("n-quote", "Quote", {"he said \"hello\" twice"}));

    Json code = make_note("n-code", "Code", {"c++x and asp.net notes"});
    code["resources"] = {{{"mime", "application/pdf"}, {"sha256", std::string(64, 'a')}}};
    add_note(code);

    Json img = make_note("n-img", "Image");
    img["resources"] = {{{"mime", "image/png"}, {"sha256", std::string(64, 'b')}}};
    img["doc"]["content"].push_back(
        {{"type", "taskList"},
         {"content", {{{"type", "taskItem"}, {"attrs", {{"checked", true}}}, {"content", Json::array()}}}}});
    add_note(img);

    Json trash = make_note("n-trash", "Red trash", {"red"});
    trash["deletedAt"] = 5;
    add_note(trash);

    Json att = make_note("n-att", "Files", {"see attached"});
    // The file name is in the attachment node only and the text says just "attached", which
    // separates searches of attachment names from searches of the body.
    att["doc"]["content"].push_back(attachment_node("Report 2024.pdf"));
    add_note(att);

    Json enc = make_note("n-enc", "Secret");
    enc["doc"]["content"].push_back({{"type", "encrypted"}});
    add_note(enc);

    // Holds the words of the SQL statements used as hostile queries, so these can be seen to work
    // as plain word searches.
    add_note(make_note("n-sql", "Sql", {"how to drop table notes safely; select * from notes"}));
    // Added without its file; a word of the title must still find it, as the query "red" expects.
    add_note(make_note("n-catalog", "Red catalog"), /*with_file=*/false);
  }

  // The live notes without those in out, in the same order as the list. n-trash is left out on
  // purpose, as a negated query does not bring back trashed notes.
  Strings live_except(const Strings& out) {
    Strings all = {"n-att", "n-blue", "n-catalog", "n-code", "n-enc", "n-img", "n-quote", "n-red", "n-sql", "n-yo"};
    Strings res;
    for (const auto& id : all)
      if (std::find(out.begin(), out.end(), id) == out.end()) res.push_back(id);
    return res;
  }
};

TEST_F(QueryCompiler, ConditionShapes) {
  auto empty = compile_query(db_, tokenize_query(""), 2024y / 3 / 15);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->where, "n.deleted_at IS NULL");
  EXPECT_TRUE(empty->params.empty());
  EXPECT_TRUE(empty->scan_rows.empty());
  EXPECT_FALSE(empty->match_text);

  // Both words go into one MATCH text, each limited to the same six columns. Nothing needs a scan,
  // so candidate_where equals where.
  auto two = compile_query(db_, tokenize_query("red car"), 2024y / 3 / 15);
  ASSERT_TRUE(two);
  const std::string match = R"({title body tags notebook ocr url} : "red" AND {title body tags notebook ocr url} : "car")";
  EXPECT_EQ(two->match_text, match);
  EXPECT_EQ(two->where, "n.deleted_at IS NULL AND (" + kMatch + ")");
  EXPECT_EQ(two->params, (std::vector<SqlValue>{match}));
  EXPECT_EQ(two->candidate_where, two->where);

  // With "any:" the conditions are joined with OR, and candidate_where keeps only the test for
  // live notes.
  auto any = compile_query(db_, tokenize_query("any: tag:project tag:urgent"), 2024y / 3 / 15);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->where,
            "n.deleted_at IS NULL AND (n.rowid IN (SELECT rid FROM note_tag_rids WHERE tag_id IN (?)) OR "
            "n.rowid IN (SELECT rid FROM note_tag_rids WHERE tag_id IN (?)))");
  EXPECT_EQ(any->params, (std::vector<SqlValue>{std::string("t-proj"), std::string("t-urgent")}));
  EXPECT_EQ(any->candidate_where, "n.deleted_at IS NULL");

  // A negated word is no match to show, so match_text stays empty and the word is used only to
  // exclude rows.
  auto neg = compile_query(db_, tokenize_query("-red"), 2024y / 3 / 15);
  ASSERT_TRUE(neg);
  EXPECT_FALSE(neg->match_text);
  EXPECT_EQ(neg->where,
            "n.deleted_at IS NULL AND (n.rowid NOT IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?))");

  // The spaces mark the ends of a type. A prefix has one in front only, so " image/" can go on to
  // "png", while a full type has both: "resource:application/p" therefore does not find
  // application/pdf.
  auto res = compile_query(db_, tokenize_query("resource:image/* resource:application/pdf"), 2024y / 3 / 15);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->params, (std::vector<SqlValue>{std::string(" image/"), std::string(" application/pdf ")}));

  // Neither value holds a word, so both conditions are 0. COALESCE turns a NULL condition into 0
  // before NOT is applied; NOT NULL would be NULL and drop the note.
  auto zero = compile_query(db_, tokenize_query("body.all_words:\"?!\" -title.near:--"), 2024y / 3 / 15);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->where, "n.deleted_at IS NULL AND ((0) AND NOT COALESCE((0), 0))");

  // The exact row comes with a full-text query for the same word, the regex row with none.
  // candidate_where holds the full-text condition for "red" but not the two that depend on
  // adv_hits.
  auto scan = compile_query(db_, tokenize_query("red -body.exact:car title.regex:^R"), 2024y / 3 / 15);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->scan_rows.size(), 2u);
  EXPECT_EQ(scan->scan_rows[0], (ScanRow{"car", "body : \"car\"", std::nullopt, 0, true, Mode::Exact, Field::Body}));
  EXPECT_EQ(scan->scan_rows[1], (ScanRow{"^R", std::nullopt, std::nullopt, 1, false, Mode::Regex, Field::Title}));
  EXPECT_EQ(scan->where, "n.deleted_at IS NULL AND (" + kMatch +
                             " AND n.rowid NOT IN (SELECT rid FROM note_list WHERE id IN (SELECT id FROM adv_hits "
                             "WHERE row = 0)) AND n.rowid IN (SELECT rid FROM note_list WHERE id IN (SELECT id FROM "
                             "adv_hits WHERE row = 1)))");
  EXPECT_EQ(scan->candidate_where, "n.deleted_at IS NULL AND (" + kMatch + ")");
}

TEST_F(QueryCompiler, QueriesSelectTheRightNotes) {
  struct Case {
    std::string query;
    Strings ids;
  };
  // Some rows come in pairs that show a limit. In "A red car drove by." one word stands between
  // "red" and "drove", so near1 finds the note and near0 does not. "body.exact:.net" finds
  // asp.net, but "sp.net" would start inside a word and finds nothing. Regex keeps case unless
  // (?i) is given. The Cyrillic letters е and ё count as the same in word and tag searches.
  const Case cases[] = {
      {"red", {"n-catalog", "n-red"}},
      {"RED car", {"n-red"}},
      {"bik*", {"n-blue"}},
      {"\"red car\"", {"n-red"}},
      {"\"car red\"", {}},
      {"\"said \"\"hello\"\"\"", {"n-quote"}},
      {"елка", {"n-yo"}},
      {"ёлочка", {"n-yo"}},
      {"intitle:blue", {"n-blue"}},
      {"intitle:bike*", {"n-blue"}},
      {"intitle:drove", {}},
      {"tag:project", {"n-red"}},
      {"tag:PROJ-ALIAS", {"n-red"}},
      {"tag:proj*", {"n-red"}},
      {"tag:*", {"n-blue", "n-red", "n-yo"}},
      {"tag:x", {}},
      {"tag:елка", {"n-yo"}},
      {"tag:\"ёлка\"", {"n-yo"}},
      {"notebook:WORK", {"n-red"}},
      {"notebook:work*", {"n-red"}},
      {"notebook:*", {"n-blue", "n-red"}},
      {"stack:office", {"n-red"}},
      {"stack:*", {"n-blue", "n-red"}},
      {"created:day-1", {"n-red"}},
      {"created:20200101 -created:day-1", {"n-blue"}},
      {"trash:true", {"n-trash"}},
      {"trash:true red", {"n-trash"}},
      {"resource:image/*", {"n-img"}},
      {"resource:application/pdf", {"n-code"}},
      {"resource:application/p", {}},
      {"resource:*", {"n-code", "n-img"}},
      {"sourceurl:example.com", {"n-red"}},
      {"sourceurl:*", {"n-red"}},
      {"source:clipper", {"n-red"}},
      {"todo:true", {"n-img"}},
      {"todo:false", {}},
      {"todo:*", {"n-img"}},
      {"encryption:", {"n-enc"}},
      {"any: bike car", {"n-blue", "n-red"}},
      {"any: tag:project tag:urgent", {"n-blue", "n-red"}},
      {"body.near1:\"red drove\"", {"n-red"}},
      {"body.near0:\"red drove\"", {}},
      {"body.phrase:\"red car\"", {"n-red"}},
      {"title.any_word:\"blue quote\"", {"n-blue", "n-quote"}},
      {"body.prefix:\"dro ca\"", {"n-red"}},
      {"body.exact:car", {"n-red"}},
      {"body.exact:BY.", {"n-red"}},
      {"body.exact:asp.net", {"n-code"}},
      {"body.exact:.net", {"n-code"}},
      {"body.exact:c++", {"n-code"}},
      {"body.exact:sp.net", {}},
      {"body.exact:ёлочка", {"n-yo"}},
      {"title.regex:^Red", {"n-red"}},
      {"title.regex:^red", {}},
      {"title.regex:(?i)^red", {"n-red"}},
      {"title.regex:^\\p{Lu}\\p{Ll}+\\s", {"n-blue", "n-red"}},
      {"attachment.exact:report", {"n-att"}},
      {"attachment.regex:\\.pdf$", {"n-att"}},
      {"attachment.all_words:\"2024 report\"", {"n-att"}},
      {"attachment.all_words:attached", {}},
      {"tags.exact:project", {"n-red"}},
      {"notebook.regex:^Home$", {"n-blue"}},
      {"url.exact:example.com", {"n-red"}},
      {"ocr.exact:red", {}},
  };
  for (const auto& c : cases) {
    auto ids = search(c.query);
    ASSERT_TRUE(ids) << c.query << ": " << ids.error();
    EXPECT_EQ(*ids, c.ids) << "query: " << c.query;
  }

  // Negations select the complement among live notes.
  const std::pair<std::string, Strings> negated[] = {
      {"-red", {"n-catalog", "n-red"}},
      {"-tag:x", {}},
      {"-tag:project", {"n-red"}},
      {"-body.exact:car", {"n-red"}},
      {"-trash:true", {}},
      {"trash:false", {}},
      {"-body.all_words:\"?!\"", {}},
  };
  // The second list names the notes left out, not those found. "-tag:x" names no known tag and
  // excludes nothing, so all live notes come back, as they do for "-trash:true" and "trash:false".
  for (const auto& [query, excluded] : negated) {
    auto ids = search(query);
    ASSERT_TRUE(ids) << query << ": " << ids.error();
    EXPECT_EQ(*ids, live_except(excluded)) << "query: " << query;
  }
}

TEST_F(QueryCompiler, HostileInputsRunWithoutSyntaxErrors) {
  const std::string long_word(10000, 'a');
  // Quotes, operators and SQL that must come through as plain search text, next to control
  // characters, a zero byte, a lone combining mark and inputs of about 10000 characters. Success
  // is all that is asked of each; what they find is checked further down for a few.
  Strings hostile = {
      "\"",
      "\"\"",
      "\"\"\"",
      "\" \"",
      "NEAR(",
      "NEAR(red car",
      "NEAR(\"red\" \"car\", 1)",
      "red NEAR car",
      "*",
      "**",
      "*red*",
      "a*b*",
      ";",
      "'",
      "' OR 1=1 --",
      "'; DROP TABLE notes; --",
      "red\"; DROP TABLE notes; --",
      "SELECT * FROM notes",
      "AND OR NOT",
      "red OR car",
      "-NOT red",
      "title:red",
      "{title}:red",
      "title : red",
      "^red",
      "red^2",
      "(red",
      "red)",
      "+red",
      "- -",
      "-\"",
      "tag:\"a\"\"b\"",
      "tag:'; DROP TABLE tags; --",
      "notebook:'",
      "notebook:*'*",
      "stack:\"",
      "resource:%",
      "resource:_*",
      "source:' OR ''='",
      "sourceurl:%'",
      "intitle:\"NEAR(\"",
      "intitle:*",
      "body.near4294967295:\"red car\"",
      "body.near:\"NEAR( red\"",
      "body.all_words:\"red\"\" OR car\"",
      "title.exact:\"'\"",
      "title.exact:\"\"\"\"",
      "body.exact:%",
      "attachment.exact:\"\"\"\"",
      "title.regex:\\bred\\b",
      "title.regex:\"a\"\"b\"",
      "body.regex:[\"]",
      "created:'",
      "updated:today' OR 1=1",
      std::string("red\0car", 7),
      "\u202Ered\u202C \U0001F697 \u0301",
      "\u0903",
      "\uE000",
      "\x01\x02\x7f",
      long_word,
      long_word + "*",
      std::string(10000, '*'),
      std::string(10000, '"'),
      std::string(10000, '-'),
      "\"" + std::string(5000, 'b') + "\"\"" + std::string(5000, 'c'),
      "tag:" + long_word,
      "notebook:" + long_word + "*",
      "body.exact:" + long_word,
      "body.regex:" + long_word,
      "body.near:\"" + long_word + " " + long_word + "\"",
      "any: -body.exact:' -title.regex:'",
  };
  for (const auto& text : hostile) {
    auto ids = search(text);
    // The message shows the size and at most 60 bytes, as some queries are very long.
    ASSERT_TRUE(ids) << "query of " << text.size() << " bytes: " << text.substr(0, 60) << ": " << ids.error();
    // Nothing the user typed is written into the SQL text.
    for (const char* bad : {"'", "\"", ";", "DROP", "NEAR", "red", "aaaa", "%"}) {
      // This binds the compiler's own SQL as well: a quoted literal, a semicolon or a percent sign
      // written into a condition would fail here, even if it did not come from the query.
      EXPECT_EQ(last_.where.find(bad), std::string::npos) << text.substr(0, 60) << " put " << bad << " into " << last_.where;
      EXPECT_EQ(last_.candidate_where.find(bad), std::string::npos) << text.substr(0, 60);
    }
  }
  // The ten live notes and the one in the trash: the table still exists and has lost no row.
  EXPECT_EQ(db_.query_int64("SELECT count(*) FROM notes"), 11);

  // Some of them select what their words say.
  const std::pair<std::string, Strings> selecting[] = {
      {"'; DROP TABLE notes; --", {"n-sql"}},
      {"SELECT * FROM notes", {"n-sql"}},
      {"NEAR(red car", {}},
      {"red OR car", {}},  // "or" is a word to find, not an operator
      {"title:red", {}},
      {"*red*", {"n-catalog", "n-red"}},
      {"body.exact:\"drop table notes safely;\"", {"n-sql"}},
      {"body.exact:\"select * from\"", {"n-sql"}},
      {"body.exact:\"said \"\"hello\"\"\"", {"n-quote"}},
      {"body.all_words:\"red\"\" OR car\"", {}},
      {std::string("red\0car", 7), {"n-red"}},
  };
  // In the DROP query the punctuation falls away and "drop", "table" and "notes" are looked for,
  // all of which n-sql holds. "title:red" finds nothing although two live notes have "red" in the
  // title, because the title search is written "intitle:". The zero byte separates "red" and "car"
  // and does not end the query, so the result is n-red, as for "red car".
  for (const auto& [query, want] : selecting) {
    auto ids = search(query);
    ASSERT_TRUE(ids) << query << ": " << ids.error();
    EXPECT_EQ(*ids, want) << "query: " << query;
  }
}

}  // namespace
}  // namespace orvik
