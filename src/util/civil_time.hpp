// Calendar dates and local wall-clock times as counts of days and seconds, for the readers of
// dates written as text (search terms, the names of folder-sync conflict copies).
#pragma once

#include <cstdint>
#include <optional>

namespace orvik {

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any 64-bit year that fits).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

// The number of days of month `m` (1 to 12) of year `y`.
unsigned days_in_month(int64_t y, unsigned m);

// The earliest instant (seconds since the epoch) whose local wall-clock reading is `wall` (seconds
// of a local date and time counted as if it were UTC); nothing when the reading never occurs, as
// when the clocks are put forward over it.
std::optional<int64_t> earliest_local_instant(int64_t wall);

}  // namespace orvik
