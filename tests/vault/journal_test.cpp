/*
 * Checks the journal of changed paths, whose state is shared by the whole process. A journalled
 * path goes to the pending list while a sync wake is set, and to each open sweep whose folder
 * contains it. Taking a list empties it, so the tests drain what they add and end their sweeps.
 */
#include "vault/journal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "util/fs.hpp"

namespace orvik {
namespace {

// A bare text prefix is not enough: /v/notes2 is outside /v/notes.
TEST(Journal, PathWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  const Case cases[] = {
      {"/v/notes/ab/x", "/v/notes", true},   {"/v/notes", "/v/notes", true},
      {"/v/notes2/x", "/v/notes", false},    {"/v/blobs-trash/a", "/v/blobs", false},
      {"/v/notes/x", "/v/notes/", true},     {"/v", "/v/notes", false},
      {"/v/./notes/x", "/v/notes", true},    {"/v/notes/x", "/v//notes", true},
      {"v/notes/x", "/v/notes", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(Journal, PendingOnlyWhileSyncRunsAndStoppingDiscards) {
  // Drops whatever an earlier test left, so the count below starts at zero.
  take_changed_paths();
  journal_changed_path("/v/notes/ab/abc/note.json");
  EXPECT_EQ(changed_path_count(), 0u);

  std::atomic<int> wakes{0};
  set_sync_wake(std::make_shared<SyncWake>([&] { ++wakes; }));
  journal_changed_path("/v/a");
  journal_changed_path("/v/a");
  // Duplicates are neither merged nor skipped: each call wakes once.
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(take_changed_paths(), (std::vector<Path>{"/v/a", "/v/a"}));
  EXPECT_TRUE(take_changed_paths().empty());

  journal_changed_path("/v/b");
  set_sync_wake(nullptr);
  EXPECT_EQ(changed_path_count(), 0u);
  push_changed_path("/v/c");  // the engine's own changes are kept with sync off, and wake nobody
  EXPECT_EQ(changed_path_count(), 1u);
  EXPECT_EQ(wakes.load(), 3);
  take_changed_paths();
}

TEST(Journal, OverlappingSweepsTakeAndEnd) {
  uint64_t root = begin_folder_sweep("/v");
  uint64_t notes = begin_folder_sweep("/v/notes");
  EXPECT_GT(notes, root);
  journal_changed_path("/v/notes/ab/abc/note.json");
  journal_changed_path("/v/blobs/ab/cd");
  EXPECT_EQ(take_sweep_writes(root), (std::vector<Path>{"/v/notes/ab/abc/note.json", "/v/blobs/ab/cd"}));
  // Taking root's writes left this sweep's list alone, and the blob path is outside its folder.
  EXPECT_EQ(take_sweep_writes(notes), (std::vector<Path>{"/v/notes/ab/abc/note.json"}));
  EXPECT_TRUE(take_sweep_writes(root).empty());
  end_folder_sweep(root);
  journal_changed_path("/v/x");
  EXPECT_TRUE(take_sweep_writes(root).empty());
  end_folder_sweep(notes);
}

TEST(Journal, ConcurrentSweepIdsDiffer) {
  std::vector<uint64_t> ids(16);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; i is copied because the loop goes on
  // changing it.
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = begin_folder_sweep("/z"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());
  for (auto id : ids) end_folder_sweep(id);
}

}  // namespace
}  // namespace orvik
