// Reading whole texts in the JSON tests: the outcome of a read as text.
#pragma once

#include <string>
#include <string_view>

#include "engine/platform/json_read.h"

namespace veltrane::platform::json::testing {

// The error text of a failed read, or "ok".
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// Reads a whole text with `f` and discards the value.
template <typename F>
std::string read_outcome(std::string_view text, F f) {
  return outcome(read<bool>(text, [&](const Node& root) -> ReadResult<bool> {
    VT_TRY(f(root));
    return true;
  }));
}

}  // namespace veltrane::platform::json::testing
