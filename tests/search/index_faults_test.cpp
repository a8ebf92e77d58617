// Searches and lookups over an index that fails part-way, and the lock a scan holds while it
// reads note files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "organize/tag_merge.hpp"
#include "query/scan.hpp"
#include "search/search.hpp"
#include "search/session_index_fixture.hpp"
#include "vault/meta_records.hpp"

namespace orvik {
namespace {

class SearchIndexFaults : public testing::SessionIndexTest {
 protected:
  void SetUp() override {
    SessionIndexTest::SetUp();
    if (HasFatalFailure()) return;
    add_notebook("nb-home", "Home");
    add_notebook("nb-work", "Work");
    exec("INSERT INTO tags(id, name) VALUES('tag-red', 'red'), ('tag-blue', 'blue')");
    exec("INSERT INTO tag_redirects(from_id, into_id) VALUES('tag-old', 'tag-red'), ('tag-older', 'tag-red')");
    for (int i = 0; i < 5; ++i)
      add_note(testing::note_record("note-" + std::to_string(i), "Title", "alpha words " + std::to_string(i), 10 + i));
  }

  // The table now answers its first rows and then fails, as a damaged index does part-way.
  void fail_after_first_rows(const std::string& table, const std::string& columns, const std::string& text_column) {
    exec("ALTER TABLE " + table + " RENAME TO " + table + "_kept");
    std::string broken = columns;
    broken.replace(broken.find(text_column), text_column.size(), "json(" + text_column + " || '{')");
    exec("CREATE VIEW " + table + "(" + columns + ") AS SELECT " + columns + " FROM " + table +
         "_kept UNION ALL SELECT " + broken + " FROM " + table + "_kept");
  }

  std::expected<SearchResult, std::string> search(const std::string& query) {
    SearchSpec spec;
    spec.query = query;
    return run_search(vault(), spec, SearchPage{});
  }
};

TEST_F(SearchIndexFaults, AStepErrorIsAnErrorNotAShortAnswer) {
  fail_after_first_rows("notebooks", "id, name, stack", "id");
  fail_after_first_rows("tags", "id, name, synonyms", "id");
  fail_after_first_rows("tag_redirects", "from_id, into_id", "from_id");

  for (const char* query : {"notebook:Work alpha", "tag:red", "body.regex:\"alp\""}) {
    auto r = search(query);
    ASSERT_FALSE(r) << query;
    EXPECT_NE(r.error().find("malformed JSON"), std::string::npos) << query << ": " << r.error();
  }

  auto taken = name_taken(vault(), RecordKind::Notebooks, Json{{"name", "Elsewhere"}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "name check: malformed JSON");

  auto redirects = tag_redirect_map(vault());
  ASSERT_FALSE(redirects);
  EXPECT_EQ(redirects.error(), "tag_redirects: malformed JSON");
}

TEST_F(SearchIndexFaults, AScanReadsNoteFilesWithoutTheReadLock) {
  std::atomic<int> reads{0}, free_while_reading{0};
  set_scan_read_hook_for_testing([&] {
    ++reads;
    // Another reader (a count, a listing) gets the connection while the files are read. The scan
    // reads on several threads, so another file's hook may hold the lock for a moment; a scan
    // that kept the lock would keep it throughout, until this gives up.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!vault().try_with_reader([](SqliteConnection&) {})) {
      if (std::chrono::steady_clock::now() > give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++free_while_reading;
  });
  auto r = search("body.regex:\"words [13]\" alpha");
  set_scan_read_hook_for_testing(nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total, 2);
  EXPECT_EQ(reads.load(), 5);
  EXPECT_EQ(free_while_reading.load(), 5);

  // Two scan rows: the second reads only what the first let through, the hits of both stand.
  set_scan_read_hook_for_testing([&] {
    // Another search on the same connection meanwhile replaces its scan table.
    auto lock = vault().lock_reader_for_testing();
    ASSERT_TRUE(vault().reader_for_testing().exec("DROP TABLE IF EXISTS temp.adv_hits"));
  });
  auto two = search("body.regex:\"words [123]\" body.regex:\"[23]$\"");
  set_scan_read_hook_for_testing(nullptr);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->total, 2);
}

}  // namespace
}  // namespace orvik
