// Nth: the value at position n among the window's rows (None rows count),
// from the end for a negative n (naive_aggregate_funcs::nth_index).
#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;

const Definition kNth{
    .kind = K::Nth,
    .way = Way::Position,
    .empty = [] { return Value::None(); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t n) -> Result<Value> {
      return naive_aggregate_funcs::nth(values, n);
    },
    .position = naive_aggregate_funcs::nth_index,
};

}  // namespace veltrane::kernels::kinds
