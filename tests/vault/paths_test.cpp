/*
 * Checks the way from ids and hashes to vault paths, and the way back, where a scan of the note
 * folders yields ids. The two treat bad names differently: the path functions return an error that
 * quotes the name, while the scan leaves such folders out. The remaining tests cover time stamps
 * and whitespace clean-up, with values placed right at the limits.
 */
#include "vault/paths.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

TEST(VaultPaths, RecordIdAndAttachmentNameRules) {
  const std::string sha(64, 'a');
  struct Case {
    std::string id;
    bool ok;
  };
  // An id has 3 to 64 characters from lower-case letters, digits and the hyphen. It becomes part
  // of a path, so slashes and dots must be refused, or "../x" would lead out of its folder.
  const Case ids[] = {
      {"abc", true},          {std::string(64, 'z'), true}, {"a-0", true},     {"ab", false},
      {std::string(65, 'z'), false}, {"Abc", false},         {"ab_c", false},   {"ab.c", false},
      {"../x", false},        {"a/b/c", false},              {"abç", false},   {"", false},
  };
  for (const auto& c : ids) {
    auto dir = note_dir("/v", c.id);
    EXPECT_EQ(dir.has_value(), c.ok) << c.id;
    if (!dir) {
      EXPECT_EQ(dir.error(), "invalid note id: " + c.id);
    }
  }
  // The shard folder is the first two characters of the id; blobs use the first two digits of the
  // hash in the same way.
  EXPECT_EQ(note_dir("/v", "abc").value(), fs::path("/v/notes/ab/abc"));

  EXPECT_EQ(blob_file_path("/v", "0f" + sha.substr(2)).value(), fs::path("/v/blobs/0f/0f" + sha.substr(2)));
  // In turn: capitals, 63 digits, 65 digits, and a letter that is not hexadecimal.
  for (std::string bad : {std::string(64, 'A'), sha.substr(1), sha + "a", std::string(64, 'g')})
    EXPECT_EQ(blob_file_path("/v", bad).error(), "invalid sha256: " + bad);
}

TEST(VaultPaths, ReadNoteJsonAndItsId) {
  TempDir dir;
  // The file starts with a UTF-8 byte order mark, which the reader has to skip before parsing.
  write_bytes(dir / "notes/ab/abc/note.json", "\xEF\xBB\xBF{\"id\": \"abc\"}");
  auto note = read_note_json(dir.path(), "abc");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(json_note_id(*note).value(), "abc");
  EXPECT_EQ(read_note_json(dir.path(), "ABC").error(), "invalid note id: ABC");
  auto missing = read_note_json(dir.path(), "abd");
  ASSERT_FALSE(missing);
  // Only the start is compared, up to the system's text for a missing file.
  EXPECT_TRUE(missing.error().starts_with("reading " + (dir / "notes/ab/abd/note.json").string() + ": No such file"))
      << missing.error();

  // Only an object with a string "id" has an id; a number there, or a bare string or array, does
  // not.
  for (const Json& v : {Json{{"id", 5}}, Json::array({"abc"}), Json{{"name", "x"}}, Json("abc")})
    EXPECT_EQ(json_note_id(v).error(), "no id") << v.dump();
  // The form is the caller's to check.
  EXPECT_EQ(json_note_id(Json{{"id", "../../x"}}).value(), "../../x");
}

// Sorts the ids, so tests need not rely on the order in which the scan finds them.
std::vector<std::string> ids_of(const NoteFileScan& scan) {
  std::vector<std::string> ids;
  for (const auto& e : scan.entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(VaultNoteListing, SkipsHistoryConflictCopiesAndBadIds) {
  TempDir dir;
  write_bytes(dir / "notes/ab/abc/note.json", "{}");
  write_bytes(dir / "notes/ab/abc/history/1.json", "{}");
  // The right file name but one level too deep: only notes/<shard>/<id>/note.json is a note.
  write_bytes(dir / "notes/ab/abc/history/note.json", "{}");
  write_bytes(dir / "notes/ab/abc/note.sync-conflict-2.json", "{}");
  write_bytes(dir / "notes/ab/ABC/note.json", "{}");
  // The folder x is too short to be an id.
  write_bytes(dir / "notes/abc/x/note.json", "{}");
  write_bytes(dir / "notes/ab/abd.sync-conflict-1/note.json", "{}");
  fs::create_directories(dir / "notes/ab/abe/note.json");  // a folder, not a note file

  auto scan = scan_note_files(dir.path());
  ASSERT_EQ(scan.entries.size(), 1u);
  EXPECT_EQ(scan.entries[0].id, "abc");
  EXPECT_EQ(scan.entries[0].rel_path, "notes/ab/abc/note.json");
  EXPECT_EQ(scan.entries[0].size, 2u);
  // One copy is a file inside a note's folder, the other a whole note folder; both are counted but
  // not listed.
  EXPECT_EQ(scan.conflict_copies, 2u);
  EXPECT_EQ(vault_note_entries(dir.path()), std::vector<std::string>{"abc"});
}

TEST(VaultNoteListing, WrongShardListedUnderItsCanonicalPath) {
  TempDir dir;
  write_bytes(dir / "notes/zz/abcd/note.json", "{}");
  auto scan = scan_note_files(dir.path());
  ASSERT_EQ(scan.entries.size(), 1u);
  // The path is built from the id, not from where the file was found. Here it names notes/ab
  // although the file lies in notes/zz, so a listed path need not exist.
  EXPECT_EQ(scan.entries[0].rel_path, "notes/ab/abcd/note.json");
}

TEST(VaultNoteListing, ManyShardsInParallelAndNoSymbolicLinksFollowed) {
  TempDir dir;
  std::vector<std::string> expected;
  // Gives 00-note to 27-note in hexadecimal, each in a shard of its own.
  for (int i = 0; i < 40; ++i) {
    std::string id = fmt::format("{:02x}-note", i);
    write_bytes(dir / ("notes/" + id.substr(0, 2) + "/" + id + "/note.json"), "{}");
    expected.push_back(id);
  }
  TempDir outside;
  write_bytes(outside / "xyz/note.json", "{}");
  // Followed, either of these two links would add the id xyz, which the expected list lacks. The
  // second needs shard 00, made by the loop above.
  fs::create_directory_symlink(outside.path(), dir / "notes/xy");         // a linked shard
  fs::create_directory_symlink(outside / "xyz", dir / "notes/00/xyz");   // a linked note folder
  write_bytes(outside / "real.json", "{}");
  fs::create_directories(dir / "notes/re/real");
  fs::create_symlink(outside / "real.json", dir / "notes/re/real/note.json");  // a linked note file counts
  expected.push_back("real");
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(ids_of(scan_note_files(dir.path())), expected);
  // A vault that does not exist gives an empty scan, not a failure.
  EXPECT_TRUE(scan_note_files(dir / "missing").entries.empty());
}

TEST(VaultNoteListing, EntryTimesTruncateTowardZero) {
  TempDir dir;
  auto file = dir / "note.json";
  write_bytes(file, "12345");
  struct Case {
    timespec t;
    int64_t ms;
  };
  // Nanoseconds count forward from the second, also before 1970: -1 s + 999.5 ms is -0.5 ms, cut
  // to 0 where rounding down gives -1. Likewise -1500.000001 ms becomes -1500, not -1501.
  const Case cases[] = {
      {{1700000000, 123'999'999}, 1700000000123},
      {{-1, 999'500'000}, 0},        // half a millisecond before the epoch
      {{-2, 500'000'000}, -1500},    // exactly 1.5 s before
      {{-2, 499'999'999}, -1500},    // 1.500000001 s before
  };
  for (const auto& c : cases) {
    timespec times[2] = {c.t, c.t};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto entry = note_file_entry(file, "abc");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->mtime, c.ms) << c.t.tv_sec << "." << c.t.tv_nsec;
    EXPECT_EQ(entry->size, 5u);
  }
  // No entry for a missing file, for a folder, or for a good file under a bad id.
  EXPECT_FALSE(note_file_entry(dir / "none.json", "abc"));
  EXPECT_FALSE(note_file_entry(dir.path(), "abc"));
  EXPECT_FALSE(note_file_entry(file, "../x"));
}

TEST(VaultText, NormalizeWhitespace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Runs of whitespace become one space, the ends are trimmed and the result stops at 300
  // characters. With 299 x the 300th character is the space, which is trimmed too and leaves 299;
  // with 298 x there is room for the space and the y.
  const Case cases[] = {
      {"  a \n\t b  ", "a b"},
      {std::string(500, 'x'), std::string(300, 'x')},
      {std::string(299, 'x') + " yyy", std::string(299, 'x')},
      {std::string(298, 'x') + " y z", std::string(298, 'x') + " y"},
      {"\u00A0a\u2003\u3000b\u0085", "a b"},
      {"п\u2028р", "п р"},
      {std::string(300, 'x') + "  ", std::string(300, 'x')},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_whitespace(c.in), c.out) << c.in;
  // Characters, not bytes, are counted.
  std::string cyrillic;
  // Each letter takes two bytes in UTF-8, so the 300 characters kept are 600 bytes. A cut by bytes
  // would leave 300.
  for (int i = 0; i < 400; ++i) cyrillic += "ж";
  EXPECT_EQ(normalize_whitespace(cyrillic).size(), 600u);
}

}  // namespace
}  // namespace orvik
