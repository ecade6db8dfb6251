// Mode: the most frequent value (None counts), ties to the value that
// reaches that count first (naive_aggregate_funcs::mode).
#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;

const Definition kMode{
    .kind = K::Mode,
    .way = Way::WholeList,
    .empty = [] { return Value::None(); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> { return naive_aggregate_funcs::mode(values); },
};

}  // namespace veltrane::kernels::kinds
