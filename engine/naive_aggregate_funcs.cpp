/*
 * Whole-list aggregations over a list of timestamped values. calc_mixed_agg first classifies the
 * list by the type most of its non-None values hold (classify_expr_result_vector), then hands the
 * numbers, the dates and date-times, or the text forms to the matching reducer; max and min pass
 * it the three extreme functions below. Numbers are read by extract_inner_value; sum, mean, var
 * and stdev read every value, while median and values leave out None first. The day-gap, mode and
 * nth aggregations look at timestamps, equality or position rather than type.
 */
#include "engine/naive_aggregate_funcs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/debug.h"
#include "engine/stats.h"

namespace veltrane::eval {

using value::Value;
using value::ValueType;
using value::ValueWithTimestamp;

Result<float> extract_inner_value(const Value& v) {
  return value::read_number<value::NumberReading::WholeList>(v);
}

Result<std::vector<float>> extract_num_vector(ValueList values) {
  std::vector<float> out;
  out.reserve(values.size());
  // VT_TRY returns at the first value that cannot be read, so one such value makes the whole
  // vector, and the caller's aggregate, fail.
  for (const ValueWithTimestamp& v : values) out.push_back(VT_TRY(extract_inner_value(v.value)));
  return out;
}

// Yields nullopt for an empty list or one of None alone. Ties go to the type seen first: [Str,
// Num, Str, Num] counts 2 and 2, Str first seen at 0 and Num at 1, so Str.
std::optional<ValueType> classify_expr_result_vector(ValueList values) {
  int counts[value::kValueTypeCount] = {};
  int first_seen[value::kValueTypeCount];
  std::fill(std::begin(first_seen), std::end(first_seen), std::numeric_limits<int>::max());
  int i = 0;
  for (const ValueWithTimestamp& v : values) {
    ValueType t = v.value.type();
    if (t == ValueType::None) continue;
    ++counts[int(t)];
    // i advances only on counted values, so first_seen is a position among the non-None values.
    first_seen[int(t)] = std::min(first_seen[int(t)], i++);
  }
  std::optional<ValueType> best;
  for (int t = 0; t < value::kValueTypeCount; ++t) {
    if (counts[t] == 0) continue;
    if (!best || counts[t] > counts[int(*best)] ||
        (counts[t] == counts[int(*best)] && first_seen[t] < first_seen[int(*best)])) {
      best = ValueType(t);
    }
  }
  return best;
}

namespace {

// Unwraps any depth of aliased values down to the value beneath.
const Value& inner(const Value& v) {
  if (const auto* a = v.get_if<value::Box<value::ValueWithAlias>>()) return inner((*a)->value);
  return v;
}

}  // namespace

namespace detail {

// Values that are not text, date or date-time are skipped, so the result may be shorter than the
// input; a date-time is formatted with a space between date and time.
std::vector<std::string> text_forms_of(ValueList values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const ValueWithTimestamp& vt : values) {
    const Value& v = inner(vt.value);
    if (const auto* s = v.get_if<std::string>()) {
      out.push_back(*s);
    } else if (const auto* d = v.get_if<platform::Date>()) {
      out.push_back(platform::format_date(*d));
    } else if (const auto* t = v.get_if<platform::DateTime>()) {
      out.push_back(platform::format_datetime(*t, ' '));
    }
  }
  return out;
}

}  // namespace detail

Result<Value> calc_mixed_agg(ValueList values, NumReducer num, StrReducer str, DateReducer date) {
  std::optional<ValueType> cls = classify_expr_result_vector(values);
  if (!cls) return Value::None();
  switch (*cls) {
    case ValueType::Num:
    case ValueType::Int: {
      // Every value is read here, not only those of the majority type, so a mix holding a value
      // read_number rejects fails.
      std::vector<float> xs = VT_TRY(extract_num_vector(values));
      if (xs.empty()) return Value::None();
      return Value::Num(num(xs));
    }
    case ValueType::Date:
    case ValueType::DateTime: {
      std::vector<platform::DateTime> ts;
      ts.reserve(values.size());
      for (const ValueWithTimestamp& vt : values) {
        const Value& v = inner(vt.value);
        // Values of other types are skipped; a date is widened to a DateTime, so this branch
        // always answers a DateTime.
        if (const auto* d = v.get_if<platform::Date>()) ts.push_back(platform::DateTime::from_date(*d));
        if (const auto* t = v.get_if<platform::DateTime>()) ts.push_back(*t);
      }
      // The reducers are called only on non-empty input, which str_extreme and date_extreme need
      // since they read element 0.
      if (ts.empty()) return Value::None();
      return Value::DateTime(date(ts));
    }
    case ValueType::Str: {
      std::vector<std::string> texts = detail::text_forms_of(values);
      if (texts.empty()) return Value::None();
      return Value::Str(str(texts));
    }
    case ValueType::Bool:
    case ValueType::MapNum:
    case ValueType::MapStr:
    case ValueType::VecCat:
    case ValueType::VecNum:
    case ValueType::VecInt:
    case ValueType::VecBool:
    case ValueType::Map:
    case ValueType::None:
    case ValueType::Wildcard:
    case ValueType::NotCalculatedYet:
      return Value::None();
  }
  return Value::None();
}

}  // namespace veltrane::eval

namespace veltrane::naive_aggregate_funcs {

using eval::extract_num_vector;
using value::Value;
using value::ValueType;
using value::ValueWithTimestamp;

namespace {

// Extremes that pass over NaN unless every number is NaN, ordered as the
// running states order them (-0.0 below 0.0).
template <bool kMax>
float num_extreme(std::span<const float> xs) {
  // Starting at NaN lets the first non-NaN number take over; an input of NaNs alone gives NaN. Max
  // of [NaN, 2, 5]: skip, take 2, then 5.
  float best = std::numeric_limits<float>::quiet_NaN();
  for (float x : xs) {
    if (std::isnan(x)) continue;
    if (std::isnan(best) || (kMax ? stats::extreme_below(best, x) : stats::extreme_below(x, best))) best = x;
  }
  return best;
}
template <bool kMax>
const std::string& str_extreme(std::span<const std::string> xs) {
  // Ties keep the earliest element, since only a strictly greater (or smaller) text replaces it.
  const std::string* best = &xs[0];
  for (const std::string& x : xs) {
    if (kMax ? x > *best : x < *best) best = &x;
  }
  return *best;
}
template <bool kMax>
platform::DateTime date_extreme(std::span<const platform::DateTime> xs) {
  platform::DateTime best = xs[0];
  for (platform::DateTime x : xs) {
    if (kMax ? x > best : x < best) best = x;
  }
  return best;
}

}  // namespace

// Sample variance by two passes: the mean first, then the squared deviations, divided by n - 1.
// [1, 3]: mean 2, deviations sum 2, divided by 1 gives 2. A single number would divide by zero,
// which var_impl answers before calling.
float two_pass_var(std::span<const float> xs) {
  float n = float(xs.size());
  float m = stats::Stats::sum(xs) / n;
  float acc = 0.0f;
  for (float x : xs) {
    float d = x - m;
    acc += d * d;
  }
  return acc / (n - 1.0f);
}

namespace {

// extract_num_vector of the values other than None.
Result<std::vector<float>> numbers_without_none(ValueList values) {
  std::vector<float> xs;
  xs.reserve(values.size());
  for (const ValueWithTimestamp& v : values) {
    if (v.value.type() == ValueType::None) continue;
    xs.push_back(VT_TRY(eval::extract_inner_value(v.value)));
  }
  return xs;
}

Result<Value> var_impl(ValueList values, bool root) {
  if (values.empty()) return Value::None();
  // A lone value answers 0 without being read, so even a value that cannot be read as a number
  // passes here.
  if (values.size() == 1) return Value::Num(0.0f);
  std::vector<float> xs = VT_TRY(extract_num_vector(values));
  float v = two_pass_var(xs);
  return Value::Num(root ? std::sqrt(v) : v);
}

}  // namespace

Result<Value> sum(ValueList values) {
  if (values.empty()) return Value::None();
  std::vector<float> xs = VT_TRY(extract_num_vector(values));
  return Value::Num(stats::Stats::sum(xs));
}

Result<Value> mean(ValueList values) {
  if (values.empty()) return Value::None();
  std::vector<float> xs = VT_TRY(extract_num_vector(values));
  // Divides by the count of read numbers, which equals the list size since every value is read.
  return Value::Num(stats::Stats::sum(xs) / float(xs.size()));
}

Result<Value> median(ValueList values) {
  // None values are dropped before reading, unlike sum and mean.
  std::vector<float> xs = VT_TRY(numbers_without_none(values));
  if (xs.empty()) return Value::None();
  return Value::Num(stats::Stats::percentile(xs, 50.0f));
}

Result<Value> var(ValueList values) { return var_impl(values, false); }
Result<Value> stdev(ValueList values) { return var_impl(values, true); }

Result<Value> max(ValueList values) {
  return eval::calc_mixed_agg(values, num_extreme<true>, str_extreme<true>, date_extreme<true>);
}
Result<Value> min(ValueList values) {
  return eval::calc_mixed_agg(values, num_extreme<false>, str_extreme<false>, date_extreme<false>);
}

Result<Value> values(ValueList list) {
  std::optional<ValueType> cls = eval::classify_expr_result_vector(list);
  if (!cls) return Value::None();
  switch (*cls) {
    case ValueType::Bool:
    case ValueType::Num:
    case ValueType::Int:
      // Bool lists are read as numbers, and None entries are dropped.
      return Value(Value::Repr(VT_TRY(numbers_without_none(list))));
    case ValueType::Str:
    case ValueType::Date:
    case ValueType::DateTime:
      return Value(Value::Repr(eval::detail::text_forms_of(list)));
    case ValueType::MapNum:
    case ValueType::MapStr:
    case ValueType::VecCat:
    case ValueType::VecNum:
    case ValueType::VecInt:
    case ValueType::VecBool:
    case ValueType::Map:
    case ValueType::None:
    case ValueType::Wildcard:
    case ValueType::NotCalculatedYet:
      break;
  }
  // Reached for the classes that have no list form.
  return fail("Unhandled value type");
}

// Gaps are measured between the timestamps of the values that are true, sorted. Trues at days 1, 4
// and 10 give gaps 3 and 6, so 9 days over 2 pairs: 4.5. The size check counts all values, so two
// values with one true still reach mean_gap.
Value avg_days_between(ValueList values) {
  if (values.size() < 2) return Value::None();
  std::vector<platform::DateTime> ts;
  for (const ValueWithTimestamp& v : values) {
    if (value::is_true(v.value)) ts.push_back(v.timestamp);
  }
  std::sort(ts.begin(), ts.end());
  int64_t days = 0;
  for (size_t i = 1; i < ts.size(); ++i) days += whole_days_between(ts[i - 1], ts[i]);
  return mean_gap(days, ts.size());
}

int64_t whole_days_between(platform::DateTime earlier, platform::DateTime later) {
  int64_t secs = later.seconds_since_epoch() - earlier.seconds_since_epoch();
  // With earlier at .8 seconds and later at .3 seconds, the difference in whole seconds overstates
  // the span by one, so one is taken back before dividing by the day length.
  if (later.nanos() < earlier.nanos()) --secs;  // a borrowed second is not a whole one
  return secs / platform::DateTime::kSecondsPerDay;
}

// Never inlined: with one true value the division is 0 / 0, which a
// compiler that sees the zeros folds to a NaN of another sign than the
// processor's; every path must give the same bits.
[[gnu::noinline]] Value mean_gap(int64_t days, size_t trues) {
  // Fewer than two trues make pairs 0, so the result is 0 / 0.
  const float pairs = trues < 2 ? 0.0f : float(trues - 1);
  return Value::Num(float(days) / pairs);
}

Value mode(ValueList values) {
  // In list order, a value that passes the highest count so far becomes
  // the mode: among equally frequent values the first to reach their count
  // wins, which does not depend on hash order.
  auto counts = platform::hash_with_room<absl::flat_hash_map<Value, int32_t>>(values.size());
  const Value* best = nullptr;
  int32_t best_count = 0;
  for (const ValueWithTimestamp& v : values) {
    auto it = counts.find(v.value);
    // The key is copied before it enters: a copy that fails leaves the table whole.
    if (it == counts.end()) it = counts.try_emplace(Value(v.value), 0).first;
    const int32_t c = ++it->second;
    if (c > best_count) {
      // best points into the caller's list, which outlives the loop; the mode is copied only on
      // return.
      best = &v.value;
      best_count = c;
    }
  }
  return best ? *best : Value::None();
}

Value nth(ValueList values, int64_t n) {
  std::optional<size_t> i = nth_index(n, values.size());
  return i ? values[*i].value : Value::None();
}

std::optional<size_t> nth_index(int64_t n, size_t size) {
  const int64_t len = int64_t(size);
  // Negative n counts from the end: n = -1 with size 5 gives k = 1 and index 4; n = -5 or 5 with
  // size 5 gives nullopt.
  if (n >= 0) return n < len ? std::optional<size_t>(size_t(n)) : std::nullopt;
  const int64_t k = -n;
  return k < len ? std::optional<size_t>(size_t(len - k)) : std::nullopt;
}

}  // namespace veltrane::naive_aggregate_funcs
