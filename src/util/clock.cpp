/*
 * Reads the system's real-time and monotonic clocks, scales both to whole milliseconds, and offers
 * each through one shared instance without state.
 */
#include "util/clock.hpp"

#include <time.h>

#include <chrono>

namespace orvik {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

int64_t UptimeClock::now_ms() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying; the nanoseconds truncate, so 5 s and 1,999,999 ns give 5001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const UptimeClock& UptimeClock::instance() {
  static const UptimeClock clock;
  return clock;
}

}  // namespace orvik
