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
#include <memory>
#include <mutex>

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

// A clock that moves only when told to; its waits poll it in short real steps.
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

 private:
  std::atomic<int64_t> offset_ms_{0};
  const SteadyTime steady_start_;
  const int64_t wall_start_ms_;
};

// The clock in use (the system's unless a test set another); held by handle so that a thread that
// waits on it keeps it alive. Thread-safe.
std::shared_ptr<const AttachClock> attach_clock();
// Puts `clock` in place; nullptr restores the system clock.
void set_attach_clock(std::shared_ptr<const AttachClock> clock);

}  // namespace orvik
