// The time the attachment queue's threads read and wait on: a monotonic clock for the quiet period,
// the pauses and the one-day stay of waiting entries, and the wall clock (epoch milliseconds) for
// stored times and the day-long life of "retry" rows. Tests put a clock they move by hand in place
// of the system's, so that no test sleeps through a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik {

using SteadyTime = std::chrono::steady_clock::time_point;

class AttachClock {
 public:
  virtual ~AttachClock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual int64_t wall_ms() const = 0;
  // Waits with `lock` (on the mutex `cv` is paired with) held on entry and exit, until `woken`
  // holds or `limit` has passed on this clock. Spurious returns are allowed; callers re-check.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::chrono::milliseconds limit, const std::function<bool()>& woken) const = 0;
  // Sleeps until `span` has passed on this clock.
  virtual void sleep(std::chrono::milliseconds span) const = 0;
};

// The system's clocks and real waits.
class SystemAttachClock final : public AttachClock {
 public:
  SteadyTime steady_now() const override;
  int64_t wall_ms() const override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
            const std::function<bool()>& woken) const override;
  void sleep(std::chrono::milliseconds span) const override;
};

// A clock that moves only when told to. Its waits look at it (and at their condition) again every
// few real milliseconds, and it keeps a list of the threads blocked in them, so that a test moves it
// only once the thread it means is waiting (blocked()).
class ManualAttachClock final : public AttachClock {
 public:
  explicit ManualAttachClock(int64_t wall_start_ms);
  SteadyTime steady_now() const override;
  int64_t wall_ms() const override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
            const std::function<bool()>& woken) const override;
  void sleep(std::chrono::milliseconds span) const override;
  // Moves both clocks forward.
  void advance(std::chrono::milliseconds span);

  // Whether a thread named `thread` (its system name) is blocked in wait() or sleep() until a time
  // still ahead on this clock, having found its condition false after this call began: then
  // nothing that thread does next starts before the clock moves. False at once when no such thread
  // is in a wait; otherwise waits (in real time) until it has looked again or left.
  bool blocked(std::string_view thread) const;

 private:
  struct Waiter {
    std::string thread;
    SteadyTime until;
    uint64_t looked = 0;  // the latest question of blocked() the waiter answered: it looked after it
  };
  class Blocking;

  std::atomic<int64_t> offset_ms_{0};
  const SteadyTime steady_start_;
  const int64_t wall_start_ms_;
  mutable std::atomic<uint64_t> questions_{0};
  mutable std::mutex waiters_mutex_;
  mutable std::list<Waiter> waiters_;  // under waiters_mutex_
};

// The clock in use (the system's unless a test set another); held by handle so that a thread that
// waits on it keeps it alive. Thread-safe.
std::shared_ptr<const AttachClock> attach_clock();
// Puts `clock` in place; nullptr restores the system clock.
void set_attach_clock(std::shared_ptr<const AttachClock> clock);

}  // namespace orvik
