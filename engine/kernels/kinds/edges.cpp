// First, Last and the time_of kinds: the row that counts nearest the
// window's start or end. first and last count every row (the sliding path
// has dropped None rows before) and answer its value; the time_of kinds
// count the true rows and answer their date-time. The kernels and the
// per-date loop find that row walking in from the window's edge, or by
// position among the rows that count.
#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;
using value::ValueWithTimestamp;

namespace {

// The row nearest the window's start (or, `kFromEnd`, its end) that counts,
// answered by its value or (`kTime`) by its date-time.
template <bool kFromEnd, bool kTime>
Result<Value> edge(eval::ValueList values, int64_t) {
  for (size_t step = 0; step < values.size(); ++step) {
    const ValueWithTimestamp& v = values[kFromEnd ? values.size() - 1 - step : step];
    if (!kTime) return v.value;
    if (value::is_true(v.value)) return Value::DateTime(v.timestamp);
  }
  return Value::None();
}

template <K kKind, bool kFromEnd, bool kTime>
constexpr Definition edge_kind() {
  return Definition{
      .kind = kKind,
      .way = Way::Edge,
      .empty = [] { return Value::None(); },
      .reading = std::nullopt,
      .reads = kAnyRow,
      .whole_list = edge<kFromEnd, kTime>,
      .from_end = kFromEnd,
      .answers_time = kTime,
  };
}

}  // namespace

const Definition kFirst = edge_kind<K::First, false, false>();
const Definition kLast = edge_kind<K::Last, true, false>();
const Definition kTimeOfFirst = edge_kind<K::TimeOfFirst, false, true>();
const Definition kTimeOfNext = edge_kind<K::TimeOfNext, false, true>();
const Definition kTimeOfLast = edge_kind<K::TimeOfLast, true, true>();

}  // namespace veltrane::kernels::kinds
