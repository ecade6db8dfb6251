/*
 * Tests the calendar types: Date and DateTime construction and range limits, and the split of an
 * epoch-based time into date and seconds of day. It also covers text formatting of years and
 * fractions, and pattern-driven parsing with parse_datetime and parse_date. Cases are tables
 * checked in a loop under SCOPED_TRACE. A last test walks every day from 1900 to 2100 and compares
 * iso_week and day_of_year with values worked out through std::chrono.
 */
#include "engine/platform/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace veltrane::platform {
namespace {

Date ymd(int32_t y, uint32_t m, uint32_t d) { return Date::from_ymd(y, m, d).value(); }

DateTime dt(int32_t y, uint32_t m, uint32_t d, uint32_t h, uint32_t mi, uint32_t s, uint32_t ns = 0) {
  return DateTime::from_parts(y, m, d, h, mi, s, ns).value();
}

TEST(Date, FromYmdRefusesImpossibleDays) {
  EXPECT_TRUE(Date::from_ymd(2024, 2, 29).has_value());
  // 2023 is not a leap year while 2024 is, so only 2024 has February 29.
  EXPECT_FALSE(Date::from_ymd(2023, 2, 29).has_value());
  EXPECT_FALSE(Date::from_ymd(2023, 4, 31).has_value());
  EXPECT_FALSE(Date::from_ymd(2023, 13, 1).has_value());
  EXPECT_FALSE(Date::from_ymd(2023, 0, 1).has_value());
  EXPECT_FALSE(Date::from_ymd(2023, 1, 0).has_value());
  // kMinYear and kMaxYear are both inside the range; one day past either end is refused.
  EXPECT_TRUE(Date::from_ymd(kMaxYear, 12, 31).has_value());
  EXPECT_FALSE(Date::from_ymd(kMaxYear + 1, 1, 1).has_value());
  EXPECT_FALSE(Date::from_ymd(kMinYear - 1, 12, 31).has_value());
  EXPECT_EQ(ymd(1970, 1, 1).days_since_epoch(), 0);
  EXPECT_EQ(ymd(1969, 12, 31).days_since_epoch(), -1);
  EXPECT_EQ(Date::min(), ymd(kMinYear, 1, 1));
  EXPECT_EQ(Date::max(), ymd(kMaxYear, 12, 31));
  // A Date can be built from any day count; in_range reports one past Date::max.
  EXPECT_FALSE(Date(Date::max().days_since_epoch() + 1).in_range());
}

// Before 1970 the seconds count is negative: the date must floor, not
// truncate towards the epoch.
TEST(DateTime, SplitsIntoDateAndSecondsOfDayBeforeAndAfterEpoch) {
  // One second before the epoch: truncating toward zero would give day 0, while flooring gives
  // 1969-12-31 and 86400 - 1 = 86399.
  const DateTime before = dt(1969, 12, 31, 23, 59, 59, 5);
  EXPECT_EQ(before.seconds_since_epoch(), -1);
  EXPECT_EQ(before.date(), ymd(1969, 12, 31));
  EXPECT_EQ(before.seconds_of_day(), 86399u);
  const DateTime after = dt(2023, 1, 5, 10, 0, 0);
  EXPECT_EQ(after.date(), ymd(2023, 1, 5));
  EXPECT_EQ(after.seconds_of_day(), 36000u);
  EXPECT_LT(before, after);
  EXPECT_LT(dt(2023, 1, 5, 10, 0, 0, 1), dt(2023, 1, 5, 10, 0, 1, 0));
  // Hour 24, minute 60 and second 60 are all refused, so no leap second can be written.
  EXPECT_FALSE(DateTime::from_parts(2023, 1, 5, 24, 0, 0).has_value());
  EXPECT_FALSE(DateTime::from_parts(2023, 1, 5, 23, 60, 0).has_value());
  EXPECT_FALSE(DateTime::from_parts(2023, 1, 5, 23, 59, 60).has_value());
}

TEST(DateTime, TextForms) {
  struct Case {
    DateTime t;
    const char* text;
  };
  // Fractions print in groups of three digits, the fewest groups that hold every nonzero digit:
  // 500 ms gives .500, 250 µs gives .000250, and 123456780 ns keeps its trailing 0. Years print at
  // least four digits; above 9999 they take a plus sign.
  const Case cases[] = {
      {dt(2023, 1, 5, 10, 0, 0), "2023-01-05 10:00:00"},
      {dt(2023, 1, 5, 10, 0, 0, 500'000'000), "2023-01-05 10:00:00.500"},
      {dt(2023, 1, 5, 10, 0, 0, 250'000), "2023-01-05 10:00:00.000250"},
      {dt(2023, 1, 5, 10, 0, 0, 7), "2023-01-05 10:00:00.000000007"},
      {dt(2023, 1, 5, 10, 0, 0, 120'000'000), "2023-01-05 10:00:00.120"},
      {dt(2023, 1, 5, 10, 0, 0, 123'456'780), "2023-01-05 10:00:00.123456780"},
      {dt(10000, 1, 1, 0, 0, 0), "+10000-01-01 00:00:00"},
      {dt(-1, 12, 31, 23, 59, 59), "-0001-12-31 23:59:59"},
      {dt(0, 1, 1, 0, 0, 0), "0000-01-01 00:00:00"},
      {dt(9999, 12, 31, 0, 0, 0), "9999-12-31 00:00:00"},
      {dt(-12345, 6, 7, 0, 0, 0), "-12345-06-07 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_datetime(c.t, ' '), c.text);
  }
  EXPECT_EQ(format_datetime(dt(2023, 1, 5, 1, 2, 3), 'T'), "2023-01-05T01:02:03");
  EXPECT_EQ(format_date(ymd(2023, 1, 5)), "2023-01-05");
}

TEST(ParseDatetime, EventTimePatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    std::optional<DateTime> want;
  };
  const char* kFrac = "%Y-%m-%d %H:%M:%S%.f";
  // The %.f fraction is optional but needs a digit after the dot, and digits past nine are
  // truncated. Fields need no leading zeros but take no extra ones. The whole text must be
  // consumed. A year with more than four digits needs a sign. A missing year defaults to 1970, and
  // a missing month or day to 1.
  const Case cases[] = {
      {"2023-05-01 13:45:10", kFrac, dt(2023, 5, 1, 13, 45, 10)},
      {"2023-05-01 13:45:10.250", kFrac, dt(2023, 5, 1, 13, 45, 10, 250'000'000)},
      {"2023-05-01 13:45:10.000000001", kFrac, dt(2023, 5, 1, 13, 45, 10, 1)},
      // Digits past the ninth are read and dropped.
      {"2023-05-01 13:45:10.1234567891234", kFrac, dt(2023, 5, 1, 13, 45, 10, 123'456'789)},
      {"2023-05-01 13:45:10.", kFrac, std::nullopt},
      {"2023-05-01 13:45:10.x", kFrac, std::nullopt},
      {"2023-5-1 3:4:5", kFrac, dt(2023, 5, 1, 3, 4, 5)},
      {"2023-05-01T13:45:10", "%Y-%m-%dT%H:%M:%S", dt(2023, 5, 1, 13, 45, 10)},
      {"2023-05-01T13:45:10.5", "%Y-%m-%dT%H:%M:%S", std::nullopt},
      {"2023-05-01 13:45", "%Y-%m-%d %H:%M", dt(2023, 5, 1, 13, 45, 0)},
      {"2023-05-01 13:45", "%Y-%m-%d %H:%M:%S", std::nullopt},
      {"2023-05-01", "%Y-%m-%d", dt(2023, 5, 1, 0, 0, 0)},
      {"2023-05-01 ", "%Y-%m-%d", std::nullopt},
      {"2023-02-29", "%Y-%m-%d", std::nullopt},
      {"2023-05-01 24:00:00", kFrac, std::nullopt},
      {"2023-05-01 23:59:60", kFrac, std::nullopt},
      {"2023-005-01", "%Y-%m-%d", std::nullopt},
      {"12023-05-01", "%Y-%m-%d", std::nullopt},
      {"+12023-05-01", "%Y-%m-%d", dt(12023, 5, 1, 0, 0, 0)},
      {"-0001-12-31", "%Y-%m-%d", dt(-1, 12, 31, 0, 0, 0)},
      {"+40000-01-01", "%Y-%m-%d", std::nullopt},
      {"23-05-01", "%Y-%m-%d", dt(23, 5, 1, 0, 0, 0)},
      {"", "%Y-%m-%d", std::nullopt},
      {"2023-05-01 13:45:10", "%F %T", dt(2023, 5, 1, 13, 45, 10)},
      {"100%", "%Y%%", dt(100, 1, 1, 0, 0, 0)},
      {"13:45", "%H:%M", dt(1970, 1, 1, 13, 45, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    EXPECT_EQ(parse_datetime(c.text, c.pattern), c.want);
  }
}

TEST(ParseDate, CalendarPatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    std::optional<Date> want;
  };
  // Month names match ignoring case, in full or three-letter form under either %b or %B; other
  // prefixes fail.
  const Case cases[] = {
      {"05/04/2023", "%d/%m/%Y", ymd(2023, 4, 5)},
      {"04/13/2023", "%d/%m/%Y", std::nullopt},
      {"04/13/2023", "%m/%d/%Y", ymd(2023, 4, 13)},
      {"5 Jan 2023", "%d %b %Y", ymd(2023, 1, 5)},
      {"5 January 2023", "%d %B %Y", ymd(2023, 1, 5)},
      {"5 january 2023", "%d %B %Y", ymd(2023, 1, 5)},
      {"5 JAN 2023", "%d %b %Y", ymd(2023, 1, 5)},
      // Either form of a month name is read by both specifiers.
      {"5 January 2023", "%d %b %Y", ymd(2023, 1, 5)},
      {"5 Sep 2023", "%d %B %Y", ymd(2023, 9, 5)},
      {"5 May 2023", "%d %b %Y", ymd(2023, 5, 5)},
      {"5 Janu 2023", "%d %b %Y", std::nullopt},
      {"5 Foo 2023", "%d %b %Y", std::nullopt},
      // A blank in the pattern matches any run of blanks, none included.
      {"5   Jan\t2023", "%d %b %Y", ymd(2023, 1, 5)},
      {"5Jan2023", "%d %b %Y", ymd(2023, 1, 5)},
      {"31 Apr 2023", "%d %b %Y", std::nullopt},
      // A field given twice must agree with itself.
      {"2023-01-05 5", "%Y-%m-%d %d", ymd(2023, 1, 5)},
      {"2023-01-05 6", "%Y-%m-%d %d", std::nullopt},
      // Time fields are read and dropped.
      {"2023-01-05 23:59", "%Y-%m-%d %H:%M", ymd(2023, 1, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    EXPECT_EQ(parse_date(c.text, c.pattern), c.want);
  }
}

TEST(ParseDate, MalformedPatternsMatchNothing) {
  // A dangling %, an unknown letter and %.3f each make the pattern match nothing, even on a
  // well-formed date.
  for (const char* pattern : {"%Y-%m-%", "%Q", "%.3f", "%"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(parse_date("2023-01-05", pattern), std::nullopt);
  }
}

}  // namespace
}  // namespace veltrane::platform

namespace veltrane::platform {
namespace {

// Against the definition: the week of a date is the week of its Thursday.
TEST(CalendarParts, IsoWeekAgreesWithItsDefinitionOverTwoCenturies) {
  namespace chr = std::chrono;
  const Date first = *Date::from_ymd(1900, 1, 1);
  const Date last = *Date::from_ymd(2100, 12, 31);
  for (int32_t n = first.days_since_epoch(); n <= last.days_since_epoch(); ++n) {
    const Date d(n);
    const chr::sys_days days{chr::days(n)};
    // iso_encoding runs from Monday 1 to Sunday 7, so adding 4 minus it reaches that week's
    // Thursday. The Thursday's year is the ISO year, and its offset from January 1, over 7, plus 1
    // is the week. For 2021-01-01, a Friday, the Thursday is 2020-12-31: 365 / 7 + 1 = 53.
    const chr::sys_days thursday = days + chr::days(4 - int(chr::weekday(days).iso_encoding()));
    const chr::year y = chr::year_month_day(thursday).year();
    const IsoWeek want{int(y), uint32_t((thursday - chr::sys_days(y / chr::January / 1)).count() / 7 + 1)};
    const IsoWeek got = iso_week(d);
    if (got != want) {
      ADD_FAILURE() << format_date(d) << ": got " << got.year << "-W" << got.week << ", want " << want.year
                    << "-W" << want.week;
      // Stops at the first wrong day rather than reporting thousands.
      return;
    }
    // day_of_year counts from 1 on January 1.
    ASSERT_EQ(day_of_year(d), uint32_t((days - chr::sys_days(chr::year(d.year()) / chr::January / 1)).count() + 1));
  }
}

}  // namespace
}  // namespace veltrane::platform
