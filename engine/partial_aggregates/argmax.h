// ArgMax: the date-time of the largest number among the rows held.
//
// Invariants:
//  1. by_number_ maps each non-NaN number held to the date-times it arrived
//     at, each with its occurrence count (never zero); no inner map is
//     empty. NaN rows are passed over, as the whole-list argmax does.
//  2. updates_ is the number of rows taken, NaN rows included.
//
// Thread safety: plain data; one owner.
#pragma once

#include <cstdint>
#include <optional>

#include "absl/container/btree_map.h"
#include "engine/platform/datetime.h"

namespace veltrane::partial_aggregates {

// Intentionally copyable.
class ArgMax {
 public:
  void update(platform::DateTime t, float x) {
    ++updates_;
    if (x != x) return;
    ++by_number_[x][t];
  }
  // The earliest date-time of the largest number; nothing when no number is held.
  std::optional<platform::DateTime> evaluate() const {
    if (by_number_.empty()) return std::nullopt;
    return by_number_.rbegin()->second.begin()->first;
  }
  // REQUIRES: other's rows are a subset of this state's rows.
  void subtract_inplace(const ArgMax& other);
  void clear() {
    by_number_.clear();
    updates_ = 0;
  }

 private:
  absl::btree_map<float, absl::btree_map<platform::DateTime, uint64_t>> by_number_;
  uint64_t updates_ = 0;
};

}  // namespace veltrane::partial_aggregates
