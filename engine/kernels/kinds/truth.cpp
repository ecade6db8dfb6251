// Any and All: decided by the Boolean rows alone (any other value, None
// included, neither makes any true nor all false), so a count of the rows
// that decide them answers a window whatever order its rows came and went.
#include <algorithm>

#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

using value::Value;
using value::ValueWithTimestamp;

namespace {

bool true_bool(const Value& v) { return value::is_true(v); }
bool false_bool(const Value& v) {
  const bool* b = v.get_if<bool>();
  return b != nullptr && !*b;
}

}  // namespace

const Definition kAny{
    .kind = K::Any,
    .way = Way::Running,
    .empty = [] { return Value::Bool(false); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> {
      return Value::Bool(
          std::any_of(values.begin(), values.end(), [](const ValueWithTimestamp& v) { return true_bool(v.value); }));
    },
    .counts = true_bool,
    .finish = [](uint64_t counted, uint64_t) { return Value::Bool(counted != 0); },
};

const Definition kAll{
    .kind = K::All,
    .way = Way::Running,
    .empty = [] { return Value::Bool(true); },
    .reading = std::nullopt,
    .reads = kAnyRow,
    .whole_list = [](eval::ValueList values, int64_t) -> Result<Value> {
      return Value::Bool(
          std::none_of(values.begin(), values.end(), [](const ValueWithTimestamp& v) { return false_bool(v.value); }));
    },
    .counts = false_bool,
    .finish = [](uint64_t counted, uint64_t) { return Value::Bool(counted == 0); },
};

}  // namespace veltrane::kernels::kinds
