/*
 * Checks the naive aggregate functions against results worked out by hand. Each test builds a list
 * of values stamped one day apart, calls a function through a plain function pointer, and compares
 * the returned Value or error. A table test covers the ordinary cases of the numeric and ordering
 * aggregates. Separate tests pin down how NaN flows, conversion errors, whole-day gaps between
 * true flags, tie-breaking in mode, the index bounds of nth, and how an expression result's kind
 * is chosen.
 */
#include "engine/naive_aggregate_funcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/platform/debug.h"

namespace veltrane::naive_aggregate_funcs {
namespace {

using platform::Date;
using platform::DateTime;
using value::Value;
using value::ValueWithTimestamp;

// A float NaN, for rows that check where it is skipped and where it passes through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A date-time in January 2023. value() unwraps the result, so the day and hour must be real ones.
DateTime at(int day, int hour = 0) { return DateTime::from_parts(2023, 1, day, hour, 0, 0).value(); }
Date ymd(int y, int m, int d) { return Date::from_ymd(y, m, d).value(); }
Value N(float x) { return Value::Num(x); }
Value I(int32_t x) { return Value::Int(x); }
Value S(const char* s) { return Value::Str(s); }
Value B(bool b) { return Value::Bool(b); }
Value vec_num(std::vector<float> xs) { return Value(Value::Repr(std::move(xs))); }
Value vec_str(std::vector<std::string> xs) { return Value(Value::Repr(std::move(xs))); }

// Values stamped one day apart from 2023-01-01.
std::vector<ValueWithTimestamp> list(std::vector<Value> vs) {
  std::vector<ValueWithTimestamp> out;
  // Day starts at 1, so three values fall on 2023-01-01, -02 and -03. The vector is taken by value
  // so that each Value can be moved out.
  int day = 1;
  for (Value& v : vs) out.push_back({std::move(v), at(day++)});
  return out;
}

std::string show(const Result<Value>& r) {
  // Gives the value's debug text, or the error after "error: ", for failure messages.
  return r ? platform::debug_string(*r) : "error: " + r.error().to_string();
}

using Fn = Result<Value> (*)(eval::ValueList);

TEST(NaiveAggregateFuncs, HandComputedRows) {
  struct Row {
    const char* name;
    Fn fn;
    std::vector<Value> in;
    // Compared with ==, so the kind matters. Max of Num 2, Int 5 and Num 3.5 must give Num 5. Max
    // of a Date and a DateTime gives the DateTime 2023-01-05T00:00, the date taken as its
    // midnight. Booleans give None.
    Value want;
  };
  // var is the sample variance: 1,2,3,4 has mean 2.5 and squared gaps summing to 5, which over n-1
  // = 3 gives 5/3, whose root 1.2909944 is the stdev row. The sum row wants 1, while float
  // addition from left to right would round 1e8f + 1 back to 1e8f and end at 0. Mean counts None
  // and text as 0 in both sum and n, giving 4/3, while median drops None.
  const Row rows[] = {
      {"sum exact", sum, {N(1e8f), N(1), N(-1e8f)}, N(1)},
      {"sum None as 0", sum, {N(1), Value::None(), N(3)}, N(4)},
      {"sum empty", sum, {}, Value::None()},
      {"mean None counts in n", mean, {N(1), Value::None(), N(3)}, N(4.0f / 3.0f)},
      {"mean text as 0", mean, {N(1), S("a"), N(3)}, N(4.0f / 3.0f)},
      {"median odd", median, {N(3), N(1), N(2)}, N(2)},
      {"median even", median, {N(1), N(2), N(3), N(4)}, N(2.5f)},
      {"median single", median, {N(5)}, N(5)},
      {"median drops None", median, {N(1), Value::None(), Value::None(), N(3), N(5)}, N(3)},
      {"median only None", median, {Value::None()}, Value::None()},
      {"var", var, {N(1), N(2), N(3), N(4)}, N(5.0f / 3.0f)},
      {"var single", var, {N(7)}, N(0)},
      {"var large mean", var, {N(10000), N(10001), N(10002)}, N(1)},
      {"var equal thirds never negative", var, {N(3.0f / 7.0f), N(3.0f / 7.0f), N(3.0f / 7.0f)}, N(0)},
      {"stdev", stdev, {N(1), N(2), N(3), N(4)}, N(1.2909944f)},
      {"stdev single", stdev, {N(7)}, N(0)},
      {"max mixed numbers", max, {N(2), I(5), N(3.5f)}, N(5)},
      {"min texts", min, {S("apple"), S("banana"), Value::None()}, S("apple")},
      {"max texts prefix", max, {S("ab"), S("a")}, S("ab")},
      {"max dates", max, {Value::Date(ymd(2023, 1, 5)), Value::DateTime(at(4, 23))},
       Value::DateTime(at(5))},
      {"max booleans", max, {B(true), B(false)}, Value::None()},
      {"max skips NaN", max, {N(kNaN), N(1)}, N(1)},
      {"min skips NaN", min, {N(2), N(kNaN), N(1)}, N(1)},
      {"max only None", max, {Value::None()}, Value::None()},
      {"values numbers", values, {N(1), B(true), Value::None()}, vec_num({1, 1})},
      {"values texts", values, {S("a"), Value::Date(ymd(2023, 1, 2)), Value::None()},
       vec_str({"a", "2023-01-02"})},
      {"values only None", values, {Value::None(), Value::None()}, Value::None()},
  };
  // The trace names the row. An error result ends the whole test at ASSERT_TRUE, before any later
  // row runs.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto in = list(r.in);
    Result<Value> got = r.fn(in);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, r.want) << show(got);
  }
}

TEST(NaiveAggregateFuncs, NaNTravelsThroughArithmetic) {
  auto in = list({N(1), N(3), N(kNaN)});
  // The median of 1, 3 and NaN is NaN: unlike None, NaN is not dropped here.
  EXPECT_TRUE(std::isnan(*median(in)->get_if<float>()));
  auto wild = list({N(1), Value::Wildcard()});
  EXPECT_TRUE(std::isnan(*sum(wild)->get_if<float>()));
  auto nan_only = list({N(kNaN), N(kNaN)});
  // With only NaN, max gives NaN, whereas with only None it gives None.
  EXPECT_TRUE(std::isnan(*max(nan_only)->get_if<float>()));
}

TEST(NaiveAggregateFuncs, ValuesWithoutANumberAreErrorsNotFailures) {
  const std::vector<Value> bad = {vec_num({1}), Value::NotCalculatedYet()};
  // Each function must return an error Result whose message names the VecNum, rather than skip the
  // value.
  for (const Fn fn : {sum, mean, median, var, max}) {
    auto in = list({N(1), bad[0], N(2)});
    Result<Value> got = fn(in);
    ASSERT_FALSE(got.has_value()) << show(got);
    EXPECT_EQ(got.error().message(), "Cannot convert VecNum([1.0]) to FLOAT TYPE");
  }
  auto maps = list({Value::Map({}), Value::Map({})});
  EXPECT_EQ(values(maps).error().message(), "Unhandled value type");
}

TEST(NaiveAggregateFuncs, AvgDaysBetween) {
  // The true flags at day 1 00:00, day 3 12:00 and day 4 00:00 lie 2.5 and 0.5 days apart; the
  // false value between them plays no part.
  std::vector<ValueWithTimestamp> in = {
      {B(true), at(1)}, {B(false), at(2)}, {B(true), at(3, 12)}, {B(true), at(4)}};
  EXPECT_EQ(avg_days_between(in), N(1));  // gaps of 2 and 0 whole days
  std::vector<ValueWithTimestamp> one_true = {{B(true), at(1)}, {B(false), at(9)}};
  // Two values with only one true flag leave no gap, and the result is NaN, while a single value
  // gives None.
  EXPECT_TRUE(std::isnan(*avg_days_between(one_true).get_if<float>()));
  std::vector<ValueWithTimestamp> single = {{B(true), at(1)}};
  EXPECT_EQ(avg_days_between(single), Value::None());
  // A missing value counts toward the two values, not toward the true ones.
  std::vector<ValueWithTimestamp> with_missing = {{B(true), at(1)}, {Value::None(), at(5)}};
  EXPECT_TRUE(std::isnan(*avg_days_between(with_missing).get_if<float>()));
  // 47 hours are one whole day.
  std::vector<ValueWithTimestamp> hours = {{B(true), at(1)}, {B(true), at(2, 23)}};
  EXPECT_EQ(avg_days_between(hours), N(1));
}

TEST(NaiveAggregateFuncs, Mode) {
  // None counts like any other value: its three occurrences beat the two 3s.
  EXPECT_EQ(mode(list({N(2), N(3), N(3), Value::None(), Value::None(), Value::None()})), Value::None());
  EXPECT_EQ(mode(list({S("a"), S("b"), S("b")})), S("b"));
  // Ties: the value that reaches the highest count first, in list order.
  EXPECT_EQ(mode(list({I(1), N(1)})), I(1));
  EXPECT_EQ(mode(list({N(1), I(1)})), N(1));
  EXPECT_EQ(mode(list({S("a"), S("b"), S("b"), S("a")})), S("b"));
  // a reaches two at the fourth item, b at the fifth and c at the sixth, so a wins.
  EXPECT_EQ(mode(list({S("c"), S("a"), S("b"), S("a"), S("b"), S("c")})), S("a"));
  // Each NaN stands alone: two of them tie with a number seen once.
  EXPECT_TRUE(std::isnan(*mode(list({N(std::nanf("")), N(std::nanf("")), N(5)})).get_if<float>()));
  EXPECT_EQ(mode(list({N(5), N(std::nanf("")), N(std::nanf(""))})), N(5));
  // An empty list is not an error: an empty window must not end the query.
  EXPECT_EQ(mode(list({})), Value::None());
}

TEST(NaiveAggregateFuncs, Nth) {
  auto abc = list({S("a"), S("b"), S("c")});
  struct Row {
    int64_t n;
    Value want;
  };
  // -1 and -2 count back from the end, but -3 on three items gives None rather than the first
  // item. The 32-bit limits give None without wrapping.
  const Row rows[] = {
      {0, S("a")},           {2, S("c")},           {3, Value::None()},          {-1, S("c")},
      {-3, Value::None()},   {-2, S("b")},          {2147483647, Value::None()}, {-2147483648LL, Value::None()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(nth(abc, r.n), r.want);
  }
  EXPECT_EQ(nth(list({}), 0), Value::None());
}

TEST(ClassifyExprResultVector, CountsKindsSkippingNone) {
  using value::ValueType;
  EXPECT_EQ(eval::classify_expr_result_vector(list({Value::None()})), std::nullopt);
  EXPECT_EQ(eval::classify_expr_result_vector(list({N(1), Value::None(), N(2)})), ValueType::Num);
  // Kinds are counted with None left out: two numbers beat one text, while one text and one number
  // give Str.
  EXPECT_EQ(eval::classify_expr_result_vector(list({S("a"), N(1), N(2)})), ValueType::Num);
  EXPECT_EQ(eval::classify_expr_result_vector(list({S("a"), N(1)})), ValueType::Str);
  // An aliased value counts as the kind of the value it wraps.
  EXPECT_EQ(eval::classify_expr_result_vector(list({Value::WithAlias("x", I(1))})), ValueType::Int);
}

}  // namespace
}  // namespace veltrane::naive_aggregate_funcs
