/*
 * Subtracts another state's rows by count at each shared date-time, dropping the earliest values
 * there and any date-time left empty.
 */
#include "engine/partial_aggregates/first.h"

#include <algorithm>

namespace veltrane::partial_aggregates {

void TimedValues::subtract_inplace(const TimedValues& other) {
  for (const auto& [t, vs] : other.by_time_) {
    auto it = by_time_.find(t);
    if (it == by_time_.end()) continue;
    auto& mine = it->second;
    const size_t k = std::min(mine.size(), vs.size());
    mine.erase(mine.begin(), mine.begin() + ptrdiff_t(k));
    if (mine.empty()) by_time_.erase(it);
  }
  // Clamped at zero so the unsigned row count cannot wrap.
  updates_ -= std::min(updates_, other.updates_);
}

}  // namespace veltrane::partial_aggregates
