// Conflict copies: their names, the notes and origins the names tell, the vault scan's filter and
// order, and moving a copy into its note's history.
#include "merge/conflict_copies.hpp"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

using testing::ScopedTimeZone;

// Gathers bare file names into a set because directory iteration has no fixed order, so tests can
// compare a whole folder in one check. The folder must exist: this form of the iterator throws
// when it cannot be opened.
std::set<std::string> conflict_copies_names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `fn` with the file-system rights of an ordinary user and group when the test runs as root
// (on a thread of its own, whose file-system ids alone change), so that folder permissions hold.
template <typename Fn>
auto as_ordinary_user(Fn fn) {
  // Without root, permission bits already bind the process, so the call runs directly on the
  // calling thread.
  if (::geteuid() != 0) return fn();
  // The optional lets the result be built inside the thread, so the result type needs no default
  // constructor.
  std::optional<decltype(fn())> result;
  std::thread([&] {
    // On Linux, moving the file-system uid from 0 to another id also takes away the thread's right
    // to override file permissions. That is why the folder modes set by a test take effect here
    // although the process stays root.
    const gid_t gid = ::getegid();
    ::setfsgid(65534);
    ::setfsuid(65534);
    // `fn` must not throw: an exception that leaves a thread's function ends the whole test
    // program.
    result.emplace(fn());
    ::setfsuid(0);
    ::setfsgid(gid);
  }).join();
  // The join has finished by now, so the result is set and no other thread touches it.
  return std::move(*result);
}

// A marker has to follow a dot, so "conflict-a.json" is no copy. Capitals matter as well:
// ".Conflict." counts while ".conflict." and ".CONFLICT." do not, and the lower-case form needs
// its hyphen, as in ".conflict-mac-17".
TEST(ConflictCopies, MarkersAreMatchedWithTheirCase) {
  const std::pair<const char*, bool> cases[] = {
      {"notebook.Conflict.json", true},
      {"a.conflicted.json", true},
      {"note.conflict-mac-17.json", true},
      {"note.sync-conflict-20240305-142233-ABC.json", true},
      {"Conflicted copy.Conflicted", true},
      {"file.conflict.json", false},
      {"a.CONFLICT.json", false},
      {"a.Sync-conflict-1.json", false},
      {"conflict-a.json", false},
      {"note.json", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_conflict_copy_name(name), want) << name;
}

// Paths are relative to the vault and must begin with exactly "notes". The third component counts
// as an id only when something follows it, so "notes/ab/abcd" alone names no note. Two characters
// are too short, and capitals and underscores are refused.
TEST(ConflictCopies, NoteIdsComeFromTheThirdComponentUnderNotes) {
  // 64 characters is the longest id accepted; the row that appends one more "a" tests 65 and gets
  // nothing.
  const std::string long_id(64, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"notes/ab/abcd/note.conflict-mac-17.json", "abcd"},
      {"notes/zz/abcd/x", "abcd"},  // the shard is not compared with the id
      {"notes/ab/abcd/", "abcd"},   // an empty fourth part still counts
      {"notes/ab/abcd/history/5.json", "abcd"},
      {"notes/ab/" + long_id + "/x", long_id},
      {"notes/ab/abcd", std::nullopt},
      {"notes/ab/abcd.conflict-x", std::nullopt},
      {"notes/ab/" + long_id + "a/x", std::nullopt},
      {"notes/ab/ab/x", std::nullopt},
      {"notes/ab/ABCD/x", std::nullopt},
      {"notes/ab/ab_cd/x", std::nullopt},
      {"notebooks/ab/abcd/x", std::nullopt},
      {"Notes/ab/abcd/x", std::nullopt},
      {"x/notes/ab/abcd/y", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(conflict_copy_note_id(path), want) << path;
}

// The engine's names read as "note.conflict-", device, "-", time, ".json", and folders before the
// name play no part. Splitting at the last hyphen lets a device contain hyphens: "my-mac-17" gives
// "my-mac" and 17.
TEST(ConflictCopies, OriginsOfTheEngineAndOfFolderSyncNames) {
  struct Case {
    std::string path;
    std::string device;
    // 0 means that the name gives no usable time; the device may still be known.
    int64_t at;
  };
  // One leading plus sign is accepted, two are not. The largest 63-bit number still counts, but
  // one more gives 0 rather than being clamped. A name that does not fit the pattern as a whole
  // yields an empty device and 0.
  const Case cases[] = {
      {"/v/notes/ab/abcd/note.conflict-mac-17.json", "mac", 17},
      {"note.conflict-my-mac-17.json", "my-mac", 17},
      {"note.conflict-mac.json", "mac", 0},
      {"note.conflict-mac-1x.json", "mac", 0},
      {"note.conflict-mac-.json", "mac", 0},
      {"note.conflict-mac-+5.json", "mac", 5},
      {"note.conflict-mac-++5.json", "mac", 0},
      {"note.conflict-mac--5.json", "mac-", 5},  // the last "-" divides, so no time is negative
      {"note.conflict-mac-9223372036854775807.json", "mac", INT64_MAX},
      {"note.conflict-mac-+9223372036854775807.json", "mac", INT64_MAX},
      {"note.conflict-mac-9223372036854775808.json", "mac", 0},
      {"note.conflict-mac-99999999999999999999999.json", "mac", 0},
      {"note.conflict-.json", "", 0},
      {"note.conflict-mac-17", "", 0},  // no ".json"
      {"note.Conflict.json", "", 0},
      {"other.conflict-mac-17.json", "", 0},
      {"note.sync-conflict-20240305.json", "", 0},  // a date alone
      {"note.sync-conflict-x.json", "", 0},         // no date
  };
  for (const auto& c : cases) {
    auto origin = conflict_copy_origin(c.path);
    EXPECT_EQ(origin.device, c.device) << c.path;
    EXPECT_EQ(origin.at, c.at) << c.path;
  }
}

TEST(ConflictCopies, FolderSyncTimesAreLocalTimes) {
  // The expected milliseconds hold for one zone only, so it is set before a name is read;
  // otherwise the results would depend on the machine.
  ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    std::string name;
    std::string device;
    int64_t at;
  };
  // Berlin is one hour ahead of UTC in winter, so 14:22:33 on 5 March is 13:22:33 UTC, or
  // 1709644953 seconds. On 27 October the first 02:30 is 00:30 UTC, two hours behind the local
  // clock. Dates or times that do not exist, such as 30 February or 24:60, give 0 but keep the
  // device.
  const Case cases[] = {
      {"note.sync-conflict-20240305-142233-ABC-1.json", "ABC-1", 1709644953000},
      // Clocks turned back: 02:30 happens twice; the earlier (summer time) moment counts.
      {"note.sync-conflict-20241027-023000-ABC.json", "ABC", 1729989000000},
      // Clocks turned forward: 02:30 never happens.
      {"note.sync-conflict-20240331-023000-ABC.json", "ABC", 0},
      {"note.sync-conflict-20240230-120000-ABC.json", "ABC", 0},
      {"note.sync-conflict-20240229-120000-ABC.json", "ABC", 1709204400000},
      {"note.sync-conflict-20240305-246000-ABC.json", "ABC", 0},
      {"note.sync-conflict-2024030-142233-ABC.json", "ABC", 0},
      {"note.sync-conflict-20240305-142233.json", "", 1709644953000},
      {"note.sync-conflict-20240305-142233-.json", "", 1709644953000},
  };
  for (const auto& c : cases) {
    auto origin = conflict_copy_origin("/v/notes/ab/abcd/" + c.name);
    EXPECT_EQ(origin.device, c.device) << c.name;
    EXPECT_EQ(origin.at, c.at) << c.name;
  }
}

// Builds a vault with copies in places the scan must enter, skip or list without entering, then
// compares the complete result in order, so an extra entry fails the test as much as a missing
// one.
TEST(ConflictCopies, ScanFiltersSortsAndTellsNotes) {
  TempDir dir;
  const fs::path v = dir / "v";
  // Dot entries are skipped at the vault's top, as are "secure" and "blobs", while ".hidden"
  // inside a note's folder is searched. Files under a "history" folder are left out at whatever
  // depth it lies.
  const char* files[] = {
      "notes/ab/abcd/note.conflict-b-2.json",
      "notes/ab/abcd/note.conflict-a-9.json",
      "notes/ab/abcd/note.conflict-mac-17",
      "notes/ab/abcd/note.json",
      "notes/ab/abcd/note.sync-conflict-20240305-142233-X",
      "notes/ab/abcd/attachment.Conflict.json",
      "notes/ab/abcd/history/note.conflict-h-1.json",
      "notes/ab/abcd/deep/history/note.conflict-h-2.json",
      "notes/ab/abcd.conflict-x/note.conflict-c-3.json",
      "notes/ab/abcd/.hidden/note.conflict-d-4.json",
      "notebooks/nb.Conflict.json",
      "notebooks/nb.json",
      "secure/nb/note.conflict-s-1.json",
      "blobs/ab/x.Conflict",
      ".stversions/notes/ab/abcd/note.conflict-v-1.json",
      ".x.Conflict",
      "vault.sync-conflict-20240305-142233-X.json",
      "linked-target/note.conflict-l-1.json",
  };
  for (const char* f : files) write_bytes(v / f, "{}");
  // The linked folder holds a copy, which must appear once, under its real path: the scan does not
  // follow links to folders.
  fs::create_directory_symlink(v / "linked-target", v / "notes/ab/abcd/link");
  // Here the link's own name carries a marker, so the link itself is listed, yet still not
  // entered.
  fs::create_directory_symlink(v / "linked-target", v / "notes/ab/link.Conflict");
  // A "history" folder directly under the vault is passed over too, even for a copy one folder
  // further down.
  fs::create_directory(v / "history");
  write_bytes(v / "history/not-a-history/x.conflicted", "");

  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& c : scan_conflict_copies(v)) {
    got.emplace_back(c.path, c.note_id);
    // For names that are valid UTF-8, the path to open and the path to show are the same text.
    EXPECT_EQ(c.file.string(), c.path);
  }
  const std::string root = v.string() + "/";
  // The order is that of the path's bytes. "." sorts before "/", so "abcd.conflict-x" and its
  // content come before everything in "abcd". A folder with a marker is listed and also searched;
  // its name is no valid id, so neither entry has a note.
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {root + "linked-target/note.conflict-l-1.json", std::nullopt},
      {root + "notebooks/nb.Conflict.json", std::nullopt},
      {root + "notes/ab/abcd.conflict-x", std::nullopt},
      {root + "notes/ab/abcd.conflict-x/note.conflict-c-3.json", std::nullopt},
      {root + "notes/ab/abcd/.hidden/note.conflict-d-4.json", "abcd"},
      {root + "notes/ab/abcd/attachment.Conflict.json", "abcd"},
      {root + "notes/ab/abcd/note.conflict-a-9.json", "abcd"},
      {root + "notes/ab/abcd/note.conflict-b-2.json", "abcd"},
      {root + "notes/ab/abcd/note.conflict-mac-17", "abcd"},
      {root + "notes/ab/abcd/note.sync-conflict-20240305-142233-X", "abcd"},
      {root + "notes/ab/link.Conflict", std::nullopt},
      {root + "vault.sync-conflict-20240305-142233-X.json", std::nullopt},
  };
  EXPECT_EQ(got, want);

  std::vector<std::string> notes;
  for (const auto& c : note_conflict_copies(v)) notes.push_back(c.path);
  // The narrower listing keeps copies of the note file itself, so the attachment's copy drops out.
  // An engine name passes without ".json", as "note.conflict-mac-17" shows, but the folder-sync
  // name without it does not.
  EXPECT_EQ(notes, (std::vector<std::string>{root + "notes/ab/abcd/.hidden/note.conflict-d-4.json",
                                             root + "notes/ab/abcd/note.conflict-a-9.json",
                                             root + "notes/ab/abcd/note.conflict-b-2.json",
                                             root + "notes/ab/abcd/note.conflict-mac-17"}));

  // A vault folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(scan_conflict_copies(dir / "missing"), std::vector<ConflictCopy>{});
}

TEST(ConflictCopies, ScanReportsNamesThatAreNoUtf8AsText) {
  TempDir dir;
  // The byte 0xFF cannot occur in UTF-8, though a Linux file name may hold it.
  write_bytes(dir / "notes/ab/abcd/note.conflict-\xff-1.json", "{}");
  auto copies = scan_conflict_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  // The text form shows U+FFFD, the bytes EF BF BD, in place of the bad byte, so it no longer
  // names the file on disk.
  EXPECT_EQ(copies[0].path, (dir / "notes/ab/abcd/note.conflict-\xEF\xBF\xBD-1.json").string());
  EXPECT_EQ(copies[0].note_id, "abcd");
  // Opening has to go through `file`, which keeps the raw bytes of the name.
  EXPECT_EQ(read_bytes(copies[0].file), "{}");
}

// The listing hands out one copy per call and then an empty optional. The stem is the name before
// the marker, so "tags.conflict-mac-1.json" gives "tags". Folders with a marker are listed like
// files.
TEST(ConflictCopies, FolderListingYieldsCopiesWithStems) {
  TempDir dir;
  for (const char* name : {"n1.Conflict.json", "plain.json", "tags.conflict-mac-1.json", "x.conflicted", "y.txt"})
    write_bytes(dir / name, "");
  fs::create_directory(dir / "folder.Conflict");
  auto copies = folder_conflict_copies(fs::directory_iterator(dir.path()));
  std::set<std::pair<std::string, std::string>> got;
  while (auto copy = copies.next()) got.emplace(copy->path.string(), copy->stem);
  // Asking again after the end must stay harmless and give nothing.
  EXPECT_FALSE(copies.next());
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {(dir / "folder.Conflict").string(), "folder"},
                     {(dir / "n1.Conflict.json").string(), "n1"},
                     {(dir / "tags.conflict-mac-1.json").string(), "tags"},
                     {(dir / "x.conflicted").string(), "x"},
                 }));
  // A default-constructed directory iterator is already at its end, which stands for a folder with
  // no entries.
  auto none = folder_conflict_copies(fs::directory_iterator());
  EXPECT_FALSE(none.next());
}

class RetireConflictCopy : public ::testing::Test {
 protected:
  fs::path note_folder() const { return dir / "notes/ab/abcd"; }
  fs::path history() const { return note_folder() / "history"; }
  // Puts a copy into the note's folder and returns its path, ready for retiring. The default name
  // carries the time 17, which becomes the slot number when the bytes offer no usable one.
  fs::path copy(const std::string& bytes, const std::string& name = "note.conflict-mac-17.json") const {
    write_bytes(note_folder() / name, bytes);
    return note_folder() / name;
  }
  TempDir dir;
};

// Retiring starts at the slot numbered by "updated", here 5, and counts up until a slot is free or
// already holds the same bytes. Slots with other bytes must stay as they were.
TEST_F(RetireConflictCopy, SlotsAreCountedUpPastOtherBytesAndAnEqualSlotIsTaken) {
  const std::string bytes = R"({"title": "copy", "updated": 5})";
  // An equal slot 6 behind a different slot 5: nothing is written.
  write_bytes(history() / "5.json", "other");
  write_bytes(history() / "6.json", bytes);
  auto c = copy(bytes);
  ASSERT_TRUE(retire_conflict_copy(dir.path(), "abcd", c));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(conflict_copies_names_in(history()), (std::set<std::string>{"5.json", "6.json"}));

  // Slot 6 different too: the copy goes to 7.
  write_bytes(history() / "6.json", "other too");
  c = copy(bytes);
  ASSERT_TRUE(retire_conflict_copy(dir.path(), "abcd", c));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(read_bytes(history() / "7.json"), bytes);
  EXPECT_EQ(read_bytes(history() / "5.json"), "other");
  EXPECT_EQ(read_bytes(history() / "6.json"), "other too");
}

// Only a positive JSON integer that fits 63 bits is taken from "updated"; 42.0 and "42" are not.
// Then the name's time is used, and if that is 0 as well, slot 1.
TEST_F(RetireConflictCopy, TheNumberComesFromUpdatedElseFromTheName) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    std::string slot;
  };
  const Case cases[] = {
      {"updated", R"({"updated": 42})", "note.conflict-mac-17.json", "42.json"},
      {"fractional updated", R"({"updated": 42.0})", "note.conflict-mac-17.json", "17.json"},
      {"zero updated", R"({"updated": 0})", "note.conflict-mac-17.json", "17.json"},
      {"negative updated", R"({"updated": -3})", "note.conflict-mac-17.json", "17.json"},
      {"updated past 63 bits", R"({"updated": 9223372036854775808})", "note.conflict-mac-17.json", "17.json"},
      {"updated as text", R"({"updated": "42"})", "note.conflict-mac-17.json", "17.json"},
      {"not JSON", "garbage", "note.conflict-mac-17.json", "17.json"},
      {"byte-order mark", "\xEF\xBB\xBF{\"updated\": 42}", "note.conflict-mac-17.json", "17.json"},
      {"array", "[42]", "note.conflict-mac-17.json", "17.json"},
      {"no time at all", "{}", "note.conflict-mac.json", "1.json"},
      {"impossible date in the name", "{}", "note.sync-conflict-20240230-120000-X.json", "1.json"},
  };
  for (const auto& c : cases) {
    // Many rows expect 17.json with different bytes. A slot left from the row before would push
    // the next copy to 18.json.
    fs::remove_all(history());
    auto path = copy(c.bytes, c.name);
    ASSERT_TRUE(retire_conflict_copy(dir.path(), "abcd", path)) << c.what;
    EXPECT_EQ(conflict_copies_names_in(history()), std::set<std::string>{c.slot}) << c.what;
    // The bytes are moved as they are, even when they are not JSON.
    EXPECT_EQ(read_bytes(history() / c.slot), c.bytes) << c.what;
    EXPECT_FALSE(fs::exists(path)) << c.what;
  }
}

// A folder named 5.json cannot hold equal bytes, so it counts as taken and the copy goes to
// 6.json.
TEST_F(RetireConflictCopy, AFolderInTheWayOfASlotIsPassedOver) {
  fs::create_directories(history() / "5.json");
  auto c = copy(R"({"updated": 5})");
  ASSERT_TRUE(retire_conflict_copy(dir.path(), "abcd", c));
  EXPECT_EQ(read_bytes(history() / "6.json"), R"({"updated": 5})");
  EXPECT_TRUE(fs::is_directory(history() / "5.json"));
}

TEST_F(RetireConflictCopy, FailuresLeaveTheCopy) {
  // The top of the range taken by other bytes: no number is left.
  const std::string top = std::to_string(std::numeric_limits<int64_t>::max());
  // With slot 9223372036854775807 occupied, counting up would overflow; the call must report this
  // and keep the copy.
  write_bytes(history() / (top + ".json"), "other");
  auto c = copy(R"({"updated": )" + top + "}");
  auto r = retire_conflict_copy(dir.path(), "abcd", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no free history slot after " + top + " in " + history().string());
  EXPECT_TRUE(fs::exists(c));

  // "AB" fails the id rules, and the copy must survive this refusal too.
  EXPECT_EQ(retire_conflict_copy(dir.path(), "AB", c).error(), "invalid note id: AB");
  EXPECT_TRUE(fs::exists(c));

  auto missing = note_folder() / "note.conflict-x-1.json";
  r = retire_conflict_copy(dir.path(), "abcd", missing);
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the rest is the reason given for the failed
  // read.
  EXPECT_TRUE(r.error().starts_with("read " + missing.string() + ": ")) << r.error();
}

// The slot is written before the copy is deleted, so a failed delete leaves the bytes in both
// places. Running again finds slot 5 equal, writes nothing and only deletes.
TEST_F(RetireConflictCopy, AFailedDeleteKeepsBothAndASecondRunOnlyDeletes) {
  const std::string bytes = R"({"updated": 5})";
  auto c = copy(bytes);
  // The history folder is made in advance, since the other user could not create it in a folder
  // closed to writing.
  fs::create_directories(history());
  // Whatever the umask: the other user may pass through to the copy and read it, write the
  // history, but not delete from the note's folder.
  const auto passable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  for (const auto& folder : {dir.path(), dir / "notes", dir / "notes/ab"}) fs::permissions(folder, passable);
  // Deleting a file needs write permission on its folder, not on the file. The owner loses it as
  // well, so the delete also fails when the test runs as the folder's owner without root.
  fs::permissions(note_folder(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  fs::permissions(c, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(history(), fs::perms::all);
  auto r = as_ordinary_user([&] { return retire_conflict_copy(dir.path(), "abcd", c); });
  // Write permission comes back before the first assertion that can leave the test, so the folder
  // can still be emptied afterwards and the second run can delete.
  fs::permissions(note_folder(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("remove " + c.string() + ": ")) << r.error();
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(read_bytes(history() / "5.json"), bytes);

  ASSERT_TRUE(retire_conflict_copy(dir.path(), "abcd", c));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(conflict_copies_names_in(history()), std::set<std::string>{"5.json"});
}

}  // namespace
}  // namespace orvik
