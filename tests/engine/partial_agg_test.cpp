/*
 * Checks PartialAggregateWrapper, which is built for one aggregate kind, fed rows through
 * update(value, time) and read with evaluate(). Table cases fix each kind's result on empty input
 * and on small hand-worked inputs. Further tests check that kinds with no partial state refuse
 * construction, and that numeric kinds refuse texts without changing their state. They also check
 * that subtract_inplace of a state built from leaving rows evaluates like a state built only from
 * the rows that stay.
 */
#include "engine/partial_agg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/platform/debug.h"

namespace veltrane::partial_agg {
namespace {

using K = ast::core::AggregateFunction::Kind;
using platform::DateTime;
using value::Value;

// NaN and infinity rows check that extrema skip NaN and that such values can also leave by
// subtraction.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Midnight of the given January 2023 day; a larger day is a later time, and equal days are time
// ties.
DateTime at(int day) { return DateTime::from_parts(2023, 1, day, 0, 0, 0).value(); }
Value N(float x) { return Value::Num(x); }

struct Row {
  Value v;
  int day;
};

// Uses EXPECT because gtest's fatal assertions need a void function; a refused row is reported
// with its error text and the rest are still fed.
PartialAggregateWrapper build(K kind, const std::vector<Row>& rows) {
  PartialAggregateWrapper w(kind);
  for (const Row& r : rows) {
    Result<void> ok = w.update(r.v, at(r.day));
    EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
  }
  return w;
}

TEST(PartialAggregateWrapper, EmptyAndHandComputedResults) {
  struct Case {
    const char* name;
    K kind;
    std::vector<Row> rows;
    Value want;
  };
  const std::vector<Row> one_to_four = {{N(1), 1}, {N(2), 2}, {N(3), 3}, {N(4), 4}};
  // Worked numbers: for 1..4 the mean is 2.5, squared deviations sum to 5, and over n-1 that gives
  // 5/3, whose root is 1.2909944; for 10000..10002 it is 2/2 = 1. In float, 1e8f + 1 rounds back
  // to 1e8f, so sum exact yields 1 only if the state keeps more than a float running total. Empty
  // Var and StDev give 0, unlike Avg.
  const Case cases[] = {
      {"count empty", K::Count, {}, Value::Int(0)},
      {"sum empty", K::Sum, {}, N(0)},
      {"avg empty", K::Avg, {}, Value::None()},
      {"var empty", K::Var, {}, N(0)},
      {"stdev empty", K::StDev, {}, N(0)},
      {"min empty", K::Min, {}, Value::None()},
      {"max empty", K::Max, {}, Value::None()},
      {"first empty", K::First, {}, Value::None()},
      {"last empty", K::Last, {}, Value::None()},
      {"any empty", K::Any, {}, Value::Bool(false)},
      {"all empty", K::All, {}, Value::Bool(true)},
      {"argmax empty", K::ArgMax, {}, Value::None()},
      {"mode empty", K::Mode, {}, Value::None()},
      {"max consecutive empty", K::MaxConsecutiveTrue, {}, Value::Int(0)},
      {"count texts", K::Count, {{Value::Str("a"), 1}, {Value::Str("b"), 1}}, Value::Int(2)},
      {"sum wildcard counts rows", K::Sum, {{Value::Wildcard(), 1}, {Value::Wildcard(), 2}}, N(2)},
      {"sum exact", K::Sum, {{N(1e8f), 1}, {N(1), 2}, {N(-1e8f), 3}}, N(1)},
      {"avg", K::Avg, one_to_four, N(2.5f)},
      {"var", K::Var, one_to_four, N(5.0f / 3.0f)},
      {"stdev", K::StDev, one_to_four, N(1.2909944f)},
      {"var one row", K::Var, {{N(5), 1}}, N(0)},
      {"var large mean is exact", K::Var, {{N(10000), 1}, {N(10001), 2}, {N(10002), 3}}, N(1)},
      {"var equal values is 0, not negative", K::StDev,
       {{N(3.0f / 7.0f), 1}, {N(3.0f / 7.0f), 2}, {N(3.0f / 7.0f), 3}}, N(0)},
      {"min", K::Min, {{N(3), 1}, {Value::Int(-2), 2}, {Value::Bool(true), 3}}, N(-2)},
      {"max skips NaN", K::Max, {{N(3), 1}, {N(kNaN), 2}}, N(3)},
      {"min skips NaN", K::Min, {{N(kNaN), 1}, {N(3), 2}}, N(3)},
      {"max only NaN", K::Max, {{N(kNaN), 1}}, Value::None()},
      {"first ties by arrival", K::First, {{N(2), 2}, {N(7), 1}, {N(8), 1}}, N(7)},
      {"last ties by arrival", K::Last, {{N(7), 2}, {N(8), 2}, {N(1), 1}}, N(8)},
      {"first takes texts", K::First, {{Value::Str("x"), 1}}, Value::Str("x")},
      {"all with a number", K::All, {{Value::Bool(true), 1}, {N(5), 2}}, Value::Bool(false)},
      {"any", K::Any, {{Value::Bool(false), 1}, {Value::Bool(true), 2}}, Value::Bool(true)},
      {"argmax earliest of largest", K::ArgMax, {{N(3), 1}, {N(5), 3}, {N(5), 2}}, Value::DateTime(at(2))},
      {"argmin first of smallest", K::ArgMin, {{N(2), 3}, {N(2), 1}}, Value::DateTime(at(3))},
      {"mode earlier wins a tie", K::Mode,
       {{Value::Str("a"), 1}, {Value::Str("b"), 2}, {Value::Str("b"), 3}, {Value::Str("a"), 4}},
       Value::Str("b")},
      {"max consecutive true", K::MaxConsecutiveTrue,
       {{Value::Bool(true), 1}, {Value::Bool(true), 2}, {Value::Bool(false), 3}, {Value::Bool(true), 4}},
       Value::Int(2)},
  };
  // Tie rules pinned here: First takes the earliest day and, within a day, the earlier arrival (7
  // before 8). ArgMax of two 5s returns day 2, the earlier time, though it arrived second. ArgMin
  // of two 2s returns day 3, the first to arrive. Mode gives b, which reaches two rows at the
  // third row, before a does at the fourth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = build(c.kind, c.rows).evaluate();
    EXPECT_EQ(got, c.want) << platform::debug_string(got);
  }
}

// These kinds have no partial state, so the wrapper throws InternalFailure rather than returning
// an error.
TEST(PartialAggregateWrapper, KindsWithoutStateAndMismatchesAreInternalFailures) {
  for (K k : {K::Median, K::Nth, K::TimeOfLast, K::TimeOfFirst, K::TimeOfNext, K::AvgDaysBetween, K::Values}) {
    SCOPED_TRACE(ast::core::name(k));
    EXPECT_THROW(PartialAggregateWrapper{k}, InternalFailure);
  }
  PartialAggregateWrapper sum(K::Sum);
  // Mixing kinds throws instead of returning a Result error; ADD_FAILURE marks the run where
  // nothing is thrown.
  try {
    sum.subtract_inplace(PartialAggregateWrapper(K::Avg));
    ADD_FAILURE();
  } catch (const InternalFailure& f) {
    EXPECT_STREQ(f.what(), "Cannot subtract_inplace Partial aggregates of different types");
  }
}

TEST(PartialAggregateWrapper, NumericKindsRefuseTextsWithAnErrorValue) {
  for (K k : {K::Sum, K::Avg, K::Var, K::StDev, K::Min, K::Max}) {
    SCOPED_TRACE(ast::core::name(k));
    PartialAggregateWrapper w(k);
    ASSERT_TRUE(w.update(N(1), at(1)).has_value());
    // The text comes after one accepted numeric row, so the refusal comes from conversion and
    // names the value.
    Result<void> r = w.update(Value::Str("a"), at(2));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Cannot convert Str(\"a\") to FLOAT TYPE");
    // The refused row left no trace.
    PartialAggregateWrapper fresh(k);
    ASSERT_TRUE(fresh.update(N(1), at(1)).has_value());
    EXPECT_EQ(w.evaluate(), fresh.evaluate());
  }
}

// Rows leave by subtraction of a state built from them; the state must then
// evaluate as one built from the remaining rows alone.
TEST(PartialAggregateWrapper, SubtractionLeavesTheStateOfTheRemainingRows) {
  struct Case {
    const char* name;
    K kind;
    std::vector<Row> leaving;
    std::vector<Row> staying;
  };
  // Each case would break a plain float running total. If 1e8 left, the ones that stay would be
  // lost. If +inf and -inf left, NaN would remain. In min smallest leaves, one -5 leaves and
  // another stays, so the minimum stays -5. In mode, two of three 1s leave, so 2 with two rows
  // wins.
  const Case cases[] = {
      {"sum giant leaves", K::Sum, {{N(1e8f), 1}}, {{N(1), 2}, {N(1), 3}}},
      {"sum tenths", K::Sum, {{N(0.1f), 1}, {N(0.2f), 2}}, {{N(0.3f), 3}}},
      {"sum NaN leaves", K::Sum, {{N(kNaN), 1}}, {{N(2), 2}}},
      {"avg inf leaves", K::Avg, {{N(kInf), 1}, {N(-kInf), 1}}, {{N(2), 2}, {N(4), 3}}},
      {"var NaN leaves", K::Var, {{N(kNaN), 1}, {N(1e20f), 1}}, {{N(10000), 2}, {N(10001), 3}, {N(10002), 4}}},
      {"stdev all leave", K::StDev, {{N(1), 1}, {N(2), 2}}, {}},
      {"avg all leave", K::Avg, {{N(1), 1}}, {}},
      {"min smallest leaves", K::Min, {{N(-5), 1}, {N(kNaN), 1}}, {{N(3), 2}, {N(-5), 3}, {N(4), 3}}},
      {"max NaN leaves", K::Max, {{N(kNaN), 1}, {N(9), 1}}, {{N(3), 2}}},
      {"first NaN leaves by count", K::First, {{N(kNaN), 1}}, {{N(2), 2}}},
      {"last", K::Last, {{N(1), 1}}, {{N(2), 2}}},
      {"count", K::Count, {{N(1), 1}, {N(1), 2}}, {{N(1), 3}}},
      {"argmax", K::ArgMax, {{N(9), 1}}, {{N(3), 2}, {N(3), 3}}},
      {"argmin", K::ArgMin, {{N(1), 1}}, {{N(3), 2}, {N(2), 3}}},
      {"mode", K::Mode, {{N(1), 1}, {N(1), 1}}, {{N(1), 2}, {N(2), 3}, {N(2), 4}}},
      {"any", K::Any, {{Value::Bool(true), 1}}, {{Value::Bool(false), 2}}},
      {"all", K::All, {{Value::Bool(false), 1}}, {{Value::Bool(true), 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> all = c.leaving;
    all.insert(all.end(), c.staying.begin(), c.staying.end());
    // Leaving rows are fed first, so they are the oldest in arrival order.
    PartialAggregateWrapper running = build(c.kind, all);
    running.subtract_inplace(build(c.kind, c.leaving));
    Value want = build(c.kind, c.staying).evaluate();
    EXPECT_EQ(running.evaluate(), want) << platform::debug_string(running.evaluate()) << " vs "
                                        << platform::debug_string(want);
  }
}

TEST(PartialAggregateWrapper, ClearKeepsTheKindAndEmptiesTheState) {
  PartialAggregateWrapper w = build(K::Var, {{N(1), 1}, {N(3), 2}});
  w.clear();
  EXPECT_EQ(w.evaluate(), N(0));
  ASSERT_TRUE(w.update(N(4), at(1)).has_value());
  ASSERT_TRUE(w.update(N(6), at(2)).has_value());
  // 4 and 6 have mean 5, and squared deviations 1 + 1 = 2 over n-1 = 1 give 2, so nothing from
  // before clear remains.
  EXPECT_EQ(w.evaluate(), N(2));
  // clear keeps the Moments alternative instead of resetting the kind.
  EXPECT_TRUE(std::holds_alternative<PartialAggregateWrapper::Moments>(w.state()));
}

}  // namespace
}  // namespace veltrane::partial_agg
