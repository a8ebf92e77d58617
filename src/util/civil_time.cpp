#include "util/civil_time.hpp"

#include <ctime>
#include <set>

namespace orvik {
namespace {

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The offset from UTC (seconds) in force at instant `t`, as localtime_r gives it.
std::optional<int64_t> utc_offset_at(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return tm.tm_gmtoff;
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

std::optional<int64_t> earliest_local_instant(int64_t wall) {
  // The offsets in force a day either side cover every transition a wall-clock time can meet.
  std::set<int64_t> candidates;
  for (int64_t probe : {wall - 86400, wall, wall + 86400})
    if (auto off = utc_offset_at(probe)) candidates.insert(wall - *off);
  for (int64_t t : candidates) {  // ascending: the first fit is the earliest
    auto off = utc_offset_at(t);
    if (off && t + *off == wall) return t;
  }
  return std::nullopt;
}

}  // namespace orvik
