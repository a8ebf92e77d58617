/*
 * Checks that a file is written whole or not at all, and what else follows from a write: folders
 * made and flushed, permission bits, error texts, and reports to folder sweeps and the sync
 * wake-up. Failures are provoked mostly by putting a folder where the file must go, so that the
 * last step of the write fails. The flush observer, the list of changed paths and the wake-up
 * belong to the process rather than to one test, so the tests that use them clear or unset them
 * around their own writes.
 */
#include "vault/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "vault/atomic_write_hooks.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Looks only at the folder itself, not below it, and matches ".tmp-" anywhere in the file name.
// The folder must exist, since this directory_iterator constructor throws otherwise.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(AtomicWrite, CreatesMissingFoldersAndReplacesWholeFile) {
  TempDir dir;
  auto target = dir / "notes/ab/abc/note.json";
  ASSERT_TRUE(write_file_atomic(target, "first version, longer"));
  // The second text is shorter on purpose: written over the first in place without truncation, it
  // would leave the tail of the longer one behind.
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(testing::read_bytes(target), "second");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

// Which folders a write flushes: its own folder always, and the folder above each folder it made,
// so a new note folder (and a new shard folder) is named on the device before the write returns.
TEST(AtomicWrite, FoldersItMadeAreFlushedIntoTheFolderAboveOnceEach) {
  TempDir dir;
  std::vector<fs::path> flushed;
  set_folder_flush_observer_for_testing([&](const fs::path& folder) { flushed.push_back(folder); });
  struct Case {
    fs::path target;
    std::vector<fs::path> flushes;
  };
  fs::path notes = dir / "notes";
  // The cases run in order against one tree, and each relies on the folders left by those before
  // it. The first makes notes, ab and abc, so it flushes abc as the file's own folder and then ab,
  // notes and the root as the folders above: four flushes for three new folders.
  std::vector<Case> cases = {
      {notes / "ab/abc/note.json", {notes / "ab/abc", notes / "ab", notes, dir.path()}},
      {notes / "ab/abd/note.json", {notes / "ab/abd", notes / "ab"}},  // a new note in a known shard
      {notes / "ab/abd/note.json", {notes / "ab/abd"}},                // a rewrite
      {notes / "ab/abd/history/1.json", {notes / "ab/abd/history", notes / "ab/abd"}},
  };
  for (const auto& c : cases) {
    flushed.clear();
    ASSERT_TRUE(write_file_atomic(c.target, "{}")) << c.target;
    EXPECT_EQ(flushed, c.flushes) << c.target;
  }
  // The observer refers to the local vector, which is gone after this test, so later writes in the
  // process must not reach it.
  set_folder_flush_observer_for_testing(nullptr);
}

TEST(AtomicWrite, FailedRenameLeavesNoTemporaryFileAndNamesTheTarget) {
  TempDir dir;
  auto target = dir / "note.json";
  // Renaming a file onto a folder fails with error 21 on Linux, which comes after the temporary
  // file has been written and so tests its removal.
  fs::create_directory(target);  // a folder where the file must go
  auto r = write_file_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "writing " + target.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AtomicWrite, RefusesPathsWithoutParentOrName) {
  TempDir dir;
  // std::filesystem gives "/" as its own parent, so a check for an empty parent alone would let
  // this path through; the empty path below does have an empty parent.
  EXPECT_EQ(write_file_atomic("/", "x").error(), "path has no parent folder");
  EXPECT_EQ(write_file_atomic("", "x").error(), "path has no parent folder");
  EXPECT_EQ(write_file_atomic(dir / "sub/..", "x").error(), "path has no file name");
  testing::write_bytes(dir / "file", "");
  auto r = write_file_atomic(dir / "file/inner/x.json", "x");  // a file where a folder must go
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir " + (dir / "file/inner").string() + ": ")) << r.error();
}

TEST(AtomicWrite, ModeComesFromTheNewFileNotTheReplacedOne) {
  TempDir dir;
  auto target = dir / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "{}", {.mode = 0600}));
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The umask can only be read by setting it, so a throwaway value goes in and the real one is put
  // back at once.
  mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  ::stat(target.c_str(), &st);
  // With a umask of 022 this expects 0644, though the file being replaced was 0600.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(AtomicWrite, WriteJsonFileIsPrettySortedWithoutTrailingNewline) {
  TempDir dir;
  auto target = dir / "r.json";
  ASSERT_TRUE(write_json_file(target, Json{{"b", 1}, {"a", 2}, {"B", 3}}));
  // Keys are ordered by byte value, so the capital "B" (0x42) stands before "a" (0x61), whatever
  // the order of insertion.
  EXPECT_EQ(testing::read_bytes(target), "{\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1\n}");
  // A lone 0xFF byte is not UTF-8, so the value cannot be turned into JSON text, and the earlier
  // file must stay as it was.
  auto r = write_json_file(target, Json{{"bad", std::string("\xff")}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("json: ")) << r.error();
  EXPECT_EQ(testing::read_bytes(target), "{\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(AtomicWrite, ReportsToSweepsOnlyWhenTheWriteSucceeded) {
  TempDir dir;
  uint64_t sweep = begin_folder_sweep(dir.path());
  ASSERT_TRUE(write_file_atomic(dir / "a.json", "1"));
  fs::create_directory(dir / "b.json");
  ASSERT_FALSE(write_file_atomic(dir / "b.json", "1"));
  EXPECT_EQ(take_sweep_writes(sweep), std::vector<fs::path>{dir / "a.json"});
  end_folder_sweep(sweep);
}

TEST(AtomicWrite, RunningSyncHookAndSweepLearnOfWritesThatLanded) {
  TempDir dir;
  // Drops paths journaled by earlier tests in this process; otherwise the first wake-up would hand
  // them over together with the note.
  take_changed_paths();
  uint64_t sweep = begin_folder_sweep(dir / "notes");
  std::vector<std::vector<Path>> seen_by_worker;
  // The wake-up runs with no journal lock held, so a worker may drain the list from inside it.
  set_sync_wake(std::make_shared<SyncWake>([&] { seen_by_worker.push_back(take_changed_paths()); }));

  auto note = dir / "notes/ab/abc/note.json";
  ASSERT_TRUE(write_file_atomic(note, "{}"));
  auto blocked = dir / "notes/ab/abd/note.json";
  fs::create_directories(blocked);
  ASSERT_FALSE(write_file_atomic(blocked, "{}"));
  ASSERT_FALSE(write_json_file(dir / "notes/ab/abe/note.json", Json(std::string("\xff"))));
  ASSERT_TRUE(write_file_atomic(dir / "config.json", "{}"));  // outside the sweep, still journaled
  set_sync_wake(nullptr);

  // One wake-up for each of the two writes that landed, each draining a single path. The two
  // failed writes in between add neither a wake-up nor a path.
  EXPECT_EQ(seen_by_worker, (std::vector<std::vector<Path>>{{note}, {dir / "config.json"}}));
  EXPECT_EQ(take_sweep_writes(sweep), std::vector<Path>{note});
  end_folder_sweep(sweep);
}

}  // namespace
}  // namespace orvik
