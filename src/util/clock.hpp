// Wall-clock time in epoch milliseconds, the uptime clock, and a clock that tests can set.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvik {

// Current UTC time in milliseconds since the Unix epoch.
int64_t now_ms();

// A source of time for code whose behaviour depends on elapsed time (expiries, debouncing).
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override { return orvik::now_ms(); }
  // The process-wide instance, for callers that are not handed a clock.
  static const SystemClock& instance();
};

// The system's uptime in milliseconds on CLOCK_MONOTONIC, which stands still while the computer
// sleeps: for lifetimes that count only time the user could have used.
class UptimeClock final : public Clock {
 public:
  int64_t now_ms() const override;
  static const UptimeClock& instance();
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 0) : now_(start_ms) {}
  int64_t now_ms() const override { return now_.load(); }
  void set(int64_t ms) { now_.store(ms); }
  void advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace orvik
