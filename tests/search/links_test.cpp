// Notes by the words of their titles and the notes that link to a note, against a real index.
#include "search/links.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/session_index_fixture.hpp"

namespace orvik {
namespace {

using testing::note_record;
using Strings = std::vector<std::string>;

// Checks how a typed title query becomes full-text terms, and the two lookups that feed on the
// index: notes by title and notes linking to a note. The first test calls the term builder
// directly; the others fill a real index with add_note and ask the lookups, mostly through helpers
// that reduce the answers to ids in order. Both lookups leave out trashed notes and put the newest
// first. The last tests cover empty columns and database errors.
TEST(TitlePrefixTerms, WordsAreLetterAndDigitRunsLowerCasedWithYoFolded) {
  struct Case {
    std::string q;
    Strings terms;
  };
  // Quoting makes OR and NEAR plain words in a full-text query, and the star after the quotes asks
  // for a prefix. "Ёлка, 2024!" is cut at the comma and the mark, lower-cased, and its ё turned
  // into е, which leaves two terms.
  const std::vector<Case> cases = {
      {"", {}},
      {" ,.;!? -- ", {}},
      {"Ёлка, 2024!", {"\"елка\"*", "\"2024\"*"}},
      {"a", {"\"a\"*"}},
      {"say \"x\" OR y*", {"\"say\"*", "\"x\"*", "\"or\"*", "\"y\"*"}},  // quotes and operators are separators
      {"title:(NEAR", {"\"title\"*", "\"near\"*"}},
      {"ΣΟΦΙΑ straße", {"\"σοφια\"*", "\"straße\"*"}},
      {"İstanbul", {"\"i\xCC\x87stanbul\"*"}},  // the full mapping of U+0130 is two characters
      {"abcПривет日本 ²", {"\"abcпривет日本\"*", "\"²\"*"}},
      {"\xFF" "abc", {"\"abc\"*"}},  // a stray byte separates like punctuation
  };
  for (const auto& c : cases) EXPECT_EQ(title_prefix_terms(c.q), c.terms) << c.q;
}

class LinkLookupTest : public testing::SessionIndexTest {
 protected:
  // EXPECT is used because ASSERT cannot return from a function with a value. A failed lookup
  // gives an empty list, yet still fails the test.
  Strings title_ids(const std::string& q, uint64_t limit = 20) {
    auto hits = lookup_notes_by_title(vault(), q, limit);
    EXPECT_TRUE(hits) << q << ": " << hits.error();
    Strings ids;
    if (hits)
      for (const auto& h : *hits) ids.push_back(h.id);
    return ids;
  }

  Strings backlink_ids(const std::string& id) {
    auto links = lookup_backlinks(vault(), id);
    EXPECT_TRUE(links) << links.error();
    Strings ids;
    if (links)
      for (const auto& l : *links) ids.push_back(l.id);
    return ids;
  }
};

TEST_F(LinkLookupTest, TitlesMatchEveryTermAsAWordPrefixNewestFirst) {
  add_note(note_record("n-tree", "Ёлка в 2024-м", "", 5000));
  add_note(note_record("n-tree-old", "елками 2024", "", 1000));
  add_note(note_record("n-only-tree", "Ёлка", "", 4000));
  add_note(note_record("n-yolochka", "2024 ёлочка", "", 3000));           // ел-о, not ел-к
  add_note(note_record("n-body", "Nothing here", "ёлка 2024", 6000));     // the words only in the body
  add_note(note_record("n-inside", "Xелка 12024", "", 7000));              // the terms inside words
  Json trashed = note_record("n-trashed", "Елка 2024", "", 9000);
  trashed["deletedAt"] = 9500;
  add_note(trashed);

  // Both terms must begin a word of the title. "елками" begins with "елка", and the hyphen in
  // "2024-м" ends the word, so these two qualify; n-only-tree lacks the number.
  EXPECT_EQ(title_ids("Ёлка, 2024!"), (Strings{"n-tree", "n-tree-old"}));
  EXPECT_EQ(title_ids("ЕЛК"), (Strings{"n-tree", "n-only-tree", "n-tree-old"}));
  EXPECT_EQ(title_ids("2"), (Strings{"n-tree", "n-yolochka", "n-tree-old"}));  // one character is a prefix too
  // The limit is applied after sorting, so the newer of the two matches remains. A limit of zero
  // means no rows, not no limit.
  EXPECT_EQ(title_ids("ёлка 2024", 1), (Strings{"n-tree"}));
  EXPECT_EQ(title_ids("ёлка 2024", 0), Strings{});
  EXPECT_EQ(title_ids("absent"), Strings{});
}

TEST_F(LinkLookupTest, QueriesWithoutWordsAnswerTheNewestLiveNotes) {
  for (int i = 0; i < 5; ++i) add_note(note_record(fmt::format("note-{}", i), fmt::format("T{}", i), "", 1000 + i));
  Json trashed = note_record("note-trashed", "Newest but trashed", "", 9000);
  trashed["deletedAt"] = 9001;
  add_note(trashed);

  // None of these yields a term, so instead of finding nothing the lookup lists notes by time. The
  // trashed note has the latest time and would come first if it were not left out.
  for (std::string q : {"", "   ", "!?,.;:--«»", "\"\"*"}) {
    EXPECT_EQ(title_ids(q, 3), (Strings{"note-4", "note-3", "note-2"})) << q;
  }
  EXPECT_EQ(title_ids("", 0), Strings{});
  // UINT64_MAX does not fit SQLite's signed 64-bit integers, and the answer must still hold the
  // five live notes.
  EXPECT_EQ(title_ids("", UINT64_MAX).size(), 5u);  // no upper bound
}

TEST_F(LinkLookupTest, TitlesOfAnyScriptOrPunctuationNeverFail) {
  const Strings titles = {"!!!", "…", "«»", "—", "Ωmega日本語abc", "ि", "\xCD\x85", "Ⅻ chapter", "😀 emoji", "ǅungla", ""};
  for (size_t i = 0; i < titles.size(); ++i) add_note(note_record(fmt::format("odd-{}", i), titles[i], "", 100 + i));
  // Using the titles as queries too sends the same odd characters through both indexing and term
  // building.
  Strings queries = titles;
  queries.push_back("x\xFFy \xE2\x82");  // ill-formed bytes in the query
  for (const auto& q : queries) {
    auto hits = lookup_notes_by_title(vault(), q, 50);
    ASSERT_TRUE(hits) << q << ": " << hits.error();
  }
  EXPECT_EQ(title_ids("ωmega日本"), Strings{"odd-4"});
  EXPECT_EQ(title_ids("ⅻ"), Strings{"odd-7"});
}

TEST_F(LinkLookupTest, BacklinksAreTheTwoHundredNewestLiveLinkingNotes) {
  add_note(note_record("target", "Target", "", 1));
  for (int i = 0; i < 205; ++i)
    add_note(note_record(fmt::format("src-{:03}", i), fmt::format("Source {}", i), "", 10'000 + i, {"target"}));
  Json trashed = note_record("src-trashed", "Trashed", "", 99'999, {"target"});
  trashed["deletedAt"] = 1;
  add_note(trashed);
  add_note(note_record("other", "Links elsewhere", "", 50'000, {"src-000"}));

  // The times run from 10000 to 10204, so the newest 200 sources are src-204 down to src-005. The
  // trashed source is newer than those and must not take a place.
  Strings ids = backlink_ids("target");
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "src-204");
  EXPECT_EQ(ids.back(), "src-005");  // the five oldest fall off

  // Links are followed backwards: "other" links to src-000, so it is found from there and not the
  // other way round.
  EXPECT_EQ(backlink_ids("src-000"), Strings{"other"});
  EXPECT_EQ(backlink_ids("other"), Strings{});               // nothing links to it
  EXPECT_EQ(backlink_ids("no-such-note"), Strings{});
  EXPECT_EQ(backlink_ids("x' OR '1'='1"), Strings{});        // any text, only ever a bound value
}

TEST_F(LinkLookupTest, AnswersCarryEmptyTitlesAndNullTimes) {
  add_note(note_record("target", "Target", "", 1));
  Json untitled = note_record("untitled", "", "", std::nullopt, {"target"});
  untitled.erase("title");
  add_note(untitled);
  // Set directly, so that the column is NULL whatever indexing stores for a missing title.
  exec("UPDATE notes SET title = NULL WHERE id = 'untitled'");

  auto links = lookup_backlinks(vault(), "target");
  ASSERT_TRUE(links) << links.error();
  // A NULL title becomes an empty string, while a NULL time stays null.
  EXPECT_EQ(backlinks_json(*links).dump(), R"([{"id":"untitled","title":"","updated":null}])");

  auto hits = lookup_notes_by_title(vault(), "", 20);
  ASSERT_TRUE(hits) << hits.error();
  // The note without a time sorts after the one with time 1.
  EXPECT_EQ(title_hits_json(*hits).dump(), R"([{"id":"target","title":"Target"},{"id":"untitled","title":""}])");
}

TEST_F(LinkLookupTest, DatabaseFailuresNameTheirLookup) {
  exec("DROP TABLE notes_fts; DROP TABLE note_links");
  // The query needs a word here, since a query without one lists notes by time instead of matching
  // terms.
  auto hits = lookup_notes_by_title(vault(), "word", 20);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error(), "titles: no such table: notes_fts");
  auto links = lookup_backlinks(vault(), "target");
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error(), "backlinks: no such table: note_links");
}

}  // namespace
}  // namespace orvik
