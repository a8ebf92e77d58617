// Sorted and paged results, their items, the id list and the membership test, against a real
// index filled from note files.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "search/results.hpp"
#include "search/search_fixture.hpp"
#include "util/diag.hpp"

namespace orvik::testing {
namespace {

// Checks the order, paging and content of search results, and the id list and membership test that
// go with them. Notes are added as files and must be indexed before a search can find them. The
// same query is then asked page by page and as a full id list, and several tests require both to
// give the same order, because they have to agree on every tie. Later tests cover the SQL for
// sorting, the temporary scan table, which must be gone after each search, and the timing line of
// the builder search.
class SearchResults : public SearchVaultTest {
 protected:
  // Titles and times chosen so that every sort has ties to break.
  void add_sort_notes() {
    // a2 and a3 tie on the updated time and, without letter case, on the title. a4 is pinned but
    // has the oldest updated time, and a5 is in the trash with the newest, so a wrong rule for
    // either shows at once.
    add(search_note("a1-note", "Banana", "", 1000, {{"created", 300}}));
    add(search_note("a2-note", "apple", "", 2000, {{"created", 100}}));
    add(search_note("a3-note", "Apple", "", 2000, {{"created", 200}}));
    add(search_note("a4-note", "cherry", "", 500, {{"created", 400}, {"pinned", true}}));
    add(search_note("a5-note", "apple", "", 9000, {{"deletedAt", 9500}}));
    index();
  }
};

TEST_F(SearchResults, EverySortKeyOrdersPinnedFirstAndBreaksTiesTheSameWay) {
  add_sort_notes();
  struct Case {
    std::string sort;
    bool desc;
    Strings expected;
  };
  // The direction turns the chosen key but not the tie-breaks. By title descending, the pinned a4
  // comes first, then Banana, then the two apples, still in the order a2, a3 because their times
  // are equal and ids always ascend.
  const Case cases[] = {
      {"updated", true, {"a4-note", "a2-note", "a3-note", "a1-note"}},
      {"updated", false, {"a4-note", "a1-note", "a2-note", "a3-note"}},
      {"created", true, {"a4-note", "a1-note", "a3-note", "a2-note"}},
      {"created", false, {"a4-note", "a2-note", "a3-note", "a1-note"}},
      // apple and Apple compare equal; equal `updated` falls back to the id.
      {"title", false, {"a4-note", "a2-note", "a3-note", "a1-note"}},
      {"title", true, {"a4-note", "a1-note", "a2-note", "a3-note"}},
      // Without a full-text term relevance is newest first whatever the direction.
      {"relevance", false, {"a4-note", "a2-note", "a3-note", "a1-note"}},
      // Keys are compared exactly; anything else is `updated`.
      {"Title", false, {"a4-note", "a1-note", "a2-note", "a3-note"}},
      {"bogus", true, {"a4-note", "a2-note", "a3-note", "a1-note"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort + (c.desc ? " desc" : " asc"));
    // Starts at a value no search can return, so a total that was never filled in is noticed.
    int64_t total = -1;
    EXPECT_EQ(page_ids(query(""), {c.sort, c.desc, 0, 100}, &total), c.expected);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(all_ids(query(""), c.sort, c.desc), c.expected);
  }
  // The trashed note is missing from the totals above and appears when the query asks for the
  // trash.
  EXPECT_EQ(page_ids(query("trash:true"), {}), Strings{"a5-note"});
}

TEST_F(SearchResults, RelevanceRanksByScoreAloneAndPutsNotesWithoutAHitLast) {
  add(search_note("r1-note", "apple pie", "", 1000));
  add(search_note("r2-note", "fruit", "an apple a day", 3000));
  add(search_note("r3-note", "pinned", "apple", 5000, {{"pinned", true}}));
  add(search_note("r4-note", "pear", "pear only", 4000));
  add(search_note("r5-note", "plum", "plum only", 2000));
  add(search_note("r6-note", "kiwi", "kiwi only", 4500));
  index();
  // The title weighs most; the pinned note is not lifted; the direction changes nothing.
  for (bool desc : {true, false}) {
    Strings ids = page_ids(query("apple"), {"relevance", desc, 0, 100});
    ASSERT_EQ(ids.size(), 3u);
    // Only the first place is fixed, since the order of r2 and r3 depends on their scores. r3 is
    // pinned and newest, so it would lead if either counted here.
    EXPECT_EQ(ids[0], "r1-note");
    EXPECT_EQ(all_ids(query("apple"), "relevance", desc), ids);
  }
  // Under any: a note without a full-text hit still qualifies and follows the scored notes,
  // newest first.
  Strings any = page_ids(query("any: apple -plum"), {"relevance", true, 0, 100});
  // r5 is the one note left out: it has no apple and does contain plum. r4 and r6 qualify through
  // -plum alone and so have no score.
  ASSERT_EQ(any.size(), 5u) << ::testing::PrintToString(any);
  EXPECT_EQ(any[0], "r1-note");
  // The first three are compared as a set because the order of the second and third is left to the
  // scores.
  EXPECT_EQ(std::set<std::string>(any.begin(), any.begin() + 3),
            (std::set<std::string>{"r1-note", "r2-note", "r3-note"}));
  EXPECT_EQ(any[3], "r6-note");
  EXPECT_EQ(any[4], "r4-note");
  EXPECT_EQ(all_ids(query("any: apple -plum"), "relevance", true), any);
}

TEST_F(SearchResults, PagesCutFromTheListAreExactlyTheIdList) {
  const char* words[] = {"alpha", "beta", "gamma alpha", "beta alpha beta", "delta"};
  const char* titles[] = {"Same", "same", "Other", "alpha title", "Zeta"};
  // 37 and 90 share no factor, so the 90 ids are distinct but are added out of id order. A tie
  // broken by insertion order instead of the id would therefore show. The small remainders give
  // many equal times and titles.
  for (int i = 0; i < 90; ++i) {
    Json extra = {{"created", 100 * (i % 4)}};
    if (i % 11 == 0) extra["pinned"] = true;
    add(search_note(fmt::format("n{:03}-id", (i * 37) % 90), titles[i % 5], words[i % 5], 1000 * (i % 3), extra));
  }
  index();
  for (std::string text : {"", "alpha", "any: alpha beta", "-beta"}) {
    for (std::string sort : {"updated", "created", "title", "relevance", "other"}) {
      for (bool desc : {true, false}) {
        SCOPED_TRACE(text + " / " + sort + (desc ? " desc" : " asc"));
        Strings ids = all_ids(query(text), sort, desc);
        Strings pages;
        int64_t total = -1;
        // Steps of seven run past the end: the page at 84 holds at most six rows, and those at 91
        // and 98 are empty.
        for (int64_t offset = 0; offset < 100; offset += 7) {
          Strings page = page_ids(query(text), {sort, desc, offset, 7}, &total);
          pages.insert(pages.end(), page.begin(), page.end());
        }
        EXPECT_EQ(pages, ids);
        // This total comes from the page at offset 98, which has no rows, so the count must not
        // depend on the page.
        EXPECT_EQ(total, static_cast<int64_t>(ids.size()));
        // Without this, two empty lists would pass as equal.
        EXPECT_FALSE(ids.empty());
      }
    }
  }
}

TEST_F(SearchResults, NotesWithoutTimesSortAsTheIdListDoesOnEveryPage) {
  // Absent times are NULL in the index: lowest ascending, last descending, ties broken by id.
  for (int i = 0; i < 12; ++i) {
    // The real times are 0 and 100, so NULL must be told apart from 0. Among the pinned notes, i =
    // 5 gives t01 with 100, i = 10 gives t02 with 0, and i = 0 gives t00 with NULL, which is their
    // order by created descending.
    Json extra = {{"created", i % 3 == 0 ? Json(nullptr) : Json(100 * (i % 2))}};
    if (i % 4 == 0) extra["updated"] = nullptr;
    if (i % 5 == 0) extra["pinned"] = true;
    add(search_note(fmt::format("t{:02}-id", (i * 5) % 12), "tie", "tie", 700, extra));
  }
  index();
  // The empty query lists every note, from the list table's index under its own order.
  for (std::string text : {"tie", ""}) {
    for (std::string sort : {"updated", "created", "relevance"}) {
      for (bool desc : {true, false}) {
        SCOPED_TRACE(text + " / " + sort + (desc ? " desc" : " asc"));
        Strings ids = all_ids(query(text), sort, desc);
        // Both texts match all twelve notes, so the pages at 0, 5 and 10 hold five, five and two
        // rows.
        ASSERT_EQ(ids.size(), 12u);
        Strings pages;
        for (int64_t offset = 0; offset < 14; offset += 5) {
          Strings page = page_ids(query(text), {sort, desc, offset, 5});
          pages.insert(pages.end(), page.begin(), page.end());
        }
        EXPECT_EQ(pages, ids);
      }
    }
  }
  // Spelled out for one order: the pinned notes by created descending with NULL last, then the
  // others, equal times in id order.
  EXPECT_EQ(page_ids(query("tie"), {"created", true, 0, 6}),
            (Strings{"t01-id", "t02-id", "t00-id", "t05-id", "t07-id", "t11-id"}));
}

TEST_F(SearchResults, APageLongerThanOneChunkOfRowsKeepsItsOrder) {
  // The page's rows are read a chunk of rowids at a time; a long page crosses chunks.
  for (int i = 0; i < static_cast<int>(kMembersChunk) + 5; ++i)
    add(search_note(fmt::format("c{:04}-id", (i * 7) % 505), "c", "chunk", 1000 + i % 9));
  index();
  Strings ids = all_ids(query("chunk"));
  // The id numbers are taken modulo 505, so the ids would repeat if the test added more notes than
  // that.
  ASSERT_EQ(ids.size(), kMembersChunk + 5);
  EXPECT_EQ(page_ids(query("chunk"), {"updated", true, 0, 1000}), ids);
  Strings by_title = all_ids(query("chunk"), "title", false);
  // Starting at row 2 shifts the page against the full list. The titles are all equal, so the
  // order rests on the tie-breaks across the whole page.
  EXPECT_EQ(page_ids(query("chunk"), {"title", false, 2, 502}), Strings(by_title.begin() + 2, by_title.begin() + 504));
}

TEST_F(SearchResults, PagingBoundsCountAsZeroAndNeverAnswerEverything) {
  add_sort_notes();
  struct Case {
    int64_t offset, limit;
    size_t items;
  };
  // A negative offset starts at the first row. A negative limit must give no rows, although SQLite
  // itself reads a negative LIMIT as no limit.
  for (auto c : {Case{0, 0, 0}, Case{0, -1, 0}, Case{-5, 2, 2}, Case{3, 100, 1}, Case{4, 100, 0}, Case{99, 5, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.offset << "/" << c.limit);
    auto r = run_search(session(), query(""), {"updated", true, c.offset, c.limit});
    ASSERT_TRUE(r) << r.error();
    // The total counts the matches before paging, so it stays 4 even when the page is empty.
    EXPECT_EQ(r->total, 4);
    EXPECT_EQ(r->items.size(), c.items);
  }
}

TEST_F(SearchResults, ItemsCarryTheirThirteenKeysInOrder) {
  add_record("notebooks", {{"id", "nb-work"}, {"name", "Work"}, {"stack", nullptr}});
  add_record("tags", {{"id", "tag-a"}, {"name", "alpha"}, {"parent", nullptr}});
  add_record("tags", {{"id", "tag-b"}, {"name", "beta"}, {"parent", nullptr}});
  add(search_note("full-note", "Full", "some body text", 2000,
                  {{"notebook", "nb-work"}, {"tags", {"tag-a", "tag-gone", "tag-b"}}, {"pinned", true}}));
  // This notebook has no record: the item keeps its id and has a null name.
  add(search_note("bare-note", "", "", 1000, {{"notebook", "nb-none"}, {"created", nullptr}}));
  index();
  add_catalog_note(search_note("far-note", "Far away", "", 500));

  auto r = run_search(session(), query(""), {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->items.size(), 3u);
  SearchItem full = r->items[0];
  // The order of the tag names is not fixed, so they are sorted in a copy before the comparison.
  std::sort(full.tags.begin(), full.tags.end());
  EXPECT_EQ(full.tags, (Strings{"alpha", "beta"}));  // the tag without a record is left out
  // Keeps a tag mismatch, already reported above, from failing the JSON comparison as well.
  full.tags = {"alpha", "beta"};
  EXPECT_EQ(search_item_json(full).dump(),
            R"({"id":"full-note","title":"Full","notebook":"nb-work","notebookName":"Work","tags":["alpha","beta"],)"
            R"("created":2000,"updated":2000,"snippet":"some body text","thumb":null,"deletedAt":null,)"
            R"("pinned":true,"locked":false,"remote":false})");
  EXPECT_EQ(search_item_json(r->items[1]).dump(),
            R"({"id":"bare-note","title":"","notebook":"nb-none","notebookName":null,"tags":[],)"
            R"("created":null,"updated":1000,"snippet":"","thumb":null,"deletedAt":null,)"
            R"("pinned":false,"locked":false,"remote":false})");
  // The catalog note is sorted in with the others, last by its time of 500, and counts toward the
  // total of 3 below.
  EXPECT_EQ(r->items[2].id, "far-note");
  EXPECT_TRUE(r->items[2].remote);
  EXPECT_EQ(r->items[2].notebook, std::nullopt);
  EXPECT_TRUE(search_result_json(*r).dump().starts_with(R"({"total":3,"items":[{"id":"full-note")"));
}

TEST(SearchResultParts, TagNamesSplitAtEveryUnitSeparator) {
  EXPECT_EQ(split_tag_names("a"), Strings{"a"});
  // The literal is split because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(split_tag_names("a\x1f" "b"), (Strings{"a", "b"}));
  EXPECT_EQ(split_tag_names("a\x1f\x1f"), (Strings{"a", "", ""}));
  // The number of names is the number of separators plus one, so an empty text gives one empty
  // name, not an empty list.
  EXPECT_EQ(split_tag_names(""), Strings{""});
}

TEST(SearchResultParts, OrderBySqlBindsTheMatchTextOnlyForRankedRelevance) {
  // The condition accepts every row and binds nothing itself; the third value is the match text,
  // and false makes a full-text hit required.
  SearchCondition ranked{"1", {}, "\"x\"", false};
  OrderBy o = order_by_sql(ranked, "relevance", true);
  EXPECT_EQ(o.extra, std::vector<SqlValue>{std::string("\"x\"")});
  EXPECT_EQ(o.join, "JOIN r ON r.rid = n.rowid");
  // IS NULL gives 0 for scored rows and 1 for the rest, which puts notes without a hit last. The
  // score ascends although descending was asked for.
  EXPECT_EQ(o.order, "r.score IS NULL, r.score ASC, n.updated DESC, n.id");
  // When a hit is optional the join must be a LEFT JOIN, as an inner join would drop the notes
  // without a score.
  ranked.match_optional = true;
  EXPECT_EQ(order_by_sql(ranked, "relevance", false).join, "LEFT JOIN r ON r.rid = n.rowid");
  OrderBy t = order_by_sql(ranked, "title", true);
  // Other sorts do not use the score, so they add no join and no bound value, even though the
  // condition still has a match text.
  EXPECT_TRUE(t.extra.empty() && t.prefix.empty() && t.join.empty());
  EXPECT_EQ(t.order, "n.pinned DESC, n.title COLLATE UNICASE DESC, n.updated DESC, n.id");
}

TEST_F(SearchResults, MembersAreTestedInChunksWithEveryIdBound) {
  // Notes spread over the three chunks of 1,200 ids.
  for (int k = 0; k < 40; ++k)
    add(search_note(fmt::format("m{:04}-id", k * 30), "t", k % 2 ? "odd" : "even", 1000 + k));
  index();
  Strings ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(fmt::format("m{:04}-id", i));
  // As a bound value this is just an id that no note has. Pasted into the SQL, its quote would end
  // the string and OR 1=1 would select every note.
  ids.push_back("m0030-id') OR 1=1 --");
  auto members = run_search_members(session(), query("odd"), ids);
  ASSERT_TRUE(members) << members.error();
  Strings got = *members;
  // Both sides are sorted because this test checks which ids belong, not their order.
  std::sort(got.begin(), got.end());
  Strings odd = all_ids(query("odd"));
  std::sort(odd.begin(), odd.end());
  EXPECT_EQ(odd.size(), 20u);
  EXPECT_EQ(got, odd);
  // An empty id list is a success with no members, not an error.
  auto none = run_search_members(session(), query("odd"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Builder records select as the query does.
  auto rows = run_search_members(session(), builder({Row{Field::Body, Mode::AllWords, "even"}}), ids);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 20u);
}

TEST_F(SearchResults, TheScanTableIsDroppedAfterSuccessAndFailure) {
  add(search_note("s1-note", "one", "my car is red", 1000));
  add(search_note("s2-note", "two", "cars everywhere", 2000));
  index();
  auto hit = run_search(session(), query("body.exact:car"), {});
  ASSERT_TRUE(hit) << hit.error();
  // s2 has "cars", which is not an exact match for car.
  ASSERT_EQ(hit->items.size(), 1u);
  EXPECT_EQ(hit->items[0].id, "s1-note");
  EXPECT_FALSE(scan_table_exists());

  // The scan itself fails after creating the table.
  auto bad = run_search(session(), query("body.regex:\"(\""), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid regular expression: ")) << bad.error();
  EXPECT_FALSE(scan_table_exists());

  // The page statement fails after a successful scan.
  {
    // The block ends the writer lock before the searches below run.
    auto lock = session().lock_writer_for_testing();
    // The page reads tag names through this table, so its statement can no longer be prepared,
    // while the scan before it still works.
    ASSERT_TRUE(session().writer_for_testing().exec("ALTER TABLE note_tags RENAME TO note_tags_gone"));
  }
  // The typed query and the builder record describe the same search, and both must clean up after
  // the failure.
  for (bool advanced : {false, true}) {
    SearchSpec spec = advanced ? builder({Row{Field::Body, Mode::Exact, "car"}}) : query("body.exact:car");
    auto failed = run_search(session(), spec, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("search prepare: no such table")) << failed.error();
    EXPECT_FALSE(scan_table_exists());
    auto ids = run_search_ids(session(), spec, "updated", true);
    ASSERT_TRUE(ids) << ids.error();  // the id list reads no tags
    // The right answer here also shows that the failed search left nothing behind that disturbs
    // the next one.
    EXPECT_EQ(*ids, Strings{"s1-note"});
    EXPECT_FALSE(scan_table_exists());
  }
}

TEST_F(SearchResults, TheBuilderSearchPrintsItsTimingLineAlsoWhenItFails) {
  add(search_note("t1-note", "one", "text", 1000));
  index();
  std::vector<std::pair<std::string, bool>> lines;
  // The sink refers to the local vector, so it is removed before the first ASSERT, which could
  // return early and leave it pointing at a vector that is gone.
  set_diag_sink([&](std::string_view line, bool to_stdout) { lines.emplace_back(line, to_stdout); });
  auto ok = run_search_advanced(session(), builder({Row{Field::Body, Mode::AllWords, "text"}}), {});
  auto bad = run_search_advanced(session(), builder({Row{Field::Title, Mode::Regex, "("}}), {});
  set_diag_sink(nullptr);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->total, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid regular expression: ")) << bad.error();
  // One line for each call: the failing search prints its time too.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [line, to_stdout] : lines) {
    EXPECT_TRUE(to_stdout);
    EXPECT_TRUE(line.starts_with("[time] search_advanced ") && line.ends_with(" ms")) << line;
  }
}

}  // namespace
}  // namespace orvik::testing
