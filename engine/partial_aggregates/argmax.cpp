/*
 * Removes another ArgMax's rows by lowering occurrence counts per number and time. It erases a
 * time whose count drops to zero, and a number whose map empties, so the invariants hold. updates_
 * saturates at zero.
 */
#include "engine/partial_aggregates/argmax.h"

#include <algorithm>

namespace veltrane::partial_aggregates {

void ArgMax::subtract_inplace(const ArgMax& other) {
  for (const auto& [x, times] : other.by_number_) {
    auto it = by_number_.find(x);
    if (it == by_number_.end()) continue;
    for (const auto& [t, c] : times) {
      auto jt = it->second.find(t);
      if (jt == it->second.end()) continue;
      if (jt->second <= c) {
        it->second.erase(jt);
      } else {
        jt->second -= c;
      }
    }
    if (it->second.empty()) by_number_.erase(it);
  }
  updates_ -= std::min(updates_, other.updates_);
}

}  // namespace veltrane::partial_aggregates
