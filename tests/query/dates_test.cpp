/*
 * Table tests for the dates in search queries: text is parsed into a DateSpec, a DateSpec is
 * printed as canonical text, and a DateSpec with a given "today" becomes the UTC millisecond at
 * which it starts. Expected instants come from utc_ms, which ignores the local zone, while the
 * results follow the zone set by ScopedTimeZone. That zone must be in place before date_start_ms
 * runs; the parsing and printing tests need none.
 */
#include "query/dates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "support/time_zone.hpp"

namespace orvik {
namespace {

using namespace std::chrono;

using testing::ScopedTimeZone;

// timegm reads the fields as UTC whatever zone is active, so expected values do not move with the
// ScopedTimeZone under test.
int64_t utc_ms(int y, unsigned m, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// The fields are wall-clock time with no zone attached. Left-out parts are zero, so a date alone
// means its midnight.
DateSpec at(int y, unsigned m, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return DateSpec::at_time(LocalDateTime{y, m, d, h, mi, s});
}

TEST(QueryDates, ParseTable) {
  struct Case {
    const char* text;
    std::optional<DateSpec> want;
  };
  // The number after the dash counts units back and may carry its own sign: "day-+7" is 7 and
  // "day--0" is 0, but "day--1" is refused. A count past the int64_t maximum is refused instead of
  // wrapping. 1900 has no 29 February because it divides by 100 but not by 400; 2000 has one. A
  // trailing z leaves the clock fields as written.
  const Case cases[] = {
      {"today", DateSpec::day(0)},
      {"  TODAY\u00a0", DateSpec::day(0)},
      {"day", DateSpec::day(0)},
      {"week", DateSpec::week(0)},
      {"Month", DateSpec::month(0)},
      {"year", DateSpec::year(0)},
      {"day-7", DateSpec::day(7)},
      {"DAY-+7", DateSpec::day(7)},
      {"day--0", DateSpec::day(0)},
      {"week-2", DateSpec::week(2)},
      {"year-9223372036854775807", DateSpec::year(std::numeric_limits<int64_t>::max())},
      {"year-9223372036854775808", std::nullopt},
      {"day--1", std::nullopt},
      {"day-", std::nullopt},
      {"day-+", std::nullopt},
      {"day-7z", std::nullopt},
      {"day- 7", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-01-31", std::nullopt},
      {"20240131", at(2024, 1, 31)},
      {"20240229", at(2024, 2, 29)},
      {"20230229", std::nullopt},
      {"19000229", std::nullopt},
      {"20000229", at(2000, 2, 29)},
      {"20241301", std::nullopt},
      {"20240100", std::nullopt},
      {"20240131T120000Z", at(2024, 1, 31, 12, 0, 0)},
      {"20240131t235959zz", at(2024, 1, 31, 23, 59, 59)},
      {"20240131T240000", std::nullopt},
      {"20240131T120060", std::nullopt},
      {"20240131T1200", std::nullopt},
      {"2024013", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_date(c.text), c.want) << "text: " << c.text;
}

TEST(QueryDates, CanonicalTextReadsBack) {
  // An offset of zero prints without a number and a time at midnight prints as the date alone. One
  // second past midnight already needs the long form.
  const std::pair<DateSpec, const char*> cases[] = {
      {DateSpec::day(0), "today"},           {DateSpec::day(3), "day-3"},
      {DateSpec::week(0), "week"},           {DateSpec::week(2), "week-2"},
      {DateSpec::month(1), "month-1"},       {DateSpec::year(0), "year"},
      {at(2024, 1, 31, 12, 0, 0), "20240131T120000"}, {at(2024, 1, 31), "20240131"},
      {at(2024, 2, 29, 0, 0, 1), "20240229T000001"},
  };
  for (const auto& [spec, text] : cases) {
    EXPECT_EQ(relative_date(spec), text);
    // The printed text must parse to an equal spec, so a change to the printer has to be matched
    // in the parser.
    EXPECT_EQ(parse_query_date(relative_date(spec)), spec) << text;
  }
}

TEST(QueryDates, StartsInBucharestAcrossLeapDaysAndDaylightSaving) {
  ScopedTimeZone tz("Europe/Bucharest");  // UTC+2, UTC+3 from 31 March 2024 03:00 to 27 October 04:00
  struct Case {
    DateSpec spec;
    year_month_day today;
    int64_t want;
  };
  // Each expected value is a local midnight or time in UTC: 22:00 the evening before in winter,
  // 21:00 in summer. Going back 366 days from 1 March 2025 gives 29 February 2024, which starts at
  // 22:00 UTC on the 28th. Days are calendar steps, not 24 hours: 31 March 2024 lasts 23 hours.
  // Months step from the first of the month, so one month before 31 March is 1 February.
  const Case cases[] = {
      // Leap days.
      {DateSpec::day(1), 2024y / 3 / 1, utc_ms(2024, 2, 28, 22)},
      {DateSpec::day(1), 2023y / 3 / 1, utc_ms(2023, 2, 27, 22)},
      {DateSpec::day(366), 2025y / 3 / 1, utc_ms(2024, 2, 28, 22)},
      {DateSpec::month(1), 2024y / 3 / 31, utc_ms(2024, 1, 31, 22)},
      {DateSpec::year(4), 2024y / 2 / 29, utc_ms(2019, 12, 31, 22)},
      // Midnights either side of the spring change.
      {DateSpec::day(1), 2024y / 4 / 1, utc_ms(2024, 3, 30, 22)},
      {DateSpec::day(0), 2024y / 4 / 1, utc_ms(2024, 3, 31, 21)},
      // Weeks start on Monday: 13 March 2024 is a Wednesday, 17 March a Sunday.
      {DateSpec::week(0), 2024y / 3 / 13, utc_ms(2024, 3, 10, 22)},
      {DateSpec::week(0), 2024y / 3 / 17, utc_ms(2024, 3, 10, 22)},
      {DateSpec::week(0), 2024y / 3 / 11, utc_ms(2024, 3, 10, 22)},
      {DateSpec::week(1), 2024y / 3 / 13, utc_ms(2024, 3, 3, 22)},
      {DateSpec::month(1), 2024y / 3 / 15, utc_ms(2024, 1, 31, 22)},
      {DateSpec::month(3), 2024y / 1 / 15, utc_ms(2023, 9, 30, 21)},
      {DateSpec::month(0), 2024y / 7 / 9, utc_ms(2024, 6, 30, 21)},
      {DateSpec::year(1), 2024y / 7 / 9, utc_ms(2022, 12, 31, 22)},
      // A time in the spring gap is taken one hour later; a time that occurs twice in autumn is
      // the earlier one.
      {at(2024, 3, 31, 3, 30), 2024y / 1 / 1, utc_ms(2024, 3, 31, 1, 30)},
      {at(2024, 3, 31, 2, 59, 59), 2024y / 1 / 1, utc_ms(2024, 3, 31, 0, 59, 59)},
      {at(2024, 3, 31, 4, 0), 2024y / 1 / 1, utc_ms(2024, 3, 31, 1, 0)},
      {at(2024, 10, 27, 3, 30), 2024y / 1 / 1, utc_ms(2024, 10, 27, 0, 30)},
      {at(2024, 10, 27, 4, 30), 2024y / 1 / 1, utc_ms(2024, 10, 27, 2, 30)},
      // Offsets far beyond the calendar start before every note.
      {DateSpec::day(std::numeric_limits<int64_t>::max()), 2024y / 1 / 1, std::numeric_limits<int64_t>::min()},
      {DateSpec::week(std::numeric_limits<int64_t>::max() / 2), 2024y / 1 / 1, std::numeric_limits<int64_t>::min()},
      {DateSpec::month(std::numeric_limits<int64_t>::max()), 2024y / 1 / 1, std::numeric_limits<int64_t>::min()},
      {DateSpec::year(1'000'000'000), 2024y / 1 / 1, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(date_start_ms(c.spec, c.today), c.want)
        << relative_date(c.spec) << " on " << static_cast<int>(c.today.year()) << "-"
        << static_cast<unsigned>(c.today.month()) << "-" << static_cast<unsigned>(c.today.day());
}

TEST(QueryDates, AWholeSkippedDayIsReadAsUtc) {
  ScopedTimeZone tz("Pacific/Apia");  // 30 December 2011 never happened there
  // Noon on the skipped day has no local instant, so its fields are used unchanged as UTC.
  EXPECT_EQ(date_start_ms(at(2011, 12, 30, 12), 2012y / 1 / 1), utc_ms(2011, 12, 30, 12));
  // The next day exists and converts as usual: at UTC+14 its midnight is 10:00 UTC on the 30th.
  EXPECT_EQ(date_start_ms(at(2011, 12, 31), 2012y / 1 / 1), utc_ms(2011, 12, 30, 10));
}

}  // namespace
}  // namespace orvik
