// A note's history: names that count as versions, listing order, reading and restoring.
#include <gtest/gtest.h>

#include "notes/note_versions.hpp"
#include "support/vault_session.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::VaultFixture;
using testing::write_bytes;

const char* kNoteVersionsId = "note-1";

// The restore and listing tests write slots here directly, one file per version with its number as
// the name.
std::filesystem::path history(VaultFixture& f) { return f.vault() / "notes/no/note-1/history"; }

// This builds the smallest document with text: one paragraph holding one text node. The text
// reaches the snippet, so its spacing matters.
Json note_versions_doc_of(const std::string& text) {
  return Json{{"type", "doc"},
              {"content", Json::array({Json{{"type", "paragraph"},
                                            {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}};
}

TEST(NoteVersions, OnlySignedDecimalJsonNamesAreVersions) {
  // A name is an optional single sign, at least one digit and then exactly ".json". Leading zeros
  // are allowed, so 007 is 7. Both ends of the 64-bit range are accepted, while one past the
  // maximum is refused instead of wrapping to a negative number.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"1700000000000.json", 1700000000000},
      {"20240131120000.json", 20240131120000},
      {"-5.json", -5},
      {"+7.json", 7},
      {"007.json", 7},
      {"9223372036854775807.json", INT64_MAX},
      {"-9223372036854775808.json", INT64_MIN},
      {"9223372036854775808.json", std::nullopt},
      {".json", std::nullopt},
      {"-.json", std::nullopt},
      {"+-1.json", std::nullopt},
      {"1.5.json", std::nullopt},
      {" 1.json", std::nullopt},
      {"12.txt", std::nullopt},
      {"12.json.tmp-ab", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(version_number_of(name), expected) << name;
}

TEST(NoteVersions, TheListIsNewestFirstWithLocalTimeCopiesAheadAndBadFilesKept) {
  VaultFixture f;
  f.write_note(kNoteVersionsId, Json{{"id", kNoteVersionsId}, {"title", "now"}});
  // No history folder exists yet. That gives an empty list, not an error.
  EXPECT_TRUE(list_note_versions(f.vault(), kNoteVersionsId).value().empty());

  // The padding and the line break test the snippet, which trims the ends and joins the words with
  // single spaces to give "one two".
  write_bytes(history(f) / "1000.json", Json{{"title", "first"}, {"doc", note_versions_doc_of("  one\n two  ")}}.dump());
  // A title that is not a string is listed as empty, and the rest of the entry is still filled in.
  write_bytes(history(f) / "2000.json", Json{{"title", 5}, {"doc", note_versions_doc_of("second")}}.dump());
  // Read as a number, this date-like name has 14 digits. It sorts ahead of present-day millisecond
  // times, which have 13.
  write_bytes(history(f) / "20240131120000.json", Json{{"title", "conflict"}}.dump());
  // A file that does not parse stays in the list with its size of 8 bytes, so its presence is not
  // hidden from the user.
  write_bytes(history(f) / "-3.json", "not json");
  write_bytes(history(f) / "notes.txt", "ignored");

  auto list = list_note_versions(f.vault(), kNoteVersionsId).value();
  // Five files were written, but notes.txt has no version number and is left out.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].at, 20240131120000);
  EXPECT_EQ(list[0].title, "conflict");
  EXPECT_EQ(list[1].at, 2000);
  EXPECT_EQ(list[1].title, "");
  EXPECT_EQ(list[1].snippet, "second");
  EXPECT_EQ(list[2].at, 1000);
  EXPECT_EQ(list[2].snippet, "one two");
  EXPECT_EQ(list[2].size, read_bytes(history(f) / "1000.json").size());
  EXPECT_EQ(list[3].at, -3);
  EXPECT_EQ(list[3].size, 8u);
  EXPECT_EQ(list[3].snippet, "");

  EXPECT_EQ(version_entry_json(list[2]).dump(),
            R"({"at":1000,"size":)" + std::to_string(list[2].size) + R"(,"snippet":"one two","title":"first"})");

  // An invalid id is reported as an error, so it cannot be mistaken for a note without history.
  auto bad = list_note_versions(f.vault(), "Bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid note id: Bad");
}

TEST(NoteVersions, AVersionIsReadAsStoredOrNamedInTheError) {
  VaultFixture f;
  // Unknown members survive the read. The vault has no note.json here, so reading a version does
  // not depend on the current note.
  write_bytes(history(f) / "1000.json", R"({"title": "first", "extra": 1.0})");
  EXPECT_EQ(read_version(f.vault(), kNoteVersionsId, 1000).value(), (Json{{"title", "first"}, {"extra", 1.0}}));

  auto missing = read_version(f.vault(), kNoteVersionsId, 42);
  ASSERT_FALSE(missing);
  // The error names the version first and then the path that was tried, so both can be found from
  // the message.
  EXPECT_TRUE(missing.error().starts_with("version 42: reading " + (history(f) / "42.json").string() + ": "))
      << missing.error();
  // Negative numbers lead back to a file name with its sign, here -1.json.
  write_bytes(history(f) / "-1.json", "{");
  auto broken = read_version(f.vault(), kNoteVersionsId, -1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("version -1: parsing ")) << broken.error();
}

TEST(NoteVersions, ARestoreTakesTheContentKeepsTheStandingAndAddsOneSlot) {
  VaultFixture f;
  // The current note has resources and a later updated time than the slot, while the slot has
  // neither resources nor a notebook. The checks below can thus tell content from standing.
  f.write_note(kNoteVersionsId, Json{{"id", kNoteVersionsId},
                         {"title", "now"},
                         {"doc", note_versions_doc_of("current")},
                         {"resources", Json::array()},
                         {"notebook", "nb-1"},
                         {"pinned", true},
                         {"created", 10},
                         {"updated", 5000}});
  write_bytes(history(f) / "1000.json", Json{{"id", kNoteVersionsId}, {"title", "old"}, {"doc", note_versions_doc_of("older")}}.dump());

  auto saved = restore_version(*f.session, kNoteVersionsId, 1000);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["title"], "old");
  EXPECT_EQ((*saved)["doc"], note_versions_doc_of("older"));
  // Resources belong to the content. As the old version has none, the current ones are dropped and
  // not merged in.
  EXPECT_FALSE(saved->contains("resources"));
  // The pin, the notebook and the created time come from the current note, since the slot does not
  // contain them.
  EXPECT_EQ((*saved)["pinned"], true);
  EXPECT_EQ((*saved)["notebook"], "nb-1");
  EXPECT_EQ((*saved)["created"], 10);
  // A restore counts as a new edit, so updated moves past 5000 and does not return to the old
  // version's time.
  EXPECT_GT((*saved)["updated"].get<int64_t>(), 5000);
  EXPECT_EQ(read_note_json(f.vault(), kNoteVersionsId).value(), *saved);

  auto list = list_note_versions(f.vault(), kNoteVersionsId).value();
  ASSERT_EQ(list.size(), 2u);
  // The content that was replaced is kept in a slot named after its updated value, 5000. The
  // restored version stays at 1000, so the restore itself can be undone.
  EXPECT_EQ(list[0].at, 5000);
  EXPECT_EQ(list[0].title, "now");
  EXPECT_EQ(list[1].at, 1000);
}

TEST(NoteVersions, ARestoreRefusesBeforeWriting) {
  VaultFixture f;
  // The requested version exists, so the failure below comes from the absent current note.
  write_bytes(history(f) / "1000.json", "{}");
  auto no_note = restore_version(*f.session, kNoteVersionsId, 1000);
  ASSERT_FALSE(no_note);
  EXPECT_TRUE(no_note.error().starts_with("reading ")) << no_note.error();

  // A JSON string parses but cannot supply the standing that a restore has to keep.
  write_bytes(f.vault() / "notes/no/note-1/note.json", "\"text\"");
  auto not_object = restore_version(*f.session, kNoteVersionsId, 1000);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "note must be an object");
  EXPECT_EQ(read_bytes(f.vault() / "notes/no/note-1/note.json"), "\"text\"");
  // Still one slot: the refusal came before any copy of the current file was put into the history.
  EXPECT_EQ(list_note_versions(f.vault(), kNoteVersionsId).value().size(), 1u);
}

}  // namespace
}  // namespace orvik
