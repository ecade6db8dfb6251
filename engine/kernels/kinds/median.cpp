// Median: the middle of the window's numbers other than None, sorted (the
// mean of the middle two for an even count), None where there is none
// (naive_aggregate_funcs::median).
#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;

const Definition kMedian{
    .kind = K::Median,
    .way = Way::Sorted,
    .empty = [] { return Value::None(); },
    .reading = value::NumberReading::WholeList,
    .reads = kAnyRow & ~bit(RowKind::Other),
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> {
      return naive_aggregate_funcs::median(values);
    },
    .percentile = 50.0f,
};

}  // namespace veltrane::kernels::kinds
