// The time the sync engine's threads read and wait on: a monotonic clock for the worker's period,
// its back-off and the status throttle, and the wall clock for `lastSync`. Tests hand an engine a
// clock they move by hand, so that no test sleeps through a half-hour wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace orvik {

class SyncClock {
 public:
  virtual ~SyncClock() = default;
  // Milliseconds of a monotonic clock (any origin).
  virtual int64_t steady_ms() const = 0;
  // Milliseconds since the Unix epoch (UTC).
  virtual int64_t wall_ms() const = 0;
  // With `lock` (on the mutex `cv` is paired with) held on entry and exit: returns once `done`
  // holds or `limit_ms` has passed on this clock.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t limit_ms,
                    const std::function<bool()>& done) const = 0;
  // Sleeps until `span_ms` has passed on this clock.
  virtual void sleep(int64_t span_ms) const = 0;
};

// The system's clocks and real waits.
class SystemSyncClock final : public SyncClock {
 public:
  int64_t steady_ms() const override;
  int64_t wall_ms() const override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t limit_ms,
            const std::function<bool()>& done) const override;
  void sleep(int64_t span_ms) const override;
};

// A clock that moves only when told to; its waits look at it again in short real steps. It counts
// the waits and sleeps begun, keeps the limit of the latest wait and counts the looks of waits at
// the clock, so a test can see what a thread waits for, and that a wait has seen a move of the
// clock and gone on waiting.
class ManualSyncClock final : public SyncClock {
 public:
  explicit ManualSyncClock(int64_t wall_start_ms = 1'700'000'000'000) : wall_start_ms_(wall_start_ms) {}
  int64_t steady_ms() const override { return offset_ms_.load(); }
  int64_t wall_ms() const override { return wall_start_ms_ + offset_ms_.load(); }
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t limit_ms,
            const std::function<bool()>& done) const override;
  void sleep(int64_t span_ms) const override;

  void advance(int64_t span_ms) { offset_ms_.fetch_add(span_ms); }
  // Waits (of `wait`) begun so far, and the limit of the latest one.
  int64_t waits_begun() const { return waits_.load(); }
  int64_t last_wait_limit_ms() const { return last_limit_.load(); }
  // Times a wait has compared the clock with its deadline, counted after each comparison: once
  // this has gone up twice after an `advance`, a waiter has seen the move.
  int64_t wait_looks() const { return looks_.load(); }
  // Sleeps begun so far (each counted once its deadline is set, so an `advance` after the count
  // went up moves that sleep on).
  int64_t sleeps_begun() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> offset_ms_{0};
  const int64_t wall_start_ms_;
  mutable std::atomic<int64_t> waits_{0};
  mutable std::atomic<int64_t> last_limit_{-1};
  mutable std::atomic<int64_t> looks_{0};
  mutable std::atomic<int64_t> sleeps_{0};
};

}  // namespace orvik
