/*
 * Reads rows, the and/or logic and filters from JSON and checks both the values and the error
 * texts. Each reader returns either the record or a message that names the place of the fault,
 * such as the row index and the field. Reading does not normalise: letter case, stars and empty
 * tags come through as written.
 */
#include "query/builder.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(QueryBuilderRecords, RowsReadWithDefaults) {
  // 4294967295 is the largest distance that fits in 32 bits. An unknown key such as "extra" is
  // ignored, a missing value reads as empty text, and a null distance is the same as none.
  auto rows = deserialize_rows(parse(R"([
      {"field": "title", "mode": "near", "value": "red car", "negate": true, "distance": 4294967295},
      {"field": "attachment_name", "mode": "regex", "extra": [1, 2]},
      {"field": "everything", "mode": "exact", "distance": null}])"));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (Row{Field::Title, Mode::Near, "red car", true, 4294967295u}));
  EXPECT_EQ((*rows)[1], (Row{Field::AttachmentName, Mode::Regex, "", false, std::nullopt}));
  EXPECT_EQ((*rows)[2], (Row{Field::Everything, Mode::Exact, "", false, std::nullopt}));
}

TEST(QueryBuilderRecords, MalformedRowsAreRefusedWithTheirPlace) {
  // The distances -1 and 4294967296 lie just outside the two ends of the range and are invalid
  // values, while 2.5 is an invalid type. The row index counts from zero, so a fault after one
  // good row is reported at rows[1].
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"mode": "exact"}])", "rows[0]: missing field `field`"},
      {R"([{"field": "title"}])", "rows[0]: missing field `mode`"},
      {R"([{"field": "title", "mode": "exact"}, {"field": "titles", "mode": "exact"}])",
       "rows[1]: field: unknown variant `titles`, expected one of `everything`, `title`, `body`, `tags`, "
       "`notebook`, `ocr`, `url`, `attachment_name`"},
      {R"([{"field": "title", "mode": "fuzzy"}])",
       "rows[0]: mode: unknown variant `fuzzy`, expected one of `all_words`, `any_word`, `phrase`, `near`, "
       "`exact`, `prefix`, `regex`"},
      {R"([{"field": "title", "mode": "exact", "value": 5}])",
       "rows[0]: value: invalid type: integer `5`, expected a string"},
      {R"([{"field": "title", "mode": "exact", "negate": "yes"}])",
       "rows[0]: negate: invalid type: string \"yes\", expected a boolean"},
      {R"([{"field": "title", "mode": "near", "distance": -1}])",
       "rows[0]: distance: invalid value: integer `-1`, expected u32"},
      {R"([{"field": "title", "mode": "near", "distance": 4294967296}])",
       "rows[0]: distance: invalid value: integer `4294967296`, expected u32"},
      {R"([{"field": "title", "mode": "near", "distance": 2.5}])",
       "rows[0]: distance: invalid type: floating point `2.5`, expected u32"},
      {R"({"field": "title"})", "invalid type: map, expected a sequence"},
      {R"([null])", "rows[0]: invalid type: null, expected struct Row"},
  };
  for (const auto& [json, error] : cases) {
    auto rows = deserialize_rows(parse(json));
    ASSERT_FALSE(rows) << json;
    // The whole message is compared, so a change to its wording, or to the order of the listed
    // variants, has to be made here too.
    EXPECT_EQ(rows.error(), error);
  }
}

TEST(QueryBuilderRecords, LogicAsTextOrUnitObject) {
  // The object form needs exactly one key, naming the logic, with null as its value; another value
  // or a second key is refused.
  EXPECT_EQ(deserialize_logic(parse(R"("or")")), Logic::Or);
  EXPECT_EQ(deserialize_logic(parse(R"({"or": null})")), Logic::Or);
  EXPECT_EQ(deserialize_logic(parse(R"("and")")), Logic::And);
  EXPECT_FALSE(deserialize_logic(parse(R"("xor")")));
  EXPECT_FALSE(deserialize_logic(parse(R"({"or": 1})")));
  EXPECT_FALSE(deserialize_logic(parse(R"({"or": null, "and": null})")));
  EXPECT_FALSE(deserialize_logic(parse("true")));
}

TEST(QueryBuilderRecords, Filters) {
  // A null notebook counts as not given, and an unknown key is skipped, so the result equals
  // default filters.
  auto empty = deserialize_filters(parse(R"({"unknown": 1, "notebook": null})"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, Filters{});

  auto f = deserialize_filters(parse(R"({"notebook": "Work*", "stack": "S", "tags": ["a", ""],
      "created": "day-3", "updated": "20240101", "encryption": true, "source": "clipper",
      "sourceUrl": "*", "todo": "false", "resource": "image/*", "trash": true})"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->notebook, "Work*");
  EXPECT_EQ(f->stack, "S");
  EXPECT_EQ(f->tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(f->created, "day-3");
  EXPECT_EQ(f->updated, "20240101");
  EXPECT_TRUE(f->encryption);
  EXPECT_EQ(f->source, "clipper");
  EXPECT_EQ(f->source_url, "*");
  EXPECT_EQ(f->todo, "false");
  EXPECT_EQ(f->resource, "image/*");
  EXPECT_TRUE(f->trash);

  // Null is not accepted everywhere: trash must be a boolean if its key is present, though
  // notebook may be null.
  EXPECT_EQ(deserialize_filters(parse(R"({"tags": "a"})")).error(), "tags: invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(deserialize_filters(parse(R"({"tags": [1]})")).error(), "tags: invalid type: integer `1`, expected a string");
  EXPECT_EQ(deserialize_filters(parse(R"({"trash": null})")).error(), "trash: invalid type: null, expected a boolean");
  EXPECT_EQ(deserialize_filters(parse(R"({"created": 5})")).error(), "created: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(deserialize_filters(parse("[]")));
}

}  // namespace
}  // namespace orvik
