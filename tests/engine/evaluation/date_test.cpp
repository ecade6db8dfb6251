/*
 * Checks the date family's entry point, eval_date_function, against expected values and exact
 * error messages. Most tests pass rows of kind, literal arguments and expected result to
 * expect_calls through run. The format test instead compares outcome strings, and the feature-text
 * test parses expressions and evaluates them against one stored event. The type-mismatch messages
 * are rebuilt by one and two so that their wording stays in one place. The clock test swaps the
 * local-clock seam with set_local_clock and puts the previous clock back before it ends, so later
 * tests read the clock they had before.
 */
#include "engine/evaluation/date.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/evaluation/date_common.h"
#include "engine/evaluation/families.h"
#include "tests/engine/evaluation/call_helpers.h"

namespace veltrane::evaluation::date {
namespace {

using namespace evaluation::testing;
using K = ExprFuncDiscriminants;

// Every row runs against the same entry point, so each test only lists kinds, arguments and
// expected values.
void run(const std::vector<CallRow>& rows) { expect_calls(eval_date_function, rows); }

// Expected message for a one-argument kind that gets a value of the wrong type. The name is passed
// as the family reports it, which may be a kind name such as "Hour" or a function name such as
// "eval_day".
std::string one(std::string_view name, std::string_view kind) {
  return "Invalid argument for " + std::string(name) +
         ". It expects a compatible type. But the provided value type is " + std::string(kind);
}
// Two-argument form of the same message; the types are listed in argument order, so swapped
// arguments name them swapped.
std::string two(std::string_view name, std::string_view a, std::string_view b) {
  return "Invalid arguments for " + std::string(name) + ". It expects compatible types. But the provided value types are " +
         std::string(a) + ", " + std::string(b);
}

TEST(DateFunctions, TimeOfDayParts) {
  // The nanosecond field 123'456'789 gives Microsecond 123456: the last three digits are dropped,
  // not rounded.
  const Value t = DT(2023, 5, 1, 13, 45, 10, 123'456'789);
  run({
      {K::Hour, {t}, I(13)},
      {K::Minute, {t}, I(45)},
      {K::Second, {t}, I(10)},
      {K::Microsecond, {t}, I(123456)},
      {K::Hour, {DT(1969, 12, 31, 23, 59, 59)}, I(23)},  // before the epoch
      {K::Hour, {D(2023, 5, 1)}, fail(one("Hour", "Date"))},
      {K::Minute, {S("10:00")}, fail(one("Minute", "Str"))},
      {K::Microsecond, {Value::None()}, fail(one("Microsecond", "None"))},
  });
}

TEST(DateFunctions, ReadingADate) {
  // Only a plain year-month-day string is read. A trailing time, a slash form and 2023-02-29,
  // which is not a day because 2023 is not a leap year, all fail. A Date argument is refused
  // rather than passed through.
  run({
      {K::Date, {S("2023-05-01")}, D(2023, 5, 1)},
      {K::Date, {DT(2023, 5, 1, 23, 59, 59)}, D(2023, 5, 1)},
      {K::Date, {S("2023-05-01 10:00:00")}, fail("Error parsing date: Cannot parse date")},
      {K::Date, {S("05/01/2023")}, fail("Error parsing date: Cannot parse date")},
      {K::Date, {S("2023-02-29")}, fail("Error parsing date: Cannot parse date")},
      {K::Date, {D(2023, 5, 1)}, fail(one("ToDate", "Date"))},
      {K::Date, {I(20230501)}, fail(one("ToDate", "Int"))},
  });
}

TEST(DateFunctions, DayArithmeticIsChecked) {
  // The range check covers the extreme cases. Subtracting INT32_MIN is reported as moved by
  // 2147483648 days, a count beyond int32. Subtracting 1 from -32767-01-01 is reported as moved by
  // -1 days, so the message shows the signed offset actually applied.
  const std::string overflow = "Date overflow: 2023-01-01 moved by 100000000 days leaves the calendar's range";
  run({
      {K::DateAdd, {D(2023, 1, 31), I(1)}, D(2023, 2, 1)},
      {K::DateAdd, {D(2024, 2, 28), I(1)}, D(2024, 2, 29)},
      {K::DateAdd, {D(2023, 3, 1), I(-1)}, D(2023, 2, 28)},
      {K::DateSub, {D(2023, 3, 1), I(1)}, D(2023, 2, 28)},
      {K::DateSub, {D(2023, 3, 1), I(-1)}, D(2023, 3, 2)},
      {K::DateAdd, {D(2023, 1, 1), I(100000000)}, fail(overflow)},
      {K::DateSub, {D(2023, 1, 1), I(INT32_MIN)},
       fail("Date overflow: 2023-01-01 moved by 2147483648 days leaves the calendar's range")},
      {K::DateAdd, {D(32767, 12, 31), I(1)},
       fail("Date overflow: +32767-12-31 moved by 1 days leaves the calendar's range")},
      {K::DateSub, {D(-32767, 1, 1), I(1)},
       fail("Date overflow: -32767-01-01 moved by -1 days leaves the calendar's range")},
      {K::DateAdd, {D(32767, 12, 30), I(1)}, D(32767, 12, 31)},
      {K::DateAdd, {D(2023, 1, 1), N(1)}, fail(two("DateAdd", "Date", "Num"))},
      {K::DateAdd, {DT(2023, 1, 1, 0, 0, 0), I(1)}, fail(two("DateAdd", "DateTime", "Int"))},
      {K::DateSub, {S("2023-01-01"), I(1)}, fail(two("DateSub", "Str", "Int"))},
  });
}

TEST(DateFunctions, NamedParts) {
  const Value t = DT(2023, 5, 1, 10, 0, 0);
  // Part names must match exactly: "Year" and " day" with its leading space are refused. Extract
  // reports its errors under the name DatePart.
  run({
      {K::DatePart, {S("year"), t}, I(2023)},
      {K::DatePart, {S("month"), t}, I(5)},
      {K::Extract, {S("month"), t}, I(5)},
      {K::DatePart, {S("day"), t}, I(1)},
      {K::DatePart, {S("Year"), t}, fail("Error extracting date part: Invalid date part: Year")},
      {K::Extract, {S("week"), t}, fail("Error extracting date part: Invalid date part: week")},
      {K::DatePart, {S(" day"), t}, fail("Error extracting date part: Invalid date part:  day")},
      {K::DatePart, {S("year"), D(2023, 5, 1)}, fail(two("DatePart", "Str", "Date"))},
      {K::Extract, {t, S("year")}, fail(two("DatePart", "DateTime", "Str"))},
  });
}

TEST(DateFunctions, DateDiffSignsAndReadings) {
  // The result is the first date minus the second, counted in whole days, and times of day are
  // ignored. 01:00 and 23:00 on one day give 0, while 23:59:59 and the next midnight give 1.
  // "05/01/2023" is read day first as 5 January, giving 4. "04/13/2023" has no month 13, so it is
  // read as 13 April, giving 12. An argument that cannot be read gives None rather than an error.
  run({
      {K::DateDiff, {S("2023-03-01"), S("2023-02-01")}, I(28)},
      {K::DateDiff, {S("2023-02-01"), S("2023-03-01")}, I(-28)},
      {K::DateDiff, {DT(2023, 5, 1, 1, 0, 0), DT(2023, 5, 1, 23, 0, 0)}, I(0)},
      {K::DateDiff, {DT(2023, 5, 2, 0, 0, 0), DT(2023, 5, 1, 23, 59, 59)}, I(1)},
      {K::DateDiff, {D(2024, 1, 1), S("2023-01-01")}, I(365)},
      {K::DateDiff, {S("05/01/2023"), S("2023-01-01")}, I(4)},   // day first
      {K::DateDiff, {S("04/13/2023"), S("2023-04-01")}, I(12)},  // month first when day first fails
      {K::DateDiff, {S("01-02-2023"), S("1 Jan 2023")}, I(31)},
      {K::DateDiff, {S("1 February 2023"), S("2023-01-01")}, I(31)},
      {K::DateDiff, {Value::None(), S("2023-01-01")}, Value::None()},
      {K::DateDiff, {S("2023-01-01"), N(1)}, Value::None()},
      {K::DateDiff, {S("yesterday"), S("2023-01-01")}, Value::None()},
      {K::DateDiff, {D(32767, 12, 31), D(-32767, 1, 1)}, I(23936165)},
  });
}

TEST(DateFunctions, CalendarPartsAtYearAndWeekEdges) {
  // Weekday numbers Monday 1 through Sunday 7. Week follows ISO weeks: 2021-01-01 falls in 2020's
  // week 53, and 2024-12-30 starts week 1 of 2025. IsEndOfMonth is true on the calendar's very
  // last day even though no next day exists there.
  run({
      {K::Year, {D(2023, 5, 1)}, I(2023)},
      {K::Year, {D(0, 1, 1)}, I(0)},
      {K::Month, {D(2023, 12, 31)}, I(12)},
      {K::Day, {D(2023, 5, 31)}, I(31)},
      {K::Weekday, {D(2023, 5, 8)}, I(1)},
      {K::Weekday, {D(2023, 5, 7)}, I(7)},
      {K::IsWeekend, {D(2023, 5, 6)}, B(true)},
      {K::IsWeekend, {D(2023, 5, 7)}, B(true)},
      {K::IsWeekend, {D(2023, 5, 8)}, B(false)},
      {K::Week, {D(2021, 1, 1)}, I(53)},
      {K::Week, {D(2024, 12, 30)}, I(1)},
      {K::Week, {D(2023, 1, 1)}, I(52)},
      {K::Week, {D(2023, 1, 2)}, I(1)},
      {K::Week, {D(2020, 12, 31)}, I(53)},
      {K::Week, {D(2026, 12, 31)}, I(53)},
      {K::Week, {D(32767, 12, 31)}, I(52)},  // a Sunday, as 1967-12-31
      {K::Week, {D(-32767, 1, 1)}, I(53)},   // its Thursday lies before the calendar's first day
      {K::DayOfYear, {D(2024, 12, 31)}, I(366)},
      {K::DayOfYear, {D(2023, 12, 31)}, I(365)},
      {K::DayOfYear, {D(2023, 1, 1)}, I(1)},
      {K::Quarter, {D(2023, 3, 31)}, I(1)},
      {K::Quarter, {D(2023, 4, 1)}, I(2)},
      {K::Quarter, {D(2023, 12, 1)}, I(4)},
      {K::IsStartOfMonth, {D(2023, 5, 1)}, B(true)},
      {K::IsStartOfMonth, {D(2023, 5, 2)}, B(false)},
      {K::IsEndOfMonth, {D(2024, 2, 29)}, B(true)},
      {K::IsEndOfMonth, {D(2023, 2, 28)}, B(true)},
      {K::IsEndOfMonth, {D(2024, 2, 28)}, B(false)},
      {K::IsEndOfMonth, {D(2023, 4, 30)}, B(true)},
      {K::IsEndOfMonth, {D(32767, 12, 31)}, B(true)},  // no following day to form
      {K::Day, {DT(2023, 5, 1, 0, 0, 0)}, fail(one("eval_day", "DateTime"))},
      {K::Year, {S("2023-05-01")}, fail(one("eval_year", "Str"))},
      {K::Week, {Value::None()}, fail(one("eval_week", "None"))},
      {K::IsEndOfMonth, {I(1)}, fail(one("eval_is_end_of_month", "Int"))},
  });
}

TEST(DateFunctions, FormatEverySpecifier) {
  struct Case {
    Value date;
    std::string pattern;
    std::string want;
  };
  const Value sun = D(2023, 5, 7);
  // 2023-05-07 is a Sunday and the 127th day of the year (31+28+31+30 days before May, plus 7). It
  // gives %U 19, counting weeks from Sundays, and %W 18, counting from Mondays. The flags "-", "_"
  // and "0" strip, space-pad and zero-pad a field. Non-ASCII text outside specifiers is copied
  // unchanged.
  const std::vector<Case> cases = {
      {sun, "%Y|%C|%y|%m|%b|%h|%B", "2023|20|23|05|May|May|May"},
      {sun, "%d|%e|%a|%A|%u|%w|%j", "07| 7|Sun|Sunday|7|0|127"},
      {sun, "%U|%W|%G|%g|%V", "19|18|2023|23|18"},
      {sun, "%D|%x|%F|%v", "05/07/23|05/07/23|2023-05-07| 7-May-2023"},
      {sun, "100%% %n%t", "100% \n\t"},
      {sun, "%-d|%_m|%0e|%-j", "7| 5|07|127"},
      {sun, "Tag: %A, ünd %d.", "Tag: Sunday, ünd 07."},
      {sun, "", ""},
      // ISO years one off the calendar year; week numbers of early January.
      {D(2021, 1, 1), "%G-W%V-%u|%U|%W|%j", "2020-W53-5|00|00|001"},
      {D(2024, 12, 30), "%G-W%V-%u|%U|%W", "2025-W01-1|52|53"},
      // Years outside 0..9999 keep their sign, as the date form prints them.
      {D(5, 3, 9), "%Y|%C|%y", "0005|00|05"},
      {D(-1, 12, 31), "%Y|%C|%y", "-0001|-01|99"},
      {D(12345, 1, 1), "%F", "+12345-01-01"},
  };
  for (const Case& c : cases) {
    // The pattern labels any failing iteration, because every case shares this one line.
    SCOPED_TRACE(c.pattern);
    // Comparing outcome strings shows both the value and any error message on failure.
    EXPECT_EQ(outcome(call(eval_date_function, K::FormatDate, {S(c.pattern), c.date})), outcome(S(c.want)));
  }
}

TEST(DateFunctions, FormatRefusesWhatADateDoesNotHave) {
  const Value d = D(2023, 5, 7);
  // Time-of-day and zone specifiers get distinct errors from unknown ones. The specifier quoted in
  // each message is exactly as the expected strings show: "%.f", "%3f" and "%:z" are quoted only
  // up to their second character.
  const std::string time = " asks for a time of day, which a date does not have";
  const std::string zone = " asks for a time-zone offset, which a date does not have";
  run({
      {K::FormatDate, {S("%H"), d}, fail("Error formatting date: The format specifier %H" + time)},
      {K::FormatDate, {S("%Y %M"), d}, fail("Error formatting date: The format specifier %M" + time)},
      {K::FormatDate, {S("%S"), d}, fail("Error formatting date: The format specifier %S" + time)},
      {K::FormatDate, {S("%T"), d}, fail("Error formatting date: The format specifier %T" + time)},
      {K::FormatDate, {S("%.f"), d}, fail("Error formatting date: The format specifier %." + time)},
      {K::FormatDate, {S("%3f"), d}, fail("Error formatting date: The format specifier %3" + time)},
      {K::FormatDate, {S("%p"), d}, fail("Error formatting date: The format specifier %p" + time)},
      {K::FormatDate, {S("%c"), d}, fail("Error formatting date: The format specifier %c" + time)},
      {K::FormatDate, {S("%s"), d}, fail("Error formatting date: The format specifier %s" + time)},
      {K::FormatDate, {S("%-H"), d}, fail("Error formatting date: The format specifier %-H" + time)},
      {K::FormatDate, {S("%z"), d}, fail("Error formatting date: The format specifier %z" + zone)},
      {K::FormatDate, {S("%:z"), d}, fail("Error formatting date: The format specifier %:" + zone)},
      {K::FormatDate, {S("%Z"), d}, fail("Error formatting date: The format specifier %Z" + zone)},
      {K::FormatDate, {S("%q"), d}, fail("Error formatting date: Unknown format specifier %q")},
      {K::FormatDate, {S("%é"), d}, fail("Error formatting date: Unknown format specifier %é")},
      {K::FormatDate, {S("%Y%"), d}, fail("Error formatting date: The pattern ends inside a format specifier")},
      {K::FormatDate, {S("%Y%-"), d}, fail("Error formatting date: The pattern ends inside a format specifier")},
      {K::FormatDate, {d, S("%Y")}, fail(two("FormatDate", "Date", "Str"))},
      {K::FormatDate, {S("%Y"), DT(2023, 5, 7, 0, 0, 0)}, fail(two("FormatDate", "Str", "DateTime"))},
  });
}

// The instant 2024-02-29 23:05:09.75 falls on a leap day, and its fraction lets the test show that
// CurrentTime drops sub-second digits.
platform::DateTime fixed_clock() { return *platform::DateTime::from_parts(2024, 2, 29, 23, 5, 9, 750'000'000); }

TEST(DateFunctions, ClockKindsReadTheSeam) {
  // The previous clock is kept so it can be put back after the rows run.
  const date_common::LocalClock previous = date_common::set_local_clock(&fixed_clock);
  run({
      {K::Now, {}, DT(2024, 2, 29, 23, 5, 9, 750'000'000)},
      {K::CurrentDate, {}, D(2024, 2, 29)},
      {K::CurrentTime, {}, S("23:05:09")},
  });
  date_common::set_local_clock(previous);
}

TEST(DateFunctions, SystemClockGivesAWellFormedTimeOfDay) {
  const std::string t = date_common::eval_current_time_common();
  // Eight characters in HH:MM:SS form, with colons at positions 2 and 5 and digits elsewhere.
  ASSERT_EQ(t.size(), 8u) << t;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 2 || i == 5) {
      EXPECT_EQ(t[i], ':') << t;
    } else {
      EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t;
    }
  }
  // A string comparison works as a range check here, because the hour is always two digits.
  EXPECT_LT(t.substr(0, 2), "24");
  // The local clock is within a day of UTC.
  const auto utc = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t local = date_common::eval_now_common().seconds_since_epoch();
  // 26 * 3600 is 93600 seconds, a loose bound that allows any local offset plus some margin.
  EXPECT_LE(std::abs(local - utc), 26 * 3600);
}

TEST(DateFunctions, FirstFailingArgumentEndsTheCall) {
  // Each of these kinds takes two arguments. With both arguments malformed, the error must come
  // from argument 0, so evaluation stops at the first failure.
  for (const K kind : {K::DateAdd, K::DateDiff, K::DatePart}) {
    SCOPED_TRACE(ast::core::name(kind));
    std::vector<Expr> args;
    args.push_back(Expr::make_parsing_error("first"));
    args.push_back(Expr::make_parsing_error("second"));
    expect_error_of_argument(eval_date_function, kind, args, 0);
  }
  // date_diff reports an error of its second argument even after a first
  // that gives no date.
  std::vector<Expr> args;
  // A readable string that is not a date makes date_diff give None instead of failing. Evaluation
  // therefore goes on to the second argument, whose error is reported as index 1.
  args.push_back(Expr::make_lit_str("not a date"));
  args.push_back(Expr::make_parsing_error("second"));
  expect_error_of_argument(eval_date_function, K::DateDiff, args, 1);
}

TEST(DateFunctions, FeatureTextsOverAnEvent) {
  // event_time becomes a DateTime, while signup stays a string that date_diff reads day first. n
  // is an Int and missing is null, and date_diff turns both into None.
  const OneEventStore store(R"({"event_type": "t", "event_time": "2023-05-01 10:20:30.123456789",
    "entities": {"user": "u"}, "attrs": {"signup": "05/01/2023", "n": 3, "missing": null}})");
  // Each text is parsed and evaluated over the stored event. Kinds that take only a Date refuse
  // event_time until date() converts it: day(date(event_time)) gives 1. A Num day count such as
  // 1.0 is refused, while -1 moves Jan 31 back to Jan 30.
  expect_texts(store, {
      {"day(event_time)",
       fail("Invalid argument for eval_day. It expects a compatible type. But the provided value type is DateTime")},
      {"day(date(event_time))", I(1)},
      {"hour(date('2023-05-01'))",
       fail("Invalid argument for Hour. It expects a compatible type. But the provided value type is Date")},
      {"date(date('2023-05-01'))",
       fail("Invalid argument for ToDate. It expects a compatible type. But the provided value type is Date")},
      {"microsecond(event_time)", I(123456)},
      {"minute(event_time)", I(20)},
      {"extract('month', event_time)", I(5)},
      {"date_part('Year', event_time)", fail("Error extracting date part: Invalid date part: Year")},
      {"date_diff(signup, '2023-01-01')", I(4)},
      {"date_diff(missing, '2023-01-01')", Value::None()},
      {"date_diff(n, '2023-01-01')", Value::None()},
      {"year(missing)",
       fail("Invalid argument for eval_year. It expects a compatible type. But the provided value type is None")},
      {"date_add(date(event_time), 1.0)",
       fail("Invalid arguments for DateAdd. It expects compatible types. But the provided value types are Date, Num")},
      {"date_add(date('2023-01-31'), 1)", D(2023, 2, 1)},
      {"date_add(date('2023-01-31'), -1)", D(2023, 1, 30)},
      {"date_sub(date('2023-01-31'), 1)", D(2023, 1, 30)},
  });
}

TEST(DateFunctions, AliasedValueIsRefusedByItsInnerKind) {
  // The aliased literal is refused with the inner value's type, Date, so the message names the
  // wrapped value rather than the alias.
  EXPECT_EQ(outcome(call_exprs(eval_date_function, ExprFuncDiscriminants::Year, aliased(D(2023, 1, 1)))),
            outcome(fail("Invalid argument for eval_year. It expects a compatible type. But the provided value type is Date")));
}

}  // namespace
}  // namespace veltrane::evaluation::date
