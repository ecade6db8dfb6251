// ArgMax and ArgMin: the date-time of the row holding the largest (the last
// of equal largest) or the smallest (the first of equal smallest) value, by
// Value::partial_cmp; None and NaN are passed over; a pair of values
// without order is an error.
#include <compare>
#include <string>

#include "engine/kernels/kinds/families.h"
#include "engine/platform/debug.h"

namespace veltrane::kernels::kinds {

using value::Value;
using value::ValueWithTimestamp;

namespace {

template <bool kMax>
Result<Value> arg_extreme(eval::ValueList values, int64_t) {
  const ValueWithTimestamp* best = nullptr;
  for (const ValueWithTimestamp& v : values) {
    if (skipped_by_arg_extremes(v.value)) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    std::partial_ordering o = best->value.partial_cmp(v.value);
    if (o == std::partial_ordering::unordered) {
      std::string msg = std::string("Cannot order ") + (kMax ? "argmax" : "argmin") + " values ";
      debug_append(msg, best->value);
      msg += " and ";
      debug_append(msg, v.value);
      return fail(std::move(msg));
    }
    if (kMax ? o != std::partial_ordering::greater : o == std::partial_ordering::greater) best = &v;
  }
  return best ? Value::DateTime(best->timestamp) : Value::None();
}

}  // namespace

const Definition kArgMax{
    .kind = K::ArgMax,
    .way = Way::WholeList,
    .empty = [] { return Value::None(); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = arg_extreme<true>,
};

const Definition kArgMin{
    .kind = K::ArgMin,
    .way = Way::WholeList,
    .empty = [] { return Value::None(); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = arg_extreme<false>,
};

}  // namespace veltrane::kernels::kinds
