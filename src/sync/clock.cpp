/*
 * Gives the sync threads two ways to wait: one blocks for real time, the other polls a counter
 * until it reaches a deadline fixed when the wait or sleep began.
 */
#include "sync/clock.hpp"

#include <thread>

#include "util/clock.hpp"

namespace orvik {
namespace {

// How often a manual clock's waits look at it again.
constexpr std::chrono::milliseconds kClockManualPoll{2};

}  // namespace

int64_t SystemSyncClock::steady_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SystemSyncClock::wall_ms() const { return now_ms(); }

void SystemSyncClock::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t limit_ms,
                           const std::function<bool()>& done) const {
  // A negative limit counts as 0, which still tests `done` once before returning.
  cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0)), done);
}

void SystemSyncClock::sleep(int64_t span_ms) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(span_ms, 0)));
}

void ManualSyncClock::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t limit_ms,
                           const std::function<bool()>& done) const {
  // Stored before the count goes up, so a test that sees the new count never reads the limit of an
  // earlier wait.
  last_limit_.store(limit_ms);
  waits_.fetch_add(1);
  const int64_t deadline = steady_ms() + limit_ms;
  while (!done()) {
    const bool due = steady_ms() >= deadline;
    looks_.fetch_add(1);
    if (due) return;
    // `advance` does not notify `cv`, hence the short poll; it also releases `lock`, so another
    // thread can change what `done` reads.
    cv.wait_for(lock, kClockManualPoll);
  }
}

void ManualSyncClock::sleep(int64_t span_ms) const {
  const int64_t deadline = steady_ms() + span_ms;
  sleeps_.fetch_add(1);
  while (steady_ms() < deadline) std::this_thread::sleep_for(kClockManualPoll);
}

}  // namespace orvik
