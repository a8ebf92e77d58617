// Exact and similar duplicate groups over a real index and real note files.
#include "search/duplicates.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/session_index_fixture.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::note_record;
using Strings = std::vector<std::string>;

// Exactly 60 characters, so texts built on it share their prefix and differ after it.
const std::string kDuplicatesOpening = "the same opening words of every copy in this fixture abcdefg";

// A text whose normalised form has exactly `chars` characters and starts with `opening`; `fill`
// tells texts of one length apart.
std::string duplicates_text_of(size_t chars, char fill = 'x', const std::string& opening = kDuplicatesOpening) {
  std::string text = opening;
  // chars must not be less than opening.size(): the subtraction is unsigned and would wrap to a
  // huge count. For 200 characters and the 60-character default opening, 140 fill characters are
  // added.
  text.append(chars - opening.size(), fill);
  return text;
}

TEST(NormalizeDuplicateText, SpacingAndCaseAreSetAside) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each run of white space becomes one space and the ends are trimmed, but punctuation stays, so
  // "WORLD\t!" keeps a space before the "!". The byte literals are split so that a letter such as
  // "b" is not read as another hex digit.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"  Hello\n\n  WORLD\t!  ", "hello world !"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", "a b c d"},  // no-break, ideographic, line separator
      {"ÀÉÎ Ёж", "àéî ёж"},                                          // ё is kept: only search terms fold it
      {"İ", "i\xCC\x87"},                                             // one character becomes two
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_duplicate_text(c.in), c.out) << c.in;
}

// No value means 80, anything below 20 is raised to 20, and larger values pass unchanged.
TEST(NormalizeDuplicateText, MinimumLengthDefaultsAndFloor) {
  EXPECT_EQ(effective_min_chars(std::nullopt), 80u);
  EXPECT_EQ(effective_min_chars(5), 20u);
  EXPECT_EQ(effective_min_chars(20), 20u);
  EXPECT_EQ(effective_min_chars(300), 300u);
}

class DuplicatesTest : public testing::SessionIndexTest {
 protected:
  // Hands min_chars to find_duplicates as it is, without the floor of effective_min_chars. A
  // failure is recorded and answered with an empty report, so tests that expect an error call
  // find_duplicates themselves.
  DuplicateReport find(uint64_t min_chars = 80) {
    auto report = find_duplicates(vault(), min_chars);
    EXPECT_TRUE(report) << report.error();
    return report ? *report : DuplicateReport{};
  }

  void add(const std::string& id, const std::string& title, const std::string& body, std::optional<int64_t> updated,
           std::optional<std::string> notebook = std::nullopt) {
    Json note = note_record(id, title, body, updated);
    // The value is a notebook id, not its name, and without one the key is left out of the note
    // altogether.
    if (notebook) note["notebook"] = *notebook;
    add_note(note);
  }

  // Keeps the order of the group, so comparing the ids also checks the sorting.
  static Strings ids_of(const DuplicateGroup& group) {
    Strings ids;
    for (const auto& n : group.notes) ids.push_back(n.id);
    return ids;
  }
};

TEST_F(DuplicatesTest, NothingLongEnoughAnswersEmptyGroups) {
  EXPECT_EQ(duplicates_json(find()).dump(), R"({"exact":[],"exactNotes":0,"scanned":0,"similar":[],"similarNotes":0})");
  add("short-1", "Same", "a short note", 1);
  add("short-2", "Same", "a short note", 2);
  // "a short note" has 12 characters, so even at 20 neither note counts: scanned covers only notes
  // that reach the minimum length.
  EXPECT_EQ(find(20).scanned, 0u);
}

TEST_F(DuplicatesTest, MinimumLengthCountsNormalisedCharacters) {
  int n = 0;
  // The lengths stand in pairs on either side of 20, 80 and 300. duplicates_text_of cannot go
  // below its 60-character opening, so for 19 and 20 a text of 60 is built and then cut.
  for (size_t chars : {19, 20, 79, 80, 299, 300}) {
    // Padding white space must not count.
    add(fmt::format("len-{}", ++n), "", "   " + duplicates_text_of(std::max<size_t>(chars, 60)).substr(0, chars) + " \n ", 1);
  }
  add("cyrillic", "", std::string(40, ' ') + [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "Ж";  // 80 characters, 160 bytes
    return s;
  }(), 1);
  // At 20 only the 19-character note drops out, leaving five of the loop's notes and the Cyrillic
  // one.
  EXPECT_EQ(find(20).scanned, 6u);
  EXPECT_EQ(find(80).scanned, 4u);
  // The Cyrillic note has 80 characters after trimming and so drops out at 81. Counting its 160
  // bytes would make this 3.
  EXPECT_EQ(find(81).scanned, 2u);
  EXPECT_EQ(find(300).scanned, 1u);
}

TEST_F(DuplicatesTest, ExactCopiesGroupAndTheirNearCopyStaysAlone) {
  std::string text = duplicates_text_of(200);
  add("copy-a", "Minutes", text, 1000);
  std::string spaced;
  // Every space becomes a line break, a space and a tab, which normalising has to bring back to
  // one space.
  for (char c : text) spaced += c == ' ' ? std::string("\n \t") : std::string(1, c);
  add("copy-b", "minutes", "  " + spaced + "\n", 3000);
  std::string shouted = text;
  // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  add("copy-c", "Other title", shouted, 2000);
  add("near", "MINUTES", duplicates_text_of(199), 4000);  // same title and opening, not the same text
  add("unrelated", "Minutes", duplicates_text_of(200, 'y', std::string(60, 'q')), 5000);

  DuplicateReport report = find();
  EXPECT_EQ(report.scanned, 5u);
  ASSERT_EQ(report.exact.size(), 1u);
  // The key is the hash of the normalised text. The fixture text is already lower-case with single
  // spaces, so hashing it directly gives the same value.
  EXPECT_EQ(report.exact[0].key, sha256_hex(text));
  EXPECT_EQ(report.exact[0].chars, 200u);
  // Newest first: 3000, 2000, 1000. copy-c is included in spite of its other title, because exact
  // groups go by text alone.
  EXPECT_EQ(ids_of(report.exact[0]), (Strings{"copy-b", "copy-c", "copy-a"}));
  // Left alone in its title group with an unrelated text once the exact copies are taken out.
  EXPECT_TRUE(report.similar.empty());
}

TEST_F(DuplicatesTest, SimilarNotesNeedNinetyPercentOfTheNewestLengthAndItsOpening) {
  add("ref", "Quarterly Report", duplicates_text_of(1000), 9000);
  add("r-091", " quarterly  REPORT ", duplicates_text_of(910), 8000);
  add("r-090", "QUARTERLY report", duplicates_text_of(900), 7000);
  add("r-089", "quarterly report", duplicates_text_of(890), 6000);
  // Same title and full length, so only the different opening can keep this note out of the group.
  add("r-other-opening", "Quarterly Report", duplicates_text_of(1000, 'x', std::string(60, 'z')), 5000);
  // The fill "w" keeps this from being an exact copy of "ref", which would group the two whatever
  // their titles are.
  add("r-other-title", "Quarterly Reports", duplicates_text_of(1000, 'w'), 4000);

  add("b-1000", "Budget", duplicates_text_of(1000, 'b'), 3000);
  add("b-950", "budget", duplicates_text_of(950, 'b'), 2000);
  add("b-800", "BUDGET", duplicates_text_of(800, 'b'), 1000);

  DuplicateReport report = find();
  EXPECT_TRUE(report.exact.empty());
  ASSERT_EQ(report.similar.size(), 2u);
  // Title groups in byte order of their keys.
  EXPECT_EQ(report.similar[0].key, "budget");
  EXPECT_EQ(ids_of(report.similar[0]), (Strings{"b-1000", "b-950"}));  // 800 / 1000 < 0.9
  EXPECT_EQ(report.similar[1].key, "quarterly report");
  // The newest note has 1000 characters, so the lower bound is 900, and "r-090" sits exactly on it
  // and stays in.
  EXPECT_EQ(report.similar[1].chars, 1000u);
  EXPECT_EQ(ids_of(report.similar[1]), (Strings{"ref", "r-091", "r-090"}));  // 0.89 falls out
}

TEST_F(DuplicatesTest, TheNewestNoteIsTheReferenceEvenWhenShorter) {
  add("old-long", "Draft", duplicates_text_of(1000), 1000);
  add("new-short", "Draft", duplicates_text_of(900), 2000);
  add("mid", "Draft", duplicates_text_of(950), 1500);
  DuplicateReport report = find();
  ASSERT_EQ(report.similar.size(), 1u);
  // chars is the length of the newest note, not of the longest one. The older note of 1000
  // characters still belongs to the group.
  EXPECT_EQ(report.similar[0].chars, 900u);
  EXPECT_EQ(ids_of(report.similar[0]), (Strings{"new-short", "mid", "old-long"}));
}

TEST_F(DuplicatesTest, EqualTimesKeepListingOrderAndMissingTimesSortLast) {
  std::string text = duplicates_text_of(100);
  add("tie-a", "T", text, 5);
  add("no-time", "T", text, std::nullopt);
  add("tie-b", "T", text, 5);
  add("newest", "T", text, 7);
  add("tie-c", "T", text, 5);
  DuplicateReport report = find();
  ASSERT_EQ(report.exact.size(), 1u);
  // Among equal times the notes stay in the order they were added, so the sort must be stable.
  EXPECT_EQ(ids_of(report.exact[0]), (Strings{"newest", "tie-a", "tie-b", "tie-c", "no-time"}));
  // A note without a time is reported with 0, which is also below the other times used here.
  EXPECT_EQ(report.exact[0].notes.back().updated, 0);
}

// An unnamed notebook, an empty name, an unknown id and no notebook at all are reported alike, as
// an empty string. The falling times fix the order of the notes, so the names line up with the
// calls to add.
TEST_F(DuplicatesTest, NotebooksAreReportedByNameOrEmpty) {
  add_notebook("nb-work", "Work");
  add_notebook("nb-unnamed", std::nullopt);
  add_notebook("nb-empty", "");
  std::string text = duplicates_text_of(100);
  add("in-work", "N", text, 5, "nb-work");
  add("in-unnamed", "N", text, 4, "nb-unnamed");
  add("in-empty", "N", text, 3, "nb-empty");
  add("in-unknown", "N", text, 2, "nb-gone");
  add("in-none", "N", text, 1);
  DuplicateReport report = find();
  ASSERT_EQ(report.exact.size(), 1u);
  Strings names;
  for (const auto& n : report.exact[0].notes) names.push_back(n.notebook);
  EXPECT_EQ(names, (Strings{"Work", "", "", "", ""}));
}

TEST_F(DuplicatesTest, TrashedMissingAndUnreadableNotesAreLeftOut) {
  std::string text = duplicates_text_of(100);
  add("live-1", "N", text, 1);
  Json trashed = note_record("trashed", "N", text, 2);
  trashed["deletedAt"] = 3;
  add_note(trashed);
  add("missing", "N", text, 4);
  // Only the file goes, and the index is not touched here. The folder above the note is named
  // after the first two characters of its id.
  std::filesystem::remove(vault().vault_root / "notes/mi/missing/note.json");
  add("broken", "N", text, 5);
  testing::write_bytes(vault().vault_root / "notes/br/broken/note.json", "{\"id\": \"broken\", ");
  add("a-folder", "N", text, 6);
  std::filesystem::remove(vault().vault_root / "notes/a-/a-folder/note.json");
  // A directory now stands where the file was, so the path exists but cannot be read as a note.
  std::filesystem::create_directories(vault().vault_root / "notes/a-/a-folder/note.json");

  DuplicateReport report = find();
  // None of the unreadable notes makes the call fail, as find() would record that. They are left
  // out of the count as well, and one remaining note forms no group.
  EXPECT_EQ(report.scanned, 1u);
  EXPECT_TRUE(report.exact.empty());

  // A second live copy shows that skipping the others does not stop the readable notes from being
  // grouped.
  add("live-2", "N", text, 7);
  report = find();
  EXPECT_EQ(report.scanned, 2u);
  ASSERT_EQ(report.exact.size(), 1u);
  EXPECT_EQ(ids_of(report.exact[0]), (Strings{"live-2", "live-1"}));
}

TEST_F(DuplicatesTest, AnswerKeepsItsKeyOrderAndTotals) {
  add_notebook("nb-work", "Work");
  std::string text = duplicates_text_of(100);
  add("copy-1", "Plan", text, 10, "nb-work");
  add("copy-2", "Plan", text, 20);
  add("sim-1", "Notes", duplicates_text_of(100, 'y'), 30);
  // 95 of 100 characters is above nine tenths, and being newer this note leads its group, so the
  // group below reports 95.
  add("sim-2", "Notes", duplicates_text_of(95, 'y'), 40);
  std::string key = sha256_hex(text);
  // Keys come out in alphabetical order at each level. exactNotes and similarNotes count notes,
  // not groups, so one group of two gives 2.
  EXPECT_EQ(duplicates_json(find()).dump(),
            R"({"exact":[{"chars":100,"key":")" + key +
                R"(","notes":[{"chars":100,"id":"copy-2","notebook":"","title":"Plan","updated":20},)"
                R"({"chars":100,"id":"copy-1","notebook":"Work","title":"Plan","updated":10}]}],"exactNotes":2,"scanned":4,)"
                R"("similar":[{"chars":95,"key":"notes","notes":[{"chars":95,"id":"sim-2","notebook":"","title":"Notes","updated":40},)"
                R"({"chars":100,"id":"sim-1","notebook":"","title":"Notes","updated":30}]}],"similarNotes":2})");
}

TEST_F(DuplicatesTest, DatabaseFailuresNameTheirStep) {
  exec("DROP TABLE notebooks");
  auto report = find_duplicates(vault(), 80);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "notebooks: no such table: notebooks");
  // Both tables are gone now, yet the error names the notes step, which shows that the notes are
  // listed before the notebooks are read.
  exec("DROP TABLE notes");
  report = find_duplicates(vault(), 80);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "duplicates: no such table: notes");

  // A listing that breaks off part-way is a failure, not an answer with notes missing.
  exec("CREATE VIEW notes AS SELECT json_extract('{', '$') AS id, NULL AS deleted_at");
  // The query can be prepared against this view, since json_extract fails on "{" only once the
  // statement runs. This covers an error while rows are being fetched, apart from the one for an
  // absent table.
  report = find_duplicates(vault(), 80);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "duplicates: malformed JSON");
}

}  // namespace
}  // namespace orvik
