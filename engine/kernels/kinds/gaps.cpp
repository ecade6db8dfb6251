// AvgDaysBetween (avg_time_between): the mean whole days between the
// neighbouring times of the true values; None below two rows
// (naive_aggregate_funcs::avg_days_between).
#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;

const Definition kAvgDaysBetween{
    .kind = K::AvgDaysBetween,
    .way = Way::WholeList,
    .empty = [] { return Value::None(); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> {
      return naive_aggregate_funcs::avg_days_between(values);
    },
};

}  // namespace veltrane::kernels::kinds
