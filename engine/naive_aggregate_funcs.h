// Whole-list aggregations: one function per aggregate kind that reduces the
// complete list of an aggregation's values at one observation date, and the
// conversions they share (a value as a number, the class of a list, the
// kind-dependent extremes).
//
// Conventions:
//  1. A value list is read only and stands in event order.
//  2. Numbers are 32-bit floats; a value that has no number (a list or map
//     of numbers, a value not computed yet) makes the function fail with an
//     error value, never an internal failure.
//  3. `Value::None` entries are dropped by median and values; the other
//     numeric functions read them as 0 (callers that must not count them
//     drop them first).
//  4. An empty list gives `Value::None`; a NaN result stays `Value::Num` NaN.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/value.h"

namespace veltrane::eval {

using ValueList = std::span<const value::ValueWithTimestamp>;

// The number of a value by the whole-list reading (value::NumberReading):
// Num itself, Int rounded, Bool 1/0, Wildcard NaN, None, Str, Date, DateTime
// and Map 0, an aliased value its inner value's number. Other kinds fail with
// "Cannot convert <debug form> to FLOAT TYPE".
[[nodiscard]] Result<float> extract_inner_value(const value::Value& v);
// extract_inner_value of every entry, in order, none left out.
[[nodiscard]] Result<std::vector<float>> extract_num_vector(ValueList values);
// The kind of the list's values other than None; absent when there is none.
// Several kinds: the most frequent, ties to the one met first.
std::optional<value::ValueType> classify_expr_result_vector(ValueList values);

// Reducers: each gets a non-empty list and returns one of its elements.
using NumReducer = float (*)(std::span<const float>);
using StrReducer = const std::string& (*)(std::span<const std::string>);
using DateReducer = platform::DateTime (*)(std::span<const platform::DateTime>);
// Extremes by the class of the list: numbers (every value converted), texts
// (Str, and the text forms of Date and DateTime), date-times (Date at
// midnight and DateTime); any other class or an empty selection gives None.
[[nodiscard]] Result<value::Value> calc_mixed_agg(ValueList values, NumReducer num, StrReducer str,
                                                  DateReducer date);

namespace detail {
// Texts of the Str, Date and DateTime values, in list order.
std::vector<std::string> text_forms_of(ValueList values);
}  // namespace detail

}  // namespace veltrane::eval

namespace veltrane::naive_aggregate_funcs {

using eval::ValueList;

// Exact sum (stats::Stats::sum) of the numbers.
[[nodiscard]] Result<value::Value> sum(ValueList values);
// The exact sum divided by the list length.
[[nodiscard]] Result<value::Value> mean(ValueList values);
// The 50th percentile of the numbers of the values other than None.
[[nodiscard]] Result<value::Value> median(ValueList values);
// Sample variance in two passes (mean first, then squared deviations);
// 0 for one value. Never negative.
[[nodiscard]] Result<value::Value> var(ValueList values);
// The two-pass sample variance of numbers. REQUIRES: xs.size() >= 2.
float two_pass_var(std::span<const float> xs);
// The square root of var.
[[nodiscard]] Result<value::Value> stdev(ValueList values);
// Kind-dependent extremes (calc_mixed_agg); NaN numbers are passed over
// unless every number is NaN.
[[nodiscard]] Result<value::Value> max(ValueList values);
[[nodiscard]] Result<value::Value> min(ValueList values);
// The values other than None as VecNum (booleans and numbers) or VecStr
// (texts and dates); "Unhandled value type" for any other class.
[[nodiscard]] Result<value::Value> values(ValueList list);
// Mean whole days between the neighbouring times of the true values; None
// for fewer than two values; NaN for fewer than two true values.
value::Value avg_days_between(ValueList values);
// The whole days from `earlier` to `later` (truncated; a gap avg_days_between
// adds). REQUIRES: earlier <= later.
int64_t whole_days_between(platform::DateTime earlier, platform::DateTime later);
// avg_days_between's answer from the sum of the whole days of its gaps and
// the number of true values (NaN for fewer than two).
value::Value mean_gap(int64_t days, size_t trues);
// A most frequent value (None counts); among equally frequent values the
// one that reaches that count first in list order (the one whose last
// occurrence comes first); None for an empty list.
value::Value mode(ValueList values);
// The value at position n: n from the start (n >= 0), -n from the end
// (n < 0); None past either end. The aggregation reads n from its n
// expression (aggr::nth_position).
value::Value nth(ValueList values, int64_t n);
// The position nth takes in a list of `len` values for n; none past either
// end.
std::optional<size_t> nth_index(int64_t n, size_t len);

}  // namespace veltrane::naive_aggregate_funcs
