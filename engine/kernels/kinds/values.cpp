// Values: the window's values other than None as one list, of numbers or
// of texts by the class of the list (naive_aggregate_funcs::values).
#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;

const Definition kValues{
    .kind = K::Values,
    .way = Way::WholeList,
    .empty = [] { return Value::None(); },
    .reading = value::NumberReading::WholeList,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> {
      return naive_aggregate_funcs::values(values);
    },
};

}  // namespace veltrane::kernels::kinds
