// Committing imported notes: the record checks and the writes into a real vault.
#include <gtest/gtest.h>

#include <string>

#include "enex/commit.hpp"

namespace orvik {
namespace {

// A record holding `arrays` arrays inside each other under "deep", the innermost one holding 7.
Json record_with_nested_arrays(size_t arrays) {
  Json inner = Json::array({7});
  for (size_t i = 1; i < arrays; ++i) inner = Json::array({std::move(inner)});
  return Json{{"title", "Apple pie"}, {"deep", std::move(inner)}};
}

TEST(EnexCommit, NestingDepthCountsTheRecordAndEveryContainerInside) {
  EXPECT_EQ(json_nesting_depth(Json("x"), 100), 0u);
  EXPECT_EQ(json_nesting_depth(Json::object(), 100), 1u);
  EXPECT_EQ(json_nesting_depth(Json{{"title", "x"}}, 100), 1u);
  EXPECT_EQ(json_nesting_depth(Json{{"a", {{"b", Json::array()}}}, {"c", 1}}, 100), 3u);
  EXPECT_EQ(json_nesting_depth(record_with_nested_arrays(99), 1000), 100u);
  EXPECT_EQ(json_nesting_depth(record_with_nested_arrays(100), 1000), 101u);
  // Far deeper than any stack frame per level would survive; the count stops past the limit.
  EXPECT_EQ(json_nesting_depth(record_with_nested_arrays(200000), 100), 101u);
}

TEST(EnexCommit, OnlyLowerCaseUuidsAreNoteIds) {
  struct Case {
    const char* id;
    bool accepted;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"abc", false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950E", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a16570867728950e-", false},
      {"0f8fad5bd9cb469fa16570867728950g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lower_case_uuid(c.id), c.accepted) << c.id;
}

}  // namespace
}  // namespace orvik
