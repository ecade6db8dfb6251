// MaxConsecutiveTrue: the longest run of consecutive true rows among the
// rows held, kept as the list of runs in arrival order.
//
// Invariants:
//  1. Neighbouring segments have different truth values; no segment is
//     empty.
//  2. longest_ is the largest count among the true segments (0 when none)
//     after every update and subtraction.
//
// Rows leave only from the front or the back of the run list (a window
// moving forward, or shrinking back); a subtraction that matches neither end
// changes nothing.
//
// Thread safety: plain data; one owner.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/platform/datetime.h"

namespace veltrane::partial_aggregates {

// One run of consecutive rows with the same truth value.
struct StateSegment {
  uint64_t count = 0;
  platform::DateTime start;  // the first row's date-time
  platform::DateTime end;    // the last row's date-time
  bool value = false;
  friend bool operator==(const StateSegment&, const StateSegment&) = default;
};

// Intentionally copyable.
class MaxConsecutiveTrue {
 public:
  void update(bool v, platform::DateTime t);
  uint64_t evaluate() const { return longest_; }
  // Removes other's runs from the front (when both first runs start at the
  // same date-time) or from the back (when both last runs end at the same
  // date-time). A run is shortened by the other run's row count.
  void subtract_inplace(const MaxConsecutiveTrue& other);
  void clear() {
    segments_.clear();
    updates_ = longest_ = 0;
  }
  const std::vector<StateSegment>& segments() const { return segments_; }

 private:
  void recompute_longest();

  std::vector<StateSegment> segments_;
  uint64_t updates_ = 0;
  uint64_t longest_ = 0;
};

}  // namespace veltrane::partial_aggregates
