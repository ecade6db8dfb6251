// What value.cpp and value_json.cpp share, private to them.
#pragma once

#include <cstddef>
#include <variant>

#include "engine/value.h"

namespace veltrane::value {

using Kind = Value::Kind;

// The payload of `v`, which must hold alternative K.
template <Kind K>
const auto& get(const Value& v) {
  return std::get<size_t(K)>(v.repr());
}

}  // namespace veltrane::value
