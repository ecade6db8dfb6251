// MaxConsecutiveTrue: the longest run of true values among the Boolean
// rows; a row of any other value neither extends nor breaks a run. (The
// running state partial_aggregates::MaxConsecutiveTrue breaks runs on such
// rows: it is not this kind's answer, and the kernel reads whole lists.)
#include <algorithm>

#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;
using value::ValueWithTimestamp;

const Definition kMaxConsecutiveTrue{
    .kind = K::MaxConsecutiveTrue,
    .way = Way::WholeList,
    .empty = [] { return Value::Int(0); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> {
      int32_t run = 0;
      int32_t best = 0;
      for (const ValueWithTimestamp& v : values) {
        const bool* b = v.value.get_if<bool>();
        if (b == nullptr) continue;
        run = *b ? run + 1 : 0;
        best = std::max(best, run);
      }
      return Value::Int(best);
    },
};

}  // namespace veltrane::kernels::kinds
