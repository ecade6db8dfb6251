// First: the earliest value of the rows held, any value kind, rows grouped
// by date-time so that removing rows touches only their date-times. Last
// (last.h) shares the layout.
//
// Invariants:
//  1. by_time_ maps each date-time held to its values in arrival order; no
//     list is empty.
//  2. updates_ is the number of rows held.
//
// Thread safety: plain data; one owner.
#pragma once

#include <cstdint>
#include <optional>

#include "absl/container/btree_map.h"
#include "absl/container/inlined_vector.h"
#include "engine/platform/datetime.h"
#include "engine/value.h"

namespace veltrane::partial_aggregates {

// Values grouped by date-time. Intentionally copyable.
class TimedValues {
 public:
  void update(value::Value v, platform::DateTime t) {
    ++updates_;
    by_time_[t].push_back(std::move(v));
  }
  // Removes, at every date-time of `other`, as many of the earliest values
  // as `other` holds there. Rows are removed by count, not by equality, so a
  // NaN (unequal to itself) leaves like any other value.
  // REQUIRES: other's rows at each date-time are the first that arrived
  // there in this state (as the sliding path builds them).
  void subtract_inplace(const TimedValues& other);
  void clear() {
    by_time_.clear();
    updates_ = 0;
  }

 protected:
  absl::btree_map<platform::DateTime, absl::InlinedVector<value::Value, 1>> by_time_;
  uint64_t updates_ = 0;
};

class First : public TimedValues {
 public:
  // The first value to arrive at the earliest date-time; nothing when empty.
  std::optional<value::Value> evaluate() const {
    if (by_time_.empty()) return std::nullopt;
    return by_time_.begin()->second.front();
  }
};

}  // namespace veltrane::partial_aggregates
