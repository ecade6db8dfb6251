// Count, Sum, Avg, Var, StDev, Min and Max: the kinds that slide over a
// Moments state (moments.h). Each names the parts it keeps and its answer
// from them; the whole-list function is the one the interpreter applies to
// a window's list, None rows already dropped. Sums over a list are exact
// (stats::Stats::sum) and the variance of a list is two-pass, as they were
// before the running state existed; the running answers give the same
// numbers from exact moments.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;
using value::ValueWithTimestamp;

float sample_variance(const stats::ExactSum& sum, const stats::ExactSum& sum_sq, uint64_t count) {
  if (count < 2) return 0.0f;
  if (sum.has_non_finite()) return std::numeric_limits<float>::quiet_NaN();
  const double n = double(count);
  const double s1 = sum.finite_value();
  const double v = (sum_sq.finite_value() - s1 * (s1 / n)) / (n - 1.0);
  return float(std::max(v, 0.0));
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The numbers of a list, read as the running state reads them; the list's
// answer `over` them, the empty list's the kind's empty answer.
template <const Definition& d>
Result<Value> over_numbers(eval::ValueList values, int64_t) {
  if (values.empty()) return d.empty();
  std::vector<float> xs;
  xs.reserve(values.size());
  for (const ValueWithTimestamp& v : values) {
    xs.push_back(VT_TRY(value::read_number<value::NumberReading::RunningState>(v.value)));
  }
  return Value::Num(d.over_numbers(xs));
}

float list_variance(std::span<const float> xs) {
  return xs.size() < 2 ? 0.0f : naive_aggregate_funcs::two_pass_var(xs);
}

constexpr uint8_t kNumbers = kAnyRow & ~bit(RowKind::Other);
// The numeric extremes hold numbers alone: a Boolean or * sends a window to
// the whole list.
constexpr uint8_t kNumbersOnly = bit(RowKind::None) | bit(RowKind::Num) | bit(RowKind::Int);

}  // namespace

const Definition kCount{
    .kind = K::Count,
    .way = Way::Moments,
    .empty = [] { return Value::Int(0); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> {
      return Value::Int(int32_t(std::min<size_t>(values.size(), INT32_MAX)));
    },
    .parts = kPartCount,
    .integral = true,
    .answer = [](const Totals& t) { return double(std::min<uint64_t>(t.count, INT32_MAX)); },
};

const Definition kSum{
    .kind = K::Sum,
    .way = Way::Moments,
    .empty = [] { return Value::Num(0.0f); },
    .reading = value::NumberReading::RunningState,
    .reads = kNumbers,
    .whole_list = over_numbers<kSum>,
    .parts = kPartSum,
    .answer = [](const Totals& t) { return double(t.sum.value()); },
    .over_numbers = [](std::span<const float> xs) { return stats::Stats::sum(xs); },
};

const Definition kAvg{
    .kind = K::Avg,
    .way = Way::Moments,
    .empty = [] { return Value::None(); },
    .reading = value::NumberReading::RunningState,
    .reads = kNumbers,
    .whole_list = over_numbers<kAvg>,
    .parts = kPartSum | kPartCount,
    .answer = [](const Totals& t) { return double(t.count == 0 ? kNaN : t.sum.value() / float(t.count)); },
    .over_numbers = [](std::span<const float> xs) { return stats::Stats::sum(xs) / float(xs.size()); },
};

const Definition kVar{
    .kind = K::Var,
    .way = Way::Moments,
    .empty = [] { return Value::Num(0.0f); },
    .reading = value::NumberReading::RunningState,
    .reads = kNumbers,
    .whole_list = over_numbers<kVar>,
    .parts = kPartSum | kPartSumSq | kPartCount,
    .answer = [](const Totals& t) { return double(sample_variance(t.sum, t.sum_sq, t.count)); },
    .list_differs = true,
    .over_numbers = list_variance,
};

const Definition kStDev{
    .kind = K::StDev,
    .way = Way::Moments,
    .empty = [] { return Value::Num(0.0f); },
    .reading = value::NumberReading::RunningState,
    .reads = kNumbers,
    .whole_list = over_numbers<kStDev>,
    .parts = kPartSum | kPartSumSq | kPartCount,
    .answer = [](const Totals& t) { return double(std::sqrt(sample_variance(t.sum, t.sum_sq, t.count))); },
    .list_differs = true,
    .over_numbers = [](std::span<const float> xs) { return std::sqrt(list_variance(xs)); },
};

const Definition kMin{
    .kind = K::Min,
    .way = Way::Moments,
    .empty = [] { return Value::None(); },
    .reading = value::NumberReading::RunningState,
    .reads = kNumbersOnly,
    .whole_list = [](eval::ValueList values, int64_t) { return naive_aggregate_funcs::min(values); },
    .parts = kPartSmallest,
    .answer = [](const Totals& t) { return double(t.extreme ? *t.extreme : kNaN); },
};

const Definition kMax{
    .kind = K::Max,
    .way = Way::Moments,
    .empty = [] { return Value::None(); },
    .reading = value::NumberReading::RunningState,
    .reads = kNumbersOnly,
    .whole_list = [](eval::ValueList values, int64_t) { return naive_aggregate_funcs::max(values); },
    .parts = kPartLargest,
    .answer = [](const Totals& t) { return double(t.extreme ? *t.extreme : kNaN); },
};

}  // namespace veltrane::kernels::kinds
