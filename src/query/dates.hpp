// Date values of the query language (`created:` and `updated:` and the builder's date filters):
// their reader, their canonical text, and the instant at which each one starts.
//
// Local time is the process's time zone (TZ, else /etc/localtime) as localtime_r sees it; the
// functions that use it call tzset() through localtime_r and are otherwise pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// A calendar date and wall-clock time without a zone.
struct LocalDateTime {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Day(n): local midnight n days before today; Week(n): the Monday of the week n weeks before this
// one; Month(n): the first of the month n months back; Year(n): 1 January n years back;
// At: that local date and time. n is never negative.
struct DateSpec {
  enum class Kind { Day, Week, Month, Year, At };
  Kind kind = Kind::Day;
  int64_t n = 0;     // Day, Week, Month, Year
  LocalDateTime at;  // At

  static DateSpec day(int64_t n) { return {Kind::Day, n, {}}; }
  static DateSpec week(int64_t n) { return {Kind::Week, n, {}}; }
  static DateSpec month(int64_t n) { return {Kind::Month, n, {}}; }
  static DateSpec year(int64_t n) { return {Kind::Year, n, {}}; }
  static DateSpec at_time(LocalDateTime t) { return {Kind::At, 0, t}; }

  friend bool operator==(const DateSpec&, const DateSpec&) = default;
};

// "today", "day", "week-2", "month-+1", "20240229", "20240131T120000Z" (letter case and white
// space at the ends do not matter); nothing for text that does not read.
std::optional<DateSpec> parse_query_date(std::string_view text);

// The canonical text: "today", "day-3", "week", "month-1", "year-2", "20240131",
// "20240131T120000". parse_query_date reads it back to the same value.
std::string relative_date(const DateSpec& spec);

// Today's date in the local time zone.
std::chrono::year_month_day local_today();

// The instant (ms since the epoch) of a local date and time: the earlier one when the wall-clock
// time occurs twice, one hour later when it falls into a gap, read as UTC when even that does not
// exist.
int64_t local_to_epoch_ms(const LocalDateTime& t);

// The instant at which the date value starts, relative to `today`. An offset that reaches beyond
// about 200000 years back starts before every note: the smallest 64-bit value.
int64_t date_start_ms(const DateSpec& spec, std::chrono::year_month_day today);

}  // namespace orvik
