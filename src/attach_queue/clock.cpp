#include "attach_queue/clock.hpp"

#include <thread>

#include "util/clock.hpp"

namespace orvik {
namespace {

// How often a manual clock's waits look at it again.
constexpr std::chrono::milliseconds kManualPoll{2};

std::mutex g_clock_mutex;
std::shared_ptr<const AttachClock> g_clock;  // under g_clock_mutex; nullptr: the system's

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

void ManualAttachClock::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds limit, const std::function<bool()>& woken) const {
  const SteadyTime deadline = steady_now() + limit;
  while (!woken() && steady_now() < deadline) cv.wait_for(lock, kManualPoll);
}

void ManualAttachClock::sleep(std::chrono::milliseconds span) const {
  const SteadyTime deadline = steady_now() + span;
  while (steady_now() < deadline) std::this_thread::sleep_for(kManualPoll);
}

void ManualAttachClock::advance(std::chrono::milliseconds span) { offset_ms_.fetch_add(span.count()); }

std::shared_ptr<const AttachClock> attach_clock() {
  static const auto system = std::make_shared<const SystemAttachClock>();
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock : system;
}

void set_attach_clock(std::shared_ptr<const AttachClock> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

}  // namespace orvik
