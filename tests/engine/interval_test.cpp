/*
 * Tests the window types: reading units, keywords and date parts from text or JSON, the debug form
 * and deep copy of each NewInterval kind, and materialize_interval. materialize_interval turns a
 * window and an observation time into start and end date-times, where either edge may be open. The
 * helpers dt, edge and window reduce each materialised window to one string, "start .. end", with
 * "open" for a missing edge and "absent" when no window results. Kinds that need sessions or
 * events, and fixed windows past the calendar's range, throw InternalFailure instead.
 */
#include "engine/interval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/platform/datetime.h"
#include "engine/platform/debug.h"
#include "engine/platform/error.h"
#include "engine/platform/json_read.h"

namespace veltrane::interval {
namespace {

// Case never matters and a trailing plural s is tolerated, even doubled as in "Dayss". A lone "s",
// abbreviations, blanks and unknown words give nullopt.
TEST(UnitFromStr, ReadsWordsWithAnyCaseAndPluralS) {
  struct Case {
    const char* text;
    std::optional<Unit> want;
  };
  const Case cases[] = {
      {"day", Unit::Day},
      {"days", Unit::Day},
      {"DAYS", Unit::Day},
      {"Dayss", Unit::Day},
      {"MilliSeconds", Unit::Millisecond},
      {"second", Unit::Second},
      {"Minutes", Unit::Minute},
      {"hours", Unit::Hour},
      {"week", Unit::Week},
      // Refused: nothing left after the plural, abbreviations, inner or outer blanks.
      {"s", std::nullopt},
      {"", std::nullopt},
      {"ms", std::nullopt},
      {"sec", std::nullopt},
      {"day s", std::nullopt},
      {" day", std::nullopt},
      {"day ", std::nullopt},
      {"month", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unit_from_str(c.text), c.want);
  }
}

// A keyword is read in its all lower-case and all upper-case spellings and in one mixed-case
// spelling. That mixed spelling need not be the enum name: NextWorkDay is refused while
// PreviousBusinessDay is accepted.
TEST(KeywordIntervalFromStr, ReadsTheThreeWrittenForms) {
  struct Case {
    const char* text;
    std::optional<KeywordInterval> want;
  };
  const Case cases[] = {
      {"lastweek", KeywordInterval::LastWeek},
      {"LastWeek", KeywordInterval::LastWeek},
      {"LASTWEEK", KeywordInterval::LastWeek},
      {"ytd", KeywordInterval::YTD},
      {"Ytd", KeywordInterval::YTD},
      {"YTD", KeywordInterval::YTD},
      {"samedaynextyear", KeywordInterval::SameDayNextYear},
      {"nextworkday", KeywordInterval::NextWorkDay},
      {"nextbusinessday", KeywordInterval::NextWorkDay},
      {"previousworkday", KeywordInterval::PreviousWorkDay},
      {"PreviousBusinessDay", KeywordInterval::PreviousWorkDay},
      {"lastWeek", std::nullopt},
      {"Lastweek", std::nullopt},
      {"last week", std::nullopt},
      {"yTD", std::nullopt},
      {"NextWorkDay", std::nullopt},
      {" ytd", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<KeywordInterval> got = keyword_interval_from_str(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Every refusal carries this same message, whatever the input was.
      EXPECT_EQ(got.error().to_string(), "Matching variant not found");
    }
  }
}

// Walks every enum value from 0 to kKeywordIntervalCount, so a keyword added without a matching
// lower-case word fails here.
TEST(KeywordIntervalFromStr, EveryKeywordReadsFromItsLowerCaseGrammarWord) {
  // The window builder passes the keyword lower-cased; the grammar's words
  // are the names, with the working-day ones spelt as written here.
  for (int i = 0; i < kKeywordIntervalCount; ++i) {
    const KeywordInterval k = KeywordInterval(i);
    std::string word(name(k));
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(word);
    const Result<KeywordInterval> got = keyword_interval_from_str(word);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, k);
  }
}

// Each kind prints in a Rust-like form: an optional count prints as Some(n) or None, strings are
// quoted with their quotes escaped, and the largest uint64 value prints in full.
TEST(IntervalDebug, FormsOfEveryKind) {
  using ast::core::Expr;
  struct Case {
    NewInterval window;
    const char* want;
  };
  const Case cases[] = {
      {NewInterval{FixedInterval{Direction::Last, 7, Unit::Day}},
       "FixedInterval(FixedInterval { direction: Last, int: 7, unit: Day })"},
      {NewInterval{FixedInterval{Direction::Next, 18446744073709551615u, Unit::Millisecond}},
       "FixedInterval(FixedInterval { direction: Next, int: 18446744073709551615, unit: Millisecond })"},
      {NewInterval{OpenDirection::Past}, "DirectionOnly(Past)"},
      {NewInterval{OpenDirection::Future}, "DirectionOnly(Future)"},
      {NewInterval{KeywordInterval::LastMonth}, "KeywordDate(LastMonth)"},
      {NewInterval{OffsetInterval{*platform::Date::from_ymd(2023, 1, 1), *platform::Date::from_ymd(2023, 1, 31)}},
       "OffsetInterval(OffsetInterval { start: 2023-01-01, end: 2023-01-31 })"},
      {NewInterval{BetweenDatesExpressions(std::make_unique<Expr>(Expr::make_leaf(Expr::Kind::ObservationDate)),
                                           std::make_unique<Expr>(Expr::make_lit_str("2023-01-01")))},
       "BetweenDatesExpressions(BetweenDatesExpressions { from_date: ObservationDate, to_date: LitStr(\"2023-01-01\") })"},
      {NewInterval{SessionBasedMax{Direction::Last, 3, 30}},
       "SessionBasedMax(SessionBasedMax { direction: Last, session_count: Some(3), max_inactive_time: 30 })"},
      {NewInterval{SessionBasedMax{Direction::Previous, std::nullopt, 0}},
       "SessionBasedMax(SessionBasedMax { direction: Previous, session_count: None, max_inactive_time: 0 })"},
      {NewInterval{SessionBasedAttr{Direction::Last, "x"}},
       "SessionBasedAttr(SessionBasedAttr { direction: Last, attr_name: \"x\" })"},
      {NewInterval{SinceEvent{Direction::Last, "a\"b"}},
       "SinceEvent(SinceEvent { direction: Last, event_condition: \"a\\\"b\" })"},
      {NewInterval{EventBased{Direction::Next, 5}}, "EventBased(EventBased { direction: Next, event_count: 5 })"},
      {NewInterval{EventCountBased{5, "x"}}, "EventCountBased(EventCountBased { event_count: 5, condition: \"x\" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(platform::debug_string(c.window), c.want);
    // A copy is deep and equal, the between window's trees included.
    const NewInterval copy = c.window.clone();
    EXPECT_EQ(copy, c.window);
    EXPECT_EQ(copy.kind(), c.window.kind());
  }
}

TEST(IntervalCopy, BetweenWindowOwnsFreshTrees) {
  using ast::core::Expr;
  auto original = std::make_unique<NewInterval>(NewInterval{BetweenDatesExpressions(
      std::make_unique<Expr>(Expr::make_lit_int(1)), std::make_unique<Expr>(Expr::make_lit_int(2)))});
  const NewInterval copy = original->clone();
  const auto& bounds = std::get<BetweenDatesExpressions>(copy.repr);
  // Distinct node addresses show the copy allocated its own trees, and resetting the original then
  // shows it does not depend on them.
  EXPECT_NE(bounds.from_date.get(), std::get<BetweenDatesExpressions>(original->repr).from_date.get());
  original.reset();
  EXPECT_EQ(platform::debug_string(copy),
            "BetweenDatesExpressions(BetweenDatesExpressions { from_date: LitInt(1), to_date: LitInt(2) })");
  // Equality looks inside the trees, so a different to_date literal compares unequal.
  EXPECT_NE(copy, (NewInterval{BetweenDatesExpressions(std::make_unique<Expr>(Expr::make_lit_int(1)),
                                                       std::make_unique<Expr>(Expr::make_lit_int(3)))}));
}

}  // namespace
}  // namespace veltrane::interval

namespace veltrane::interval {
namespace {

// A date part reads from a bare variant name or from a one-key object with a null payload, and
// names are case-sensitive. An unknown name reports the full variant list and its position; cases
// with a null error check only that reading fails.
TEST(DatePartFromJson, NamesAndUnitObjects) {
  struct Case {
    const char* json;
    std::optional<DatePart> want;
    const char* error;
  };
  const Case cases[] = {
      {R"("Day")", DatePart::Day, nullptr},
      {R"("All")", DatePart::All, nullptr},
      {R"({"Week": null})", DatePart::Week, nullptr},
      {R"("day")", std::nullopt,
       "unknown variant `day`, expected one of `Millisecond`, `Second`, `Minute`, `Hour`, `Day`, `Week`, "
       "`All` at line 1 column 5"},
      {R"({"Weeks": null})", std::nullopt,
       "unknown variant `Weeks`, expected one of `Millisecond`, `Second`, `Minute`, `Hour`, `Day`, `Week`, "
       "`All` at line 1 column 8"},
      {"5", std::nullopt, nullptr},               // the JSON layer's own error
      {R"({"Week": 1})", std::nullopt, nullptr},  // a payload for a unit variant
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<DatePart> got = platform::json::read<DatePart>(c.json, date_part_from_json);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (c.error != nullptr) {
      // Compared only when a message is given, since a JSON-layer error's text is not pinned here.
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  // The debug form of a date part is the bare variant name.
  EXPECT_EQ(platform::debug_string(DatePart::Millisecond), "Millisecond");
}

// --- Materialisation -------------------------------------------------------

using platform::DateTime;

// Tries a date-time with optional fractional seconds first, then a plain date at midnight. A parse
// failure records a test failure but still returns a default DateTime, so the rest of the test
// runs.
DateTime dt(std::string_view text) {
  std::optional<DateTime> t = platform::parse_datetime(text, "%Y-%m-%d %H:%M:%S%.f");
  if (!t) t = platform::parse_datetime(text, "%Y-%m-%d");
  EXPECT_TRUE(t) << text;
  return t.value_or(DateTime());
}

std::string edge(const std::optional<DateTime>& t) {
  return t ? platform::format_datetime(*t, ' ') : std::string("open");
}

// "start .. end", or "absent".
std::string window(const NewInterval& w, std::string_view at) {
  // eval::eval_window_bound is passed in to evaluate the bounds of between-dates windows.
  std::optional<NaiveDateTimeInterval> m = w.materialize_interval(dt(at), eval::eval_window_bound);
  if (!m) return "absent";
  return edge(m->start) + " .. " + edge(m->end);
}

// To-date keywords run from the start of the year, month or week, with weeks starting Monday, up
// to the observation time itself. Other keywords give whole periods ending at the midnight that
// starts the next one. For example, LastWeek seen on Sunday 2023-06-11 belongs to the week of
// 06-05, so it gives 05-29 .. 06-05. SameDay month keywords land where a 30-day shift would: 03-31
// gives 03-01 and 01-31 gives 03-02.
TEST(MaterializeInterval, CalendarKeywords) {
  struct Case {
    KeywordInterval keyword;
    std::string_view at;
    std::string want;
  };
  using K = KeywordInterval;
  // Whole days end at the next midnight.
  const Case cases[] = {
      {K::YTD, "2023-06-15 08:30:00", "2023-01-01 00:00:00 .. 2023-06-15 08:30:00"},
      {K::YTD, "2023-01-01 00:00:00", "2023-01-01 00:00:00 .. 2023-01-01 00:00:00"},
      {K::MTD, "2023-03-15 08:30:00.250", "2023-03-01 00:00:00 .. 2023-03-15 08:30:00.250"},
      {K::WTD, "2023-06-12 10:00:00", "2023-06-12 00:00:00 .. 2023-06-12 10:00:00"},  // a Monday
      {K::WTD, "2023-06-11 10:00:00", "2023-06-05 00:00:00 .. 2023-06-11 10:00:00"},  // a Sunday
      {K::Yesterday, "2023-03-01 12:00:00", "2023-02-28 00:00:00 .. 2023-03-01 00:00:00"},
      {K::Yesterday, "2024-01-01 00:00:00", "2023-12-31 00:00:00 .. 2024-01-01 00:00:00"},
      {K::Tomorrow, "2024-02-28 12:00:00", "2024-02-29 00:00:00 .. 2024-03-01 00:00:00"},
      {K::LastWeek, "2023-06-11 23:00:00", "2023-05-29 00:00:00 .. 2023-06-05 00:00:00"},
      {K::LastWeek, "2023-06-12 01:00:00", "2023-06-05 00:00:00 .. 2023-06-12 00:00:00"},
      {K::NextWeek, "2023-06-11 23:00:00", "2023-06-12 00:00:00 .. 2023-06-19 00:00:00"},
      {K::NextWeek, "2023-12-28 00:00:00", "2024-01-01 00:00:00 .. 2024-01-08 00:00:00"},
      {K::LastMonth, "2023-01-15 10:00:00", "2022-12-01 00:00:00 .. 2023-01-01 00:00:00"},
      {K::LastMonth, "2024-03-10 00:00:00", "2024-02-01 00:00:00 .. 2024-03-01 00:00:00"},
      {K::LastMonth, "2023-03-31 00:00:00", "2023-02-01 00:00:00 .. 2023-03-01 00:00:00"},
      {K::NextMonth, "2023-12-15 00:00:00", "2024-01-01 00:00:00 .. 2024-02-01 00:00:00"},
      {K::NextMonth, "2024-01-31 00:00:00", "2024-02-01 00:00:00 .. 2024-03-01 00:00:00"},
      {K::LastQuarter, "2023-02-10 00:00:00", "2022-10-01 00:00:00 .. 2023-01-01 00:00:00"},
      {K::LastQuarter, "2023-08-20 00:00:00", "2023-04-01 00:00:00 .. 2023-07-01 00:00:00"},
      {K::LastQuarter, "2023-04-01 00:00:00", "2023-01-01 00:00:00 .. 2023-04-01 00:00:00"},
      {K::NextQuarter, "2023-11-01 00:00:00", "2024-01-01 00:00:00 .. 2024-04-01 00:00:00"},
      {K::NextQuarter, "2023-03-31 00:00:00", "2023-04-01 00:00:00 .. 2023-07-01 00:00:00"},
      {K::LastYear, "2024-06-01 00:00:00", "2023-01-01 00:00:00 .. 2024-01-01 00:00:00"},
      {K::NextYear, "2023-12-31 23:59:59", "2024-01-01 00:00:00 .. 2025-01-01 00:00:00"},
      {K::SameDayLastWeek, "2023-03-03 09:00:00", "2023-02-24 00:00:00 .. 2023-02-25 00:00:00"},
      {K::SameDayNextWeek, "2023-12-28 09:00:00", "2024-01-04 00:00:00 .. 2024-01-05 00:00:00"},
      {K::SameDayLastMonth, "2023-03-31 09:00:00", "2023-03-01 00:00:00 .. 2023-03-02 00:00:00"},
      {K::SameDayNextMonth, "2023-01-31 09:00:00", "2023-03-02 00:00:00 .. 2023-03-03 00:00:00"},
      {K::SameDayLastYear, "2024-02-28 09:00:00", "2023-02-28 00:00:00 .. 2023-03-01 00:00:00"},
      {K::SameDayLastYear, "2024-03-01 09:00:00", "2023-03-01 00:00:00 .. 2023-03-02 00:00:00"},
      // 29 February: the 28th of the other year stands in.
      {K::SameDayLastYear, "2024-02-29 09:00:00", "2023-02-28 00:00:00 .. 2023-03-01 00:00:00"},
      {K::SameDayNextYear, "2024-02-29 09:00:00", "2025-02-28 00:00:00 .. 2025-03-01 00:00:00"},
      {K::SameDayNextYear, "2023-02-28 09:00:00", "2024-02-28 00:00:00 .. 2024-02-29 00:00:00"},
      {K::SameDayLastYear, "2028-02-29 09:00:00", "2027-02-28 00:00:00 .. 2027-03-01 00:00:00"},
      {K::NextWorkDay, "2023-06-09 18:00:00", "2023-06-12 00:00:00 .. 2023-06-13 00:00:00"},  // Friday
      {K::NextWorkDay, "2023-06-10 18:00:00", "2023-06-12 00:00:00 .. 2023-06-13 00:00:00"},  // Saturday
      {K::NextWorkDay, "2023-06-13 18:00:00", "2023-06-14 00:00:00 .. 2023-06-15 00:00:00"},
      {K::PreviousWorkDay, "2023-06-12 08:00:00", "2023-06-09 00:00:00 .. 2023-06-10 00:00:00"},  // Monday
      {K::PreviousWorkDay, "2023-06-11 08:00:00", "2023-06-09 00:00:00 .. 2023-06-10 00:00:00"},  // Sunday
      {K::PreviousWorkDay, "2023-06-14 08:00:00", "2023-06-13 00:00:00 .. 2023-06-14 00:00:00"},
  };
  // Marks which keywords have a case, so the final loop fails for any keyword left untested.
  std::vector<bool> seen(kKeywordIntervalCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.keyword)) + " at " + std::string(c.at));
    EXPECT_EQ(window(NewInterval{c.keyword}, c.at), c.want);
    seen[size_t(c.keyword)] = true;
  }
  for (int k = 0; k < kKeywordIntervalCount; ++k) EXPECT_TRUE(seen[k]) << name(KeywordInterval(k));
}

// Fixed windows are plain durations from the observation time, backwards for Last and Previous and
// forwards for Next. 1500 ms back from 00:00:01 lands on 23:59:59.500 of the day before. A week is
// 7 × 86400 s, so from 2024-03-03 it reaches 02-25 across 29 February. Open directions leave the
// far edge open. Offset windows ignore the observation time and run from the start date's midnight
// to the midnight after the end date.
TEST(MaterializeInterval, FixedOpenAndOffsetWindows) {
  struct Case {
    std::string label;
    NewInterval window;
    std::string_view at;
    std::string want;
  };
  Case cases[] = {
      {"2 days back", {FixedInterval{Direction::Last, 2, Unit::Day}}, "2023-01-03 12:00:00",
       "2023-01-01 12:00:00 .. 2023-01-03 12:00:00"},
      {"previous is last", {FixedInterval{Direction::Previous, 2, Unit::Day}}, "2023-01-03 12:00:00",
       "2023-01-01 12:00:00 .. 2023-01-03 12:00:00"},
      {"90 minutes on", {FixedInterval{Direction::Next, 90, Unit::Minute}}, "2023-01-03 23:00:00",
       "2023-01-03 23:00:00 .. 2023-01-04 00:30:00"},
      {"1500 ms back over midnight", {FixedInterval{Direction::Last, 1500, Unit::Millisecond}},
       "2023-01-01 00:00:01", "2022-12-31 23:59:59.500 .. 2023-01-01 00:00:01"},
      {"days are 86400 s across a leap day", {FixedInterval{Direction::Last, 1, Unit::Week}},
       "2024-03-03 06:00:00", "2024-02-25 06:00:00 .. 2024-03-03 06:00:00"},
      {"hours", {FixedInterval{Direction::Next, 25, Unit::Hour}}, "2023-12-31 00:00:00",
       "2023-12-31 00:00:00 .. 2024-01-01 01:00:00"},
      {"seconds", {FixedInterval{Direction::Last, 0, Unit::Second}}, "2023-12-31 00:00:00",
       "2023-12-31 00:00:00 .. 2023-12-31 00:00:00"},
      {"past", {OpenDirection::Past}, "2023-01-03 12:00:00", "open .. 2023-01-03 12:00:00"},
      {"future", {OpenDirection::Future}, "2023-01-03 12:00:00", "2023-01-03 12:00:00 .. open"},
      {"offset days", {OffsetInterval{dt("2023-01-01").date(), dt("2023-01-02").date()}}, "2030-01-01",
       "2023-01-01 00:00:00 .. 2023-01-03 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(window(c.window, c.at), c.want);
  }
}

// A date bound becomes its midnight, and an end date moves to the next midnight so its whole day
// is included: jan31 gives 02-01. A date-time, including the observation date, is kept as it is. A
// null or a value of another type, such as a string, leaves that edge open. An error in either
// bound, or a bound that needs an event time, makes the whole window absent.
TEST(MaterializeInterval, BetweenDateExpressions) {
  using ast::core::Expr;
  auto between = [](Expr from, Expr to) {
    return NewInterval{BetweenDatesExpressions(std::make_unique<Expr>(std::move(from)),
                                               std::make_unique<Expr>(std::move(to)))};
  };
  const platform::Date jan1 = dt("2023-01-01").date();
  const platform::Date jan31 = dt("2023-01-31").date();
  struct Case {
    std::string label;
    NewInterval window;
    std::string want;
  };
  Case cases[] = {
      {"dates: whole days", between(Expr::make_lit_date(jan1), Expr::make_lit_date(jan31)),
       "2023-01-01 00:00:00 .. 2023-02-01 00:00:00"},
      {"date-times as they are",
       between(Expr::make_lit_datetime(dt("2023-01-01 10:00:00")), Expr::make_leaf(Expr::Kind::ObservationDate)),
       "2023-01-01 10:00:00 .. 2023-03-05 12:00:00"},
      {"other values leave the edge open", between(Expr::make_lit_date(jan1), Expr::make_lit_str("2023-02-01")),
       "2023-01-01 00:00:00 .. open"},
      {"null start", between(Expr::make_leaf(Expr::Kind::None), Expr::make_lit_date(jan31)),
       "open .. 2023-02-01 00:00:00"},
      {"failing end", between(Expr::make_lit_date(jan1), Expr::make_parsing_error("bad")), "absent"},
      {"failing start", between(Expr::make_parsing_error("bad"), Expr::make_lit_date(jan31)), "absent"},
      {"a bound that needs an event", between(Expr::make_leaf(Expr::Kind::EventTime), Expr::make_lit_date(jan31)),
       "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Observation time 2023-03-05 12:00:00, which is the value the ObservationDate bound yields
    // above.
    EXPECT_EQ(window(c.window, "2023-03-05 12:00:00"), c.want);
  }
}

// Session- and event-based kinds cannot be materialised from a time alone and throw. So do fixed
// windows whose edge leaves the date range: even 2000000 weeks back, about 38000 years, throws.
TEST(MaterializeInterval, InternalFailures) {
  struct Case {
    std::string label;
    NewInterval window;
  };
  Case cases[] = {
      {"session max", {SessionBasedMax{Direction::Last, std::nullopt, 10}}},
      {"session attr", {SessionBasedAttr{Direction::Last, "s"}}},
      {"since event", {SinceEvent{Direction::Last, "c"}}},
      {"event based", {EventBased{Direction::Last, 3}}},
      {"event count based", {EventCountBased{3, "c"}}},
      {"beyond the calendar", {FixedInterval{Direction::Next, UINT64_MAX, Unit::Week}}},
      {"before the calendar", {FixedInterval{Direction::Last, UINT64_MAX / 2, Unit::Millisecond}}},
      {"2000000 weeks back", {FixedInterval{Direction::Last, 2000000, Unit::Week}}},
      {"2147483647 weeks ahead", {FixedInterval{Direction::Next, 2147483647, Unit::Week}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The result is discarded with a void cast; only the throw is checked.
    EXPECT_THROW((void)c.window.materialize_interval(dt("2023-01-01"), eval::eval_window_bound), InternalFailure);
  }
}

}  // namespace
}  // namespace veltrane::interval
