#include "attach_queue/clock.hpp"

#include <pthread.h>

#include <thread>

#include "util/clock.hpp"

namespace orvik {
namespace {

// How often a manual clock's waits look at it again.
constexpr std::chrono::milliseconds kManualPoll{2};

struct ClockSlot {
  std::mutex mutex;
  std::shared_ptr<const AttachClock> clock;  // under mutex; nullptr: the system's
  const std::shared_ptr<const AttachClock> system = std::make_shared<const SystemAttachClock>();
};

// Never destroyed: the queue's threads are not waited for, and may still read the clock while the
// process ends and runs its exit-time destructors.
ClockSlot& clock_slot() {
  static ClockSlot* slot = new ClockSlot;
  return *slot;
}

}  // namespace

SteadyTime SystemAttachClock::steady_now() const { return std::chrono::steady_clock::now(); }

int64_t SystemAttachClock::wall_ms() const { return now_ms(); }

void SystemAttachClock::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds limit, const std::function<bool()>& woken) const {
  cv.wait_for(lock, limit, woken);
}

void SystemAttachClock::sleep(std::chrono::milliseconds span) const { std::this_thread::sleep_for(span); }

ManualAttachClock::ManualAttachClock(int64_t wall_start_ms)
    : steady_start_(std::chrono::steady_clock::now()), wall_start_ms_(wall_start_ms) {}

SteadyTime ManualAttachClock::steady_now() const {
  return steady_start_ + std::chrono::milliseconds(offset_ms_.load());
}

int64_t ManualAttachClock::wall_ms() const { return wall_start_ms_ + offset_ms_.load(); }

// A waiter's entry in the clock's list, for as long as it waits.
class ManualAttachClock::Blocking {
 public:
  Blocking(const ManualAttachClock& clock, SteadyTime until) : clock_(clock), until_(until) {
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(clock_.waiters_mutex_);
    entry_ = clock_.waiters_.insert(clock_.waiters_.end(), Waiter{name, until, 0});
  }
  ~Blocking() {
    std::lock_guard lock(clock_.waiters_mutex_);
    clock_.waiters_.erase(entry_);
  }
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

  // Whether the wait is over: `woken` (when given) holds, or its time has come. When not, notes
  // which questions of blocked() the look answers: those asked before it began.
  bool over(const std::function<bool()>& woken) {
    const uint64_t question = clock_.questions_.load();
    if ((woken && woken()) || clock_.steady_now() >= until_) return true;
    std::lock_guard lock(clock_.waiters_mutex_);
    entry_->looked = question;
    return false;
  }

 private:
  const ManualAttachClock& clock_;
  const SteadyTime until_;
  std::list<Waiter>::iterator entry_;
};

void ManualAttachClock::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds limit, const std::function<bool()>& woken) const {
  Blocking blocking(*this, steady_now() + limit);
  while (!blocking.over(woken)) cv.wait_for(lock, kManualPoll);
}

void ManualAttachClock::sleep(std::chrono::milliseconds span) const {
  Blocking blocking(*this, steady_now() + span);
  while (!blocking.over({})) std::this_thread::sleep_for(kManualPoll);
}

void ManualAttachClock::advance(std::chrono::milliseconds span) { offset_ms_.fetch_add(span.count()); }

bool ManualAttachClock::blocked(std::string_view thread) const {
  const uint64_t question = ++questions_;
  for (;;) {
    {
      std::lock_guard lock(waiters_mutex_);
      const SteadyTime now = steady_now();
      bool in_wait = false;
      for (const Waiter& waiter : waiters_) {
        if (waiter.thread != thread) continue;
        if (waiter.until > now && waiter.looked >= question) return true;
        in_wait = true;  // it has yet to look again, or its time is up and it is leaving
      }
      if (!in_wait) return false;
    }
    std::this_thread::sleep_for(kManualPoll);
  }
}

std::shared_ptr<const AttachClock> attach_clock() {
  ClockSlot& slot = clock_slot();
  std::lock_guard lock(slot.mutex);
  return slot.clock ? slot.clock : slot.system;
}

void set_attach_clock(std::shared_ptr<const AttachClock> clock) {
  ClockSlot& slot = clock_slot();
  std::lock_guard lock(slot.mutex);
  slot.clock = std::move(clock);
}

}  // namespace orvik
