// Sync's conflict copies and the install of a downloaded file: which paths admit a copy and how it
// is named, when an install keeps the local version, and that the local version is never lost, not
// even when its copy cannot be made or the copy's name is taken.
#include "sync/conflict_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"
#include "sync/download_file.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Exercises the naming of conflict copies and then the two ways a copy comes about, by itself and
// as part of an install. The path functions run over tables of names; everything else works on
// real files in a temporary folder. The install tests put a temporary file beside its target, hand
// it over with an expected stamp and compare the result with the listing of the folder, so a stray
// file fails them too. Changed paths and sweep writes are collected outside the fixture, which is
// why tests drain them before they count.
TEST(SyncConflictCopy, NamesAndPathsWithoutACopy) {
  struct Case {
    std::string path;
    std::string label;
    int64_t ms;
    // Nothing means the path admits no copy.
    std::optional<std::string> copy;
  };
  // The label and the millisecond go between stem and extension: tags/t.json with m1 and 0 gives
  // tags/t.conflict-m1-0.json, and -7 keeps its sign after the dash. A conflict marker refuses the
  // path in upper or lower case and in a folder name too, whereas an empty stem, as in the last
  // row, is accepted.
  const Case cases[] = {
      {"notes/ab/abc-123/note.json", "studio", 12345, "notes/ab/abc-123/note.conflict-studio-12345.json"},
      {"settings/telegram.json", "m1", 5, "settings/telegram.conflict-m1-5.json"},
      {"tags/t.json", "m1", 0, "tags/t.conflict-m1-0.json"},
      {"tags/t.json", "m1", -7, "tags/t.conflict-m1--7.json"},
      {"a.json", "x", 1, "a.conflict-x-1.json"},
      {"vault.json", "m1", 5, std::nullopt},
      {"blobs/ab/abcdef.json", "m1", 5, std::nullopt},
      {"notes/ab/x/history/5.json", "m1", 5, std::nullopt},
      {"notes/ab/x/note.sync-conflict-1.json", "m1", 5, std::nullopt},
      {"notes/ab/x/note.Conflict 2.json", "m1", 5, std::nullopt},
      {"notes/ab/x/note.conflicted.json", "m1", 5, std::nullopt},
      {"notes/ab/x.conflict-y/note.json", "m1", 5, std::nullopt},  // in a folder of a cloud copy
      {"tags/t.JSON", "m1", 5, std::nullopt},
      {"a.js", "m1", 5, std::nullopt},
      {"json", "m1", 5, std::nullopt},
      {".json", "m1", 5, ".conflict-m1-5.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_copy_path(c.path, c.label, c.ms), c.copy) << c.path;
}

// Segments are counted from one and history must match as a whole word. The first segment need not
// be notes, and nothing has to follow, as a/b/c/history shows.
TEST(SyncConflictCopy, HistoryPathIsTheFourthSegment) {
  EXPECT_TRUE(is_history_path("notes/ab/x/history/5.json"));
  EXPECT_TRUE(is_history_path("a/b/c/history"));
  EXPECT_FALSE(is_history_path("notes/ab/history/5.json"));
  EXPECT_FALSE(is_history_path("notes/ab/x/y/history/5.json"));
  EXPECT_FALSE(is_history_path("notes/ab/x/historyx/5.json"));
}

// The copy is made by moving the local file, so the original name is free afterwards. With 100 and
// 101 taken, the number goes up one at a time and ends at 102.
TEST(SyncConflictCopy, ATakenNameRaisesTheMillisecondAndKeepsTheEarlierCopy) {
  TempDir dir;
  const fs::path local = dir / "tags/t.json";
  write_bytes(local, "second edit");
  write_bytes(dir / "tags/t.conflict-dev-100.json", "first copy");
  write_bytes(dir / "tags/t.conflict-dev-101.json", "another copy");

  auto copy = keep_conflict_copy(local, "tags/t.json", "dev", 100);
  ASSERT_TRUE(copy) << copy.error();
  // The result is relative to the vault, like the path passed in, and not a full path.
  EXPECT_EQ(*copy, "tags/t.conflict-dev-102.json");
  EXPECT_EQ(read_bytes(dir / "tags/t.conflict-dev-100.json"), "first copy");
  EXPECT_EQ(read_bytes(dir / "tags/t.conflict-dev-101.json"), "another copy");
  EXPECT_EQ(read_bytes(dir / "tags/t.conflict-dev-102.json"), "second edit");
  EXPECT_FALSE(fs::exists(local));
}

// ---- Installing a downloaded file ----

class SyncInstall : public ::testing::Test {
 protected:
  fs::path local(const std::string& rel) const { return dir.path() / rel; }
  // A temporary file beside the target, as a download leaves it.
  fs::path temp_for(const std::string& rel, const std::string& bytes) {
    auto made = write_temp_file(local(rel), bytes);
    EXPECT_TRUE(made);
    return *made;
  }
  // Sorted because a directory is read in no fixed order and the tests index into the result.
  // Folders are listed as well as files, but nothing below them.
  std::vector<std::string> names_in(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<SyncFileStamp> stamp(const std::string& rel) const { return file_stamp(local(rel)); }

  TempDir dir;
};

// A local file that still has the expected stamp is replaced; with another stamp, or none, it may
// hold an edit and is moved aside first. The last row is the exception: contents that differ only
// in updated need no copy even when the stamp cannot match.
TEST_F(SyncInstall, TheExpectedStampDecidesWhetherTheLocalVersionIsKept) {
  const std::string rel = "notes/ab/abc/note.json";
  struct Case {
    std::string name;
    std::optional<std::string> local_bytes;  // nothing: no local file
    enum { None, Current, Never, Other } expected;
    bool copy;
  };
  const Case cases[] = {
      {"unchanged since the last sync", R"({"title":"old"})", Case::Current, false},
      {"changed since the last sync", R"({"title":"edited"})", Case::Other, true},
      {"present but never synchronised", R"({"title":"edited"})", Case::None, true},
      {"the never-matching stamp", R"({"title":"edited"})", Case::Never, true},
      {"missing without an expected stamp", std::nullopt, Case::None, false},
      {"missing although a stamp was expected", std::nullopt, Case::Other, false},
      {"differs only in updated", R"({"title":"new","updated":1})", Case::Never, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy left by the row before would spoil the count of names.
    fs::remove_all(dir / "notes");
    if (c.local_bytes) write_bytes(local(rel), *c.local_bytes);
    std::optional<SyncFileStamp> expected;
    if (c.expected == Case::Current) expected = stamp(rel);
    if (c.expected == Case::Never) expected = kNeverMatchingStamp;
    // The local contents are longer than one byte, so the size alone rules this stamp out.
    if (c.expected == Case::Other) expected = SyncFileStamp{1, 1};
    (void)take_changed_paths();

    auto installed = install_download(rel, temp_for(rel, R"({"title":"new","updated":2})"), local(rel), expected, "dev");
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(installed->conflict_copy, c.copy);
    EXPECT_EQ(read_bytes(local(rel)), R"({"title":"new","updated":2})");
    // Whoever records this stamp compares the file with it later, so it has to be that of the
    // installed file.
    EXPECT_EQ(*stamp(rel), (SyncFileStamp{installed->mtime, installed->size}));
    std::vector<std::string> names = names_in("notes/ab/abc");
    // A temporary file left behind would raise the count too.
    ASSERT_EQ(names.size(), c.copy ? 2u : 1u) << ::testing::PrintToString(names);
    if (c.copy) {
      // The copy sorts before note.json because c comes before j. Its millisecond comes from the
      // clock, so only the prefix is compared.
      EXPECT_TRUE(names[0].starts_with("note.conflict-dev-")) << names[0];
      EXPECT_EQ(read_bytes(dir / "notes/ab/abc" / names[0]), *c.local_bytes);
    }
  }
}

// The local file is moved aside before the download takes its place, so a failed move stops the
// install while the target still holds the edit.
TEST_F(SyncInstall, WhenTheCopyCannotBeMadeTheLocalEditStaysAndNothingIsInstalled) {
  // A file name so long that its conflict-copy name exceeds what the file system allows: the move
  // to the copy fails for real.
  const std::string rel = "tags/" + std::string(240, 'n') + ".json";
  // The name has 245 characters and fits the usual limit of 255. The copy adds .conflict-dev- with
  // 14 more, which makes 259 even before the milliseconds.
  write_bytes(local(rel), "local edit");
  // Named by hand, because a name built from the target would add 17 characters, reach 262 and
  // fail before the install is tried.
  const fs::path temp = dir / "tags/short.tmp-000000000000";
  write_bytes(temp, "from the server");

  auto installed = install_download(rel, temp, local(rel), kNeverMatchingStamp, "dev");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, SyncError::Kind::Local);
  // The text ends with the Linux number for a name that is too long, so this comparison is tied to
  // that platform.
  EXPECT_EQ(installed.error().text,
            "keeping " + local(rel).string() + " as a conflict copy: File name too long (os error 36)");
  EXPECT_EQ(read_bytes(local(rel)), "local edit");
  EXPECT_EQ(names_in("tags"), std::vector<std::string>{std::string(240, 'n') + ".json"});
}

TEST_F(SyncInstall, AFailedRenameKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  const std::string rel = "tags/t.json";
  fs::create_directories(local(rel));  // a folder where the file must go
  const fs::path temp = temp_for("tags/u.json", "new");
  // Without an expected stamp an existing file would be moved to a copy. A folder is not, so the
  // install gets as far as the rename, which cannot put a file over a folder.
  auto installed = install_download(rel, temp, local(rel), std::nullopt, "dev");
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text.starts_with("rename " + local(rel).string() + ": ")) << installed.error().text;
  EXPECT_TRUE(fs::is_directory(local(rel)));
  EXPECT_EQ(names_in("tags"), std::vector<std::string>{"t.json"});
}

TEST_F(SyncInstall, TheCopyGoesToTheJournalAndTheInstalledFileToFolderSweepsOnly) {
  const std::string rel = "tags/t.json";
  write_bytes(local(rel), "mine");
  set_sync_wake(std::make_shared<SyncWake>([] {}));
  (void)take_changed_paths();
  // Writes are collected for this sweep from here until it ends, so it has to begin before the
  // install and be read before its end.
  const uint64_t sweep = begin_folder_sweep(dir / "tags");
  auto installed = install_download(rel, temp_for(rel, "theirs"), local(rel), kNeverMatchingStamp, "dev");
  ASSERT_TRUE(installed);
  std::vector<fs::path> journal = take_changed_paths();
  // Neither the temporary file nor the installed target may appear here.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal[0].filename().string().starts_with("t.conflict-dev-"));
  std::vector<fs::path> swept = take_sweep_writes(sweep);
  end_folder_sweep(sweep);
  set_sync_wake(nullptr);
  // Asks only whether the target is among them, since the sweep may have collected other writes.
  EXPECT_NE(std::find(swept.begin(), swept.end(), local(rel)), swept.end());
}

// Lying in the target's own folder, the file can be put in place by a rename, which does not work
// across file systems.
TEST_F(SyncInstall, TemporaryFilesAreNamedBesideTheTargetAndFailuresLeaveNone) {
  auto made = write_temp_file(local("tags/t.json"), "bytes");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->parent_path(), dir / "tags");
  const std::string name = made->filename().string();
  EXPECT_TRUE(name.starts_with("t.json.tmp-") && name.size() == std::string("t.json.tmp-").size() + 12) << name;
  EXPECT_EQ(read_bytes(*made), "bytes");

  write_bytes(dir / "file", "x");
  auto refused = write_temp_file(dir / "file/t.json", "bytes");  // a file where a folder must go
  ASSERT_FALSE(refused);
  // The text names the folder that could not be made, not the file that was to go into it.
  EXPECT_TRUE(refused.error().text.starts_with("mkdir " + (dir / "file").string() + ": ")) << refused.error().text;
}

}  // namespace
}  // namespace orvik
