// Last: the latest value of the rows held; layout and operations are
// First's (first.h).
//
// Thread safety: plain data; one owner.
#pragma once

#include <optional>

#include "engine/partial_aggregates/first.h"

namespace veltrane::partial_aggregates {

class Last : public TimedValues {
 public:
  // The last value to arrive at the latest date-time; nothing when empty.
  std::optional<value::Value> evaluate() const {
    if (by_time_.empty()) return std::nullopt;
    return by_time_.rbegin()->second.back();
  }
};

}  // namespace veltrane::partial_aggregates
