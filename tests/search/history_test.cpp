// The search history file: its form, its limits, matching without letter case, damaged files, and
// adds from many threads at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "search/history.hpp"
#include "support/temp_dir.hpp"

namespace orvik::testing {
namespace {

// Checks a history of past searches kept as one JSON array in a file, with the latest add first.
// Tests add queries through the library or write the file's bytes directly, to set up lists that
// adding would not give, and then read back the parsed entries or the raw bytes. An add trims the
// query, looks for it without regard to letter case and puts it at the front with a raised count.
// gtest builds a new fixture, and so a new directory, for each test.
class SearchHistory : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return search_history_path(dir_.path()); }
  std::vector<Json> entries() const { return load_search_history(dir_.path()); }
  // A failed ASSERT returns from this helper alone; the calling test goes on after it.
  void add(std::string_view q, int64_t at = 1000) {
    auto r = add_search_history(dir_.path(), q, at);
    ASSERT_TRUE(r) << r.error();
  }

  TempDir dir_;
};

TEST_F(SearchHistory, AnAddMovesTheQueryToTheFrontAndIsWrittenInTheFileForm) {
  add("  cats ", 1000);
  add("dogs", 2000);
  // The blanks around the query are gone, the keys stand in alphabetical order, and no newline
  // follows the closing bracket.
  EXPECT_EQ(read_bytes(file()),
            "[\n  {\n    \"at\": 2000,\n    \"count\": 1,\n    \"q\": \"dogs\"\n  },\n"
            "  {\n    \"at\": 1000,\n    \"count\": 1,\n    \"q\": \"cats\"\n  }\n]");
  write_bytes(file(), R"([{"q":"dogs","at":1,"count":4},{"q":"cats","at":1,"count":4},{"q":"CATS","count":"x"}])");
  // This matches "cats" with count 4, so that entry moves to the front with the new spelling, the
  // new time and count 5.
  add("Cats", 3000);
  auto list = entries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Json{{"q", "Cats"}, {"at", 3000}, {"count", 5}}));
  EXPECT_EQ(list[1]["q"], "dogs");
  EXPECT_EQ(list[2]["q"], "CATS");  // only the first match is replaced
  add("cats", 4000);
  EXPECT_EQ(entries()[0], (Json{{"q", "cats"}, {"at", 4000}, {"count", 6}}));
  // A count that is no integer starts again at 2.
  write_bytes(file(), R"([{"q":"CATS","count":"x"},{"q":"cats","count":1.5}])");
  add("cats", 6000);
  // The first match is replaced, and the second stays as it was, fraction included.
  EXPECT_EQ(entries(), (std::vector<Json>{Json{{"q", "cats"}, {"at", 6000}, {"count", 2}},
                                          Json{{"q", "cats"}, {"count", 1.5}}}));
}

TEST_F(SearchHistory, BlankAndOverLongQueriesAreNotRecorded) {
  // U+3000, the ideographic space, counts as blank too. Both adds report success although nothing
  // is stored.
  add(" \t\u3000 ");
  add(std::string(501, 'x'));
  EXPECT_FALSE(std::filesystem::exists(file()));
  std::string cyrillic;
  for (int i = 0; i < 500; ++i) cyrillic += "ж";  // 500 characters, 1000 bytes
  // With its blanks this is 502 characters, so it is kept only if trimming comes before the length
  // check.
  add(" " + cyrillic + " ");
  add(std::string(500, 'y'));
  auto list = entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["q"], cyrillic);
}

TEST_F(SearchHistory, TheListKeepsThreeHundredEntries) {
  Json full = Json::array();
  for (int i = 0; i < 300; ++i) full.push_back({{"q", fmt::format("q{}", i)}, {"at", i}, {"count", 1}});
  write_bytes(file(), full.dump());
  add("new");
  auto list = entries();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0]["q"], "new");
  // q299 was last and fell off to make room for the new entry.
  EXPECT_EQ(list[299]["q"], "q298");
  add("q5");  // a known query moves up without dropping anything
  list = entries();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0]["q"], "q5");
  EXPECT_EQ(list[299]["q"], "q298");

  struct Case {
    std::optional<int64_t> limit;
    size_t size;
  };
  // No limit, zero and a negative limit give the whole list; a limit beyond the length gives what
  // there is.
  for (auto c : {Case{std::nullopt, 300}, Case{0, 300}, Case{-1, 300}, Case{2, 2}, Case{300, 300}, Case{301, 300}}) {
    Json listed = list_search_history(dir_.path(), c.limit);
    EXPECT_EQ(listed.size(), c.size);
  }
  EXPECT_EQ(list_search_history(dir_.path(), 2)[1]["q"], "new");
}

TEST_F(SearchHistory, DamagedFilesReadAsEmptyAndAreReplacedByTheNextAdd) {
  for (const std::string& text : {std::string("{\"q\":\"x\"}"), std::string("[1,2"), std::string("[] []"),
                                  std::string("not json")}) {
    write_bytes(file(), text);
    EXPECT_TRUE(entries().empty()) << text;
  }
  // Entries of any shape are kept; only objects with a text `q` take part in matching.
  write_bytes(file(), "\xEF\xBB\xBF[7, {\"q\": 3}, {\"q\": \"a\", \"count\": 9223372036854775807}]");
  // The byte order mark is skipped, and the bare number counts as an entry.
  EXPECT_EQ(entries().size(), 3u);
  add("A");
  auto list = entries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["count"], INT64_MAX);  // the count stays at the top of its range
  EXPECT_EQ(list[1], 7);
  EXPECT_EQ(list[2], (Json{{"q", 3}}));
}

TEST_F(SearchHistory, ClearForgetsOneQueryInEveryCaseOrTheWholeFile) {
  // Without a file, clearing one query writes an empty history.
  ASSERT_TRUE(clear_search_history(dir_.path(), "x"));
  EXPECT_EQ(read_bytes(file()), "[]");
  write_bytes(file(), R"([{"q":"cats","at":1,"count":1},{"q":"dogs","at":1,"count":1},{"q":"Cats","at":1,"count":1}])");
  ASSERT_TRUE(clear_search_history(dir_.path(), " CATS "));
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["q"], "dogs");
  // No query and a blank one both mean the whole history. The second round finds no file and must
  // still succeed.
  for (std::optional<std::string_view> q : {std::optional<std::string_view>(), std::optional<std::string_view>("  ")}) {
    ASSERT_TRUE(clear_search_history(dir_.path(), q));
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

TEST_F(SearchHistory, FailuresNameTheFile) {
  // A non-empty directory in the file's place can be neither overwritten by a file nor removed
  // like one, so both calls fail.
  std::filesystem::create_directories(file() / "inside");
  auto add_failed = add_search_history(dir_.path(), "q", 1);
  ASSERT_FALSE(add_failed);
  EXPECT_TRUE(add_failed.error().starts_with("writing " + file().string() + ": ")) << add_failed.error();
  auto clear_failed = clear_search_history(dir_.path(), std::nullopt);
  ASSERT_FALSE(clear_failed);
  EXPECT_TRUE(clear_failed.error().starts_with("search history: ")) << clear_failed.error();
}

TEST_F(SearchHistory, ConcurrentAddsAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([this, i] { ASSERT_TRUE(add_search_history(dir_.path(), fmt::format("query {}", i), i)); });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  // The order of the threads is open, so a set is compared; an add that overwrote another's result
  // would leave fewer than twenty.
  for (const auto& e : entries()) seen.insert(e["q"].get<std::string>());
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace orvik::testing
