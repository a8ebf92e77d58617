/*
 * Parses the date values of the query language, writes them back in canonical form and finds the
 * moment at which they start. Parsing gives a DateSpec that stays relative, such as two weeks
 * back, and date_start_ms resolves it against the day its caller passes as today. Relative dates
 * go through a day count and the local midnight of that day; fixed ones go straight from local
 * time to epoch milliseconds. Relative dates that overflow or lie too far back give the smallest
 * integer instead of an error.
 */
#include "query/dates.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <set>

#include "query/words.hpp"
#include "util/civil_time.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// Dates further back than this are not converted; they start before any note could.
constexpr int64_t kMaxYearsBack = 200000;
// As a lower bound this admits any stored time, which is what a start before all notes has to do.
constexpr int64_t kMinStart = std::numeric_limits<int64_t>::min();

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Turns days since 1970-01-01 into a calendar date. Years are counted from 1 March, so that a leap
// day comes last and month lengths follow one formula. Day 0 becomes 719468: era 4, year of era
// 369, day of year 306, month index 10, which is 1 January 1970.
Civil civil_from_days(int64_t z) {
  z += 719468;
  // Rounds down for negative days too, so that `doe` stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year and belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Expects digits only; the callers check that first and pass at most four, so the sum cannot
// overflow.
unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// A signed decimal with at most one leading sign; nothing on an empty rest, a lone sign, another
// character or an overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    int digit = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    // Negative numbers are built by subtracting digits, which lets the smallest int64_t be read
    // although its positive counterpart does not exist.
    if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) return std::nullopt;
  }
  return v;
}

// Takes exactly eight checked digits. "20230229" gives nothing, because February 2023 has 28 days.
std::optional<LocalDateTime> read_date(std::string_view ymd) {
  LocalDateTime t;
  t.year = static_cast<int>(digits_value(ymd.substr(0, 4)));
  t.month = digits_value(ymd.substr(4, 2));
  t.day = digits_value(ymd.substr(6, 2));
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
  return t;
}

int64_t midnight_ms(int64_t days) {
  Civil c = civil_from_days(days);
  return local_to_epoch_ms(LocalDateTime{static_cast<int>(c.year), c.month, c.day, 0, 0, 0});
}

int64_t today_days(std::chrono::year_month_day today) {
  return days_from_civil(static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                         static_cast<unsigned>(today.day()));
}

// Allows 73200000 days either way, which keeps the year small enough for the cast to int in
// midnight_ms.
bool days_in_range(int64_t days) { return days >= -kMaxYearsBack * 366 && days <= kMaxYearsBack * 366; }

}  // namespace

std::optional<DateSpec> parse_query_date(std::string_view text) {
  std::string low = lowercase_full(trim_unicode_space(text));
  if (low == "today" || low == "day") return DateSpec::day(0);
  if (low == "week") return DateSpec::week(0);
  if (low == "month") return DateSpec::month(0);
  if (low == "year") return DateSpec::year(0);

  std::string_view s = low;
  for (auto [unit, kind] : {std::pair{"day-", DateSpec::Kind::Day}, {"week-", DateSpec::Kind::Week},
                            {"month-", DateSpec::Kind::Month}, {"year-", DateSpec::Kind::Year}}) {
    // "week-2" leaves "2" to be read. "week-" has no number and "week--2" is negative, so both are
    // refused here without trying the other forms.
    if (!s.starts_with(unit)) continue;
    auto n = parse_i64(s.substr(std::string_view(unit).size()));
    if (!n || *n < 0) return std::nullopt;
    return DateSpec{kind, *n, {}};
  }

  while (!s.empty() && s.back() == 'z') s.remove_suffix(1);
  if (s.size() == 8 && all_digits(s)) {
    auto t = read_date(s);
    if (!t) return std::nullopt;
    return DateSpec::at_time(*t);
  }
  // Eight digits, a "t" and six digits, as in "20240315t093000"; the letter is lower case because
  // the whole text was lowercased above. The length is tested first, so the positions used here
  // exist.
  if (s.size() == 15 && all_digits(s.substr(0, 8)) && s[8] == 't' && all_digits(s.substr(9))) {
    auto t = read_date(s.substr(0, 8));
    if (!t) return std::nullopt;
    t->hour = digits_value(s.substr(9, 2));
    t->minute = digits_value(s.substr(11, 2));
    t->second = digits_value(s.substr(13, 2));
    if (t->hour > 23 || t->minute > 59 || t->second > 59) return std::nullopt;
    return DateSpec::at_time(*t);
  }
  return std::nullopt;
}

// Different spellings of one date come out alike: "day", "day-0" and "today" give "today", and a
// fixed time at midnight is written as the date alone.
std::string relative_date(const DateSpec& spec) {
  auto unit = [&](const char* name) {
    return spec.n == 0 ? std::string(name) : fmt::format("{}-{}", name, spec.n);
  };
  switch (spec.kind) {
    case DateSpec::Kind::Day: return spec.n == 0 ? std::string("today") : unit("day");
    case DateSpec::Kind::Week: return unit("week");
    case DateSpec::Kind::Month: return unit("month");
    case DateSpec::Kind::Year: return unit("year");
    case DateSpec::Kind::At: break;
  }
  const LocalDateTime& t = spec.at;
  if (t.hour == 0 && t.minute == 0 && t.second == 0) return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::chrono::year_month_day local_today() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // struct tm counts years from 1900 and months from 0, hence the two corrections.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Counts the wall-clock time as seconds first, then looks for the instant at which local clocks
// show it. If there is none, as when clocks skip an hour, the time one hour later is tried; as a
// last resort the wall time is taken as UTC.
int64_t local_to_epoch_ms(const LocalDateTime& t) {
  int64_t wall = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  if (auto at = earliest_local_instant(wall)) return *at * 1000;
  if (auto at = earliest_local_instant(wall + 3600)) return *at * 1000;
  return wall * 1000;
}

int64_t date_start_ms(const DateSpec& spec, std::chrono::year_month_day today) {
  const int64_t base = today_days(today);
  switch (spec.kind) {
    case DateSpec::Kind::Day: {
      int64_t days;
      if (__builtin_sub_overflow(base, spec.n, &days) || !days_in_range(days)) return kMinStart;
      return midnight_ms(days);
    }
    case DateSpec::Kind::Week: {
      // Days since Monday, 0 to 6. For Wednesday 2024-05-15 this is 2, so "week-1" goes back 7 + 2
      // = 9 days to Monday 2024-05-06.
      auto since_monday = static_cast<int64_t>(std::chrono::weekday(std::chrono::sys_days(today)).iso_encoding()) - 1;
      int64_t back, days;
      if (__builtin_mul_overflow(spec.n, int64_t{7}, &back) || __builtin_add_overflow(back, since_monday, &back) ||
          __builtin_sub_overflow(base, back, &days) || !days_in_range(days))
        return kMinStart;
      return midnight_ms(days);
    }
    case DateSpec::Kind::Month: {
      // Months are numbered in one row so that subtraction crosses years: February 2024 is 24289,
      // three months back is 24286, which is year 2023 and month 11.
      int64_t index = int64_t{static_cast<int>(today.year())} * 12 + (static_cast<unsigned>(today.month()) - 1);
      if (__builtin_sub_overflow(index, spec.n, &index)) return kMinStart;
      // Rounds down below zero, so index -1 is December of year -1 and the month stays within 1 to
      // 12.
      int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
      auto month = static_cast<unsigned>(index - year * 12 + 1);
      // Checked before the conversion to days, so that an extreme year never reaches the calendar
      // arithmetic.
      if (year < -kMaxYearsBack) return kMinStart;
      return midnight_ms(days_from_civil(year, month, 1));
    }
    case DateSpec::Kind::Year: {
      int64_t year;
      if (__builtin_sub_overflow(int64_t{static_cast<int>(today.year())}, spec.n, &year) || year < -kMaxYearsBack)
        return kMinStart;
      return midnight_ms(days_from_civil(year, 1, 1));
    }
    case DateSpec::Kind::At:
      return local_to_epoch_ms(spec.at);
  }
  return kMinStart;
}

}  // namespace orvik
