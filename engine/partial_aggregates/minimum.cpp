/*
 * Removes another multiset's rows by subtracting per-number counts and clamping the NaN and row
 * counts at zero. The extremes read the two ends of the ordered map.
 */
#include "engine/partial_aggregates/minimum.h"

#include <limits>

namespace veltrane::partial_aggregates {

void NumberMultiset::subtract_inplace(const NumberMultiset& other) {
  for (const auto& [x, c] : other.counts_) {
    auto it = counts_.find(x);
    if (it == counts_.end()) continue;
    // A count at or below other's erases the entry, so no zero count remains.
    if (it->second <= c) {
      counts_.erase(it);
    } else {
      it->second -= c;
    }
  }
  nan_ -= std::min(nan_, other.nan_);
  updates_ -= std::min(updates_, other.updates_);
}

float NumberMultiset::smallest() const {
  return counts_.empty() ? std::numeric_limits<float>::quiet_NaN() : counts_.begin()->first;
}
float NumberMultiset::largest() const {
  return counts_.empty() ? std::numeric_limits<float>::quiet_NaN() : counts_.rbegin()->first;
}

}  // namespace veltrane::partial_aggregates
