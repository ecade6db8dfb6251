// Time windows: the window kinds of aggregations (with their units and
// calendar keywords) and the materialised window that store queries take.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/datetime.h"

namespace veltrane::interval {

// A materialised window; an absent edge is open.
struct NaiveDateTimeInterval {
  std::optional<platform::DateTime> start;
  std::optional<platform::DateTime> end;
  friend bool operator==(const NaiveDateTimeInterval&, const NaiveDateTimeInterval&) = default;
};

}  // namespace veltrane::interval
