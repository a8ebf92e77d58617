// The kept transfer threads: every index runs once per run, the same threads serve later runs
// (no new thread per push or page), a run from inside a body is refused so its caller runs the
// work its own way instead of waiting on itself, and going away joins threads that wait.
#include "sync/transfer_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvik {
namespace {

TEST(SyncTransferPool, KeepsItsThreadsAcrossRunsAndRunsEveryIndexOnce) {
  TransferPool pool;
  std::mutex mutex;
  struct Case {
    size_t width, count;
  };
  const std::vector<Case> cases = {{8, 100}, {8, 3}, {4, 50}, {8, 8}, {16, 1000}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<std::atomic<int>> calls(cases[c].count);
    std::set<std::thread::id> used;
    ASSERT_TRUE(pool.run(cases[c].width, cases[c].count, [&](size_t i) {
      calls[i].fetch_add(1);
      std::lock_guard lock(mutex);
      used.insert(std::this_thread::get_id());
    }));
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_FALSE(used.contains(std::this_thread::get_id()));
    EXPECT_LE(used.size(), std::min(cases[c].width, cases[c].count));
    // The runs up to width 8 are served by the 8 threads the first one started; the wider run
    // adds only what it lacks.
    EXPECT_EQ(pool.threads(), c < cases.size() - 1 ? 8u : 16u);
  }
}

TEST(SyncTransferPool, ARunFromInsideABodyIsRefusedAndTheOuterRunStillEnds) {
  TransferPool pool;
  std::atomic<int> refused{0}, outer{0};
  ASSERT_TRUE(pool.run(4, 4, [&](size_t) {
    outer.fetch_add(1);
    if (!pool.run(2, 2, [](size_t) {})) refused.fetch_add(1);
  }));
  EXPECT_EQ(outer.load(), 4);
  EXPECT_EQ(refused.load(), 4);
  // Afterwards the pool takes runs again.
  std::atomic<int> again{0};
  EXPECT_TRUE(pool.run(4, 10, [&](size_t) { again.fetch_add(1); }));
  EXPECT_EQ(again.load(), 10);
}

TEST(SyncTransferPool, NothingToRunStartsNoThreadAndGoingAwayJoinsWaitingThreads) {
  auto pool = std::make_unique<TransferPool>();
  EXPECT_FALSE(pool->run(8, 0, [](size_t) {}));
  EXPECT_EQ(pool->threads(), 0u);
  std::atomic<int> calls{0};
  ASSERT_TRUE(pool->run(3, 3, [&](size_t) { calls.fetch_add(1); }));
  EXPECT_EQ(calls.load(), 3);
  pool.reset();  // returns only once the three waiting threads ended
}

}  // namespace
}  // namespace orvik
