#include "engine/interval.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/ast/core.h"
#include "engine/platform/debug.h"

namespace veltrane::interval {
namespace {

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
      EXPECT_EQ(got.error().to_string(), "Matching variant not found");
    }
  }
}

TEST(KeywordIntervalFromStr, EveryKeywordReadsFromItsLowerCaseGrammarWord) {
  // The window builder passes the keyword lower-cased; the grammar's words
  // are the names, with the working-day ones spelt as written here.
  for (int i = 0; i < kKeywordIntervalCount; ++i) {
    const KeywordInterval k = KeywordInterval(i);
    std::string word(name(k));
    for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(word);
    const Result<KeywordInterval> got = keyword_interval_from_str(word);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, k);
  }
}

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
  EXPECT_NE(bounds.from_date.get(), std::get<BetweenDatesExpressions>(original->repr).from_date.get());
  original.reset();
  EXPECT_EQ(platform::debug_string(copy),
            "BetweenDatesExpressions(BetweenDatesExpressions { from_date: LitInt(1), to_date: LitInt(2) })");
  EXPECT_NE(copy, (NewInterval{BetweenDatesExpressions(std::make_unique<Expr>(Expr::make_lit_int(1)),
                                                       std::make_unique<Expr>(Expr::make_lit_int(3)))}));
}

}  // namespace
}  // namespace veltrane::interval

namespace veltrane::interval {
namespace {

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
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(platform::debug_string(DatePart::Millisecond), "Millisecond");
}

}  // namespace
}  // namespace veltrane::interval
