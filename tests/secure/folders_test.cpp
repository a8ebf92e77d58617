// Encrypted notebook folders: the id rules before any path, hidden attachment names, the listing of
// notebooks, and the note-file envelope with its failures.
#include <gtest/gtest.h>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "secure/folders.hpp"
#include "secure_support.hpp"
#include "util/base64.hpp"

namespace orvik {
namespace {

using testing::SecureTest;
using testing::text_note;
using testing::write_bytes;

// Pins down where encrypted notebooks keep their files and what makes a note file readable. Ids
// are checked before they become part of a path, and attachment names are derived from the
// notebook key and the content hash. A note is sealed under a context made of its notebook and
// note id, wrapped in a small JSON envelope, and opened again through checks that run in a fixed
// order. The tests damage one layer at a time and expect the error of that layer.
const std::string kFoldersName = std::string(64, 'a');

TEST(SecureFolders, IdRulesComeBeforeAnyPath) {
  const Path vault = "/v";
  struct Case {
    std::string id;
    bool valid;
  };
  // The lengths sit on both sides of the limits: 2 fails and 3 passes, 64 passes and 65 fails.
  // Upper case, dots and slashes are refused, which keeps an id from leaving its folder.
  const std::vector<Case> cases = {{"ab", false},
                                   {"abc", true},
                                   {std::string(64, 'x'), true},
                                   {std::string(65, 'x'), false},
                                   {"Abc", false},
                                   {"a.b", false},
                                   {"a/b", false},
                                   {"..", false},
                                   {"a-9", true}};
  for (const auto& c : cases) {
    auto dir = secure_notebook_dir(vault, c.id);
    // The notebook id is a valid one here, so a failure can only come from the note id.
    auto note = secure_note_path(vault, "nb1", c.id);
    EXPECT_EQ(dir.has_value(), c.valid) << c.id;
    EXPECT_EQ(note.has_value(), c.valid) << c.id;
    if (c.valid) {
      EXPECT_EQ(*dir, Path("/v/secure") / c.id);
      EXPECT_EQ(*note, Path("/v/secure/nb1/notes") / (c.id + ".json"));
    } else {
      EXPECT_EQ(dir.error(), "invalid notebook id: " + c.id);
      EXPECT_EQ(note.error(), "invalid note id: " + c.id);
    }
  }
  // With two bad ids, the note path names the note id and the blob path the notebook id.
  EXPECT_EQ(secure_note_path(vault, "B/D", "N.1").error(), "invalid note id: N.1");
  EXPECT_EQ(secure_blob_path(vault, "B/D", testing::notebook_key(1), "XYZ").error(), "invalid notebook id: B/D");
}

TEST(SecureFolders, BlobNamesHideTheHashPerNotebook) {
  auto a = secure_blob_name(testing::notebook_key(1), kFoldersName);
  auto b = secure_blob_name(testing::notebook_key(2), kFoldersName);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  // The same hash gives different names under two keys, so equal attachments cannot be matched
  // across notebooks by file name.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, kFoldersName);
  // The derived name has the same form as a plain blob name, so its look does not tell the two
  // apart.
  EXPECT_TRUE(is_blob_name(*a));
  // The hash has to be exactly 64 lower-case hex digits: the right length in upper case is
  // refused, and so are 63 digits.
  EXPECT_EQ(secure_blob_name(testing::notebook_key(1), std::string(64, 'A')).error(), "attachment: invalid sha256");
  EXPECT_EQ(secure_blob_name(testing::notebook_key(1), std::string(63, 'a')).error(), "attachment: invalid sha256");
  EXPECT_EQ(*secure_blob_path("/v", "nb1", testing::notebook_key(1), kFoldersName), Path("/v/secure/nb1/blobs") / *a);
}

TEST_F(SecureTest, OnlyFoldersWithAMarkerFileAreNotebooks) {
  std::filesystem::create_directories(vault / "secure" / "abc");
  // Here the marker exists but is a folder, which does not count. The next one has a proper marker
  // file under an id that breaks the rules.
  std::filesystem::create_directories(vault / "secure" / "dirmark" / "notebook.json");
  write_bytes(vault / "secure" / "Upper" / "notebook.json", "{}");
  write_bytes(vault / "secure" / "nb2" / "notebook.json", "{}");
  auto listed = list_secure_notebooks(vault);
  // Sorted here so that the order in which the folder is read does not matter.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"nb1", "nb2"}));
  EXPECT_FALSE(is_secure_notebook(vault, "abc"));
  EXPECT_FALSE(is_secure_notebook(vault, "dirmark"));
  EXPECT_TRUE(list_secure_notebooks(tmp.path() / "nothing").empty());
}

TEST_F(SecureTest, NoteFilesRoundTripCompactAndBoundToTheirPlace) {
  Json note = text_note("note-a", "Секрет");
  // The notebook stored inside the note is not relied on: reading sets it to the notebook the file
  // was opened from.
  note["notebook"] = "elsewhere";
  put_note(note);
  const std::string text = testing::read_bytes(note_path("note-a"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The keys are written in alphabetical order, data, id, v, so the sealed text comes first.
  EXPECT_TRUE(text.starts_with(R"({"data":")"));
  EXPECT_TRUE(text.ends_with(R"(","id":"note-a","v":1})"));
  EXPECT_EQ(text.find("Секрет"), std::string::npos);

  auto read = parse_secure_note_file(nb, key, "note-a", note_path("note-a"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["title"], "Секрет");
  EXPECT_EQ((*read)["notebook"], nb);  // whatever it held

  // The same file copied over another note's, or into another notebook, does not open.
  std::filesystem::copy_file(note_path("note-a"), note_path("note-b"));
  // The key is right in both cases. Decryption fails because the context is built from the ids the
  // caller asks for, and those differ from the ones used for sealing.
  EXPECT_EQ(parse_secure_note_file(nb, key, "note-b", note_path("note-b")).error(),
            "secure/nb1/notes/note-b: does not decrypt");
  EXPECT_EQ(parse_secure_note_file("nb2", key, "note-a", note_path("note-a")).error(),
            "secure/nb2/notes/note-a: does not decrypt");
}

TEST_F(SecureTest, EnvelopeFailuresInTheirOrder) {
  // Every payload below is sealed with the proper key and context, so it gets through decryption
  // and fails only at the later check it is meant for.
  const std::string context = note_file_context(nb, "note-x");
  const std::string good = seal_json_value(key, text_note("note-x", "t"), context);
  const std::string other_id = seal_json_value(key, text_note("note-y", "t"), context);
  // This text ends in the middle of an object and is reported as Eof, while the next one holds a
  // wrong character and is reported as Syntax.
  const std::string not_json = base64_encode(crypto::seal_with_random_nonce(key, "{\"a\":", context));
  const std::string garbage = base64_encode(crypto::seal_with_random_nonce(key, "{x", context));
  // A note nested far deeper than any reader may recurse, and one with text after a NUL byte.
  const std::string deep = base64_encode(crypto::seal_with_random_nonce(
      key, R"({"id":"note-x","doc":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}", context));
  // Wrapping the literal in std::string lets the NUL be appended as a character. A reader that
  // stopped at the NUL would accept the note and miss the x behind it.
  const std::string after_nul =
      base64_encode(crypto::seal_with_random_nonce(key, std::string(R"({"id":"note-x"})") + '\0' + "x", context));
  struct Case {
    std::string file;
    std::string error;
  };
  // The rows follow the order of the checks: the envelope parses, v is the integer 1 and not 1.0
  // or text, data is a string, it is valid base64, it decrypts, the inside parses, and the id
  // inside matches. Envelope errors name the note as nb1/note-x, later ones mostly by its path
  // under secure.
  const std::vector<Case> cases = {
      {"not json", "nb1/note-x: the file does not read"},
      {R"({"v":2,"data":")" + good + R"("})", "nb1/note-x: unknown format"},
      {R"({"v":1.0,"data":")" + good + R"("})", "nb1/note-x: unknown format"},
      {R"({"v":"1","data":")" + good + R"("})", "nb1/note-x: unknown format"},
      {R"({"data":")" + good + R"("})", "nb1/note-x: unknown format"},
      {R"({"v":1,"data":5})", "note file has no data"},
      {R"({"v":1,"data":"%%%"})", "secure/nb1/notes/note-x: damaged"},
      {R"({"v":1,"data":")" + base64_encode("short") + R"("})", "secure/nb1/notes/note-x: does not decrypt"},
      {R"({"v":1,"data":")" + not_json + R"("})", "secure/nb1/notes/note-x: Eof"},
      {R"({"v":1,"data":")" + garbage + R"("})", "secure/nb1/notes/note-x: Syntax"},
      {R"({"v":1,"data":")" + deep + R"("})", "secure/nb1/notes/note-x: Data"},
      {R"({"v":1,"data":")" + after_nul + R"("})", "secure/nb1/notes/note-x: Syntax"},
      {R"({"v":1,"data":")" + other_id + R"("})", "nb1/note-x: the note inside has another id"},
  };
  for (const auto& c : cases) {
    write_bytes(note_path("note-x"), c.file);
    auto read = parse_secure_note_file(nb, key, "note-x", note_path("note-x"));
    ASSERT_FALSE(read) << c.file;
    EXPECT_EQ(read.error(), c.error) << c.file;
  }
  // The counterpart to the table: the same good payload in a whole envelope opens, even with the
  // keys in another order than the writer uses.
  write_bytes(note_path("note-x"), R"({"v":1,"data":")" + good + R"(","id":"note-x"})");
  EXPECT_TRUE(parse_secure_note_file(nb, key, "note-x", note_path("note-x")));
}

TEST(SecureFolders, WritingNeedsAnIdAndAValidPath) {
  testing::TempDir tmp;
  const auto key = testing::notebook_key(3);
  EXPECT_EQ(write_sealed_note_file(tmp.path(), "nb1", key, Json{{"title", "x"}}).error(), "note has no id");
  EXPECT_EQ(write_sealed_note_file(tmp.path(), "nb1", key, Json{{"id", "X"}}).error(), "invalid note id: X");
  // The note id is valid this time, so the one-letter notebook id is what gets refused.
  EXPECT_EQ(write_sealed_note_file(tmp.path(), "n", key, Json{{"id", "abc"}}).error(), "invalid notebook id: n");
}

}  // namespace
}  // namespace orvik
