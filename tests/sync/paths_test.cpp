// Which paths sync, their classes and note ids, known rows and file stamps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "sync/db.hpp"
#include "sync/paths.hpp"

namespace orvik {
namespace {

using testing::TempDir;
using testing::write_bytes;

// 2 + 62 = 64 lowercase hex characters, the length of a SHA-256 in hex. The leading "ab" has to
// match the shard folder in the paths built from it.
const std::string kBlob = "ab" + std::string(62, 'c');

TEST(SyncPaths, SyncablePathTable) {
  const std::string long_tag_name = std::string(251, 'x') + ".json";  // a 256-byte segment
  struct Case {
    std::string path;
    bool syncable;
  };
  // Many rows are near misses of an accepted one, so each pins a single rule. For example,
  // notes/ab/abcd passes but notes/ac/abcd fails because the shard must be the first two
  // characters of the id, and a blob name fails with 63 characters or one capital. The row with a
  // NUL passes its length, 13, because the string would otherwise end at "tags/x".
  const Case cases[] = {
      {"vault.json", true},
      {"a/vault.json", false},
      {"vault.json/", false},
      {"notes/ab/abcd/note.json", true},
      {"notes/ab/abcd/other.json", true},
      {"notes/ab/abcd/history/1.json", false},
      {"notes/ac/abcd/note.json", false},
      {"notes/ab/a/note.json", false},
      {"notes/ab/abcd/note.txt", false},
      {"blobs/ab/" + kBlob, true},
      {"blobs/ab/ab" + std::string(61, 'c') + "C", false},
      {"blobs/ab/ab" + std::string(61, 'c'), false},
      {"blobs/ac/" + kBlob, false},
      {"tags/x.json", true},
      {"tags/.json", false},
      {"tags/a.json.tmp-0123abcd", false},
      {"tags/a.json", true},
      {"tags/ab.js", false},
      {"notebooks/a b.json", false},
      {"settings/t\xc3\xa9l\xc3\xa9gram.json", false},
      {"favorites/list.json", true},
      {"searches/s1.json", true},
      {"keys/vault-key.json", false},
      {"catalog/abcd.json", false},
      {"secure/nb/x.json", false},
      {"blobs-trash/ab/" + kBlob, false},
      // Hostile shapes: nothing may leave the vault folder or hide behind an odd spelling.
      {"../vault.json", false},
      {"tags/../vault.json", false},
      {"tags/..json", false},
      {"notes/ab/../ab/note.json", false},
      {"/tags/x.json", false},
      {"/etc/passwd", false},
      {"tags\\x.json", false},
      {"tags/sub\\..\\x.json", false},
      {"tags//x.json", false},
      {"tags/x.json/", false},
      {"", false},
      {"tags", false},
      {std::string("tags/x\0y.json", 13), false},
      {"tags/" + long_tag_name, false},  // a segment longer than 255 bytes
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the path names the
  // row that failed.
  for (const auto& c : cases) EXPECT_EQ(is_syncable_path(c.path), c.syncable) << c.path;
}

TEST(SyncPaths, LongestPathsAndTheByteLimit) {
  // Four segments of at most 255 bytes make the longest syncable path 520 bytes, so paths of
  // 1024 and 1025 bytes never sync, whatever their shape.
  const std::string id = "ab" + std::string(253, 'i');
  // "notes/ab/" is 9 bytes, the id 255, the slash 1 and the file name 250 + 5 = 255, which gives
  // 520.
  const std::string longest = "notes/ab/" + id + "/" + std::string(250, 'n') + ".json";
  ASSERT_EQ(longest.size(), 520u);
  EXPECT_TRUE(is_syncable_path(longest));
  EXPECT_FALSE(is_syncable_path("notes/ab/" + id + "/" + std::string(251, 'n') + ".json"));  // 256-byte segment
  for (size_t size : {1024u, 1025u}) {
    // Folders of at most 200 bytes are added so that no segment breaks the 255-byte limit. The 5
    // bytes held back are for ".json".
    std::string path = "notes/ab/" + id + "/";
    while (path.size() < size - 5) path += std::string(std::min<size_t>(200, size - 5 - path.size()), 'n') + "/";
    // The loop can overshoot by its final slash, which is cut here. For 1024 the path grows 265,
    // 466, 667, 868, 1020, is cut to 1019 and gets 5 bytes back.
    path = path.substr(0, size - 5) + ".json";
    ASSERT_EQ(path.size(), size);
    EXPECT_FALSE(is_syncable_path(path)) << size;
  }
  EXPECT_FALSE(is_syncable_path(std::string(1025, 'a')));
}

TEST(SyncPaths, ClassesNoteIdsAndNoteJson) {
  EXPECT_EQ(path_class("blobs/ab/" + kBlob), 0);
  EXPECT_EQ(path_class("vault.json"), 1);
  EXPECT_EQ(path_class("tags/x.json"), 2);
  // A path of no known shape still gets class 2, so a class does not show that a path may sync.
  EXPECT_EQ(path_class("x"), 2);
  EXPECT_EQ(path_class("notes/ab/abcd/note.json"), 3);

  EXPECT_TRUE(is_note_json_path("notes/ab/abcd/note.json"));
  EXPECT_FALSE(is_note_json_path("notes/ab/abcd/other.json"));
  // The file must sit directly in the note's folder; the right name one level deeper is not
  // enough.
  EXPECT_FALSE(is_note_json_path("notes/ab/abcd/x/note.json"));

  EXPECT_EQ(note_id_of_path("notes/ab"), std::nullopt);
  // The id is the third segment, with or without a file after it. The shard is not compared with
  // it here: "ab" does not match "xyz", yet the id is returned.
  EXPECT_EQ(note_id_of_path("notes/ab/xyz"), "xyz");
  EXPECT_EQ(note_id_of_path("notes/ab/xyz/note.json"), "xyz");
  EXPECT_EQ(note_id_of_path("tags/ab/xyz"), std::nullopt);
  EXPECT_EQ(attachment_server_path(kBlob), "blobs/ab/" + kBlob);
}

TEST(SyncPaths, FileStampIsNanosecondsFromStat) {
  TempDir dir;
  write_bytes(dir / "f.json", "12345");
  // A time before and after the epoch's sign change would both be exact; one with all nine
  // fractional digits shows that nothing is rounded.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  // The second entry of `times` is the modification time, the one the stamp reports. Both are set
  // alike.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f.json").c_str(), times, 0), 0);
  auto stamp = file_stamp(dir / "f.json");
  ASSERT_TRUE(stamp);
  // The LL suffix keeps the product in 64 bits; it is about 1.7e18, which fits, while an int would
  // overflow.
  EXPECT_EQ(stamp->mtime, 1700000000LL * 1'000'000'000 + 123456789);
  EXPECT_EQ(stamp->size, 5);
  EXPECT_FALSE(file_stamp(dir / "missing"));
  EXPECT_FALSE(file_stamp(dir.path()));  // not a regular file
}

TEST(SyncPaths, NoteFileExists) {
  TempDir vault;
  write_bytes(vault / "notes" / "ab" / "abcd" / "note.json", "{}");
  std::filesystem::create_directories(vault / "notes" / "ab" / "abce");
  // Only abcd has a note.json. The folder of abce exists but is empty, so a folder alone does not
  // count as a note.
  EXPECT_TRUE(note_file_exists(vault.path(), "abcd"));
  EXPECT_FALSE(note_file_exists(vault.path(), "abce"));
  // An id that climbs out of its shard folder answers false like any absent note, with no error
  // for the caller to handle.
  EXPECT_FALSE(note_file_exists(vault.path(), "../ab"));
  EXPECT_FALSE(note_file_exists(vault.path(), "AB"));
}

TEST(SyncPaths, KnownEntryReadsTheRowOrNothing) {
  TempDir dir;
  auto db = open_sync_db((dir / "s.sqlite").string());
  ASSERT_TRUE(db) << db.error();
  // The arguments after the path are hash, mtime, size and an optional second hash. The two rows
  // differ in whether that last one is set.
  ASSERT_TRUE(known_put(*db, "tags/x.json", "aa", 5, 6, std::nullopt));
  ASSERT_TRUE(known_put(*db, "tags/y.json", "bb", 7, 8, std::string("cc")));
  // The final flag follows the optional hash: false for x.json, stored without one, and true for
  // y.json, stored with "cc".
  EXPECT_EQ(known_entry(*db, "tags/x.json"), (KnownEntry{"aa", 5, 6, std::nullopt, false}));
  EXPECT_EQ(known_entry(*db, "tags/y.json"), (KnownEntry{"bb", 7, 8, std::string("cc"), true}));
  EXPECT_EQ(known_entry(*db, "tags/z.json"), std::nullopt);
  // A column of the wrong type gives nothing rather than a made-up value.
  ASSERT_TRUE(db->exec("INSERT INTO known(path,sha256,mtime,size) VALUES('tags/w.json','dd','soon',1)"));
  // SQLite keeps 'soon' as text because it cannot be read as a number, so the mtime has the wrong
  // type and the whole row is dropped, though its hash and size are usable.
  EXPECT_EQ(known_entry(*db, "tags/w.json"), std::nullopt);
}

}  // namespace
}  // namespace orvik
