// NumberMultiset: the numbers of rows that rows can leave again, whose
// smallest and largest the running min and max read (kernels/kinds/moments.h).
//
// Invariants:
//  1. counts_ holds every non-NaN number present with its occurrence count
//     (never zero), -0.0 and 0.0 apart (stats::extreme_below), so that the
//     extremes are those of the rows present whatever came and left; NaN
//     rows are only counted, in nan_, so that they leave the state without
//     a trace and an extreme passes over them.
//  2. updates_ is the number of rows present.
//
// Thread safety: plain data; one owner.
#pragma once

#include <cstdint>
#include <optional>

#include "absl/container/btree_map.h"
#include "engine/stats.h"

namespace veltrane::partial_aggregates {

// A counted multiset of numbers; removing rows never forces a rescan.
// Intentionally copyable.
class NumberMultiset {
 public:
  void update(float x) {
    ++updates_;
    if (x != x) {
      ++nan_;
      return;
    }
    ++counts_[x];
  }
  // REQUIRES: other's rows are a subset of this state's rows.
  void subtract_inplace(const NumberMultiset& other);
  void clear() {
    counts_.clear();
    updates_ = nan_ = 0;
  }
  bool empty() const { return updates_ == 0; }

 protected:
  // Smallest or largest number; NaN when only NaN rows are held; REQUIRES: !empty().
  float smallest() const;
  float largest() const;

 private:
  struct Below {
    bool operator()(float a, float b) const { return stats::extreme_below(a, b); }
  };
  absl::btree_map<float, uint64_t, Below> counts_;
  uint64_t updates_ = 0;
  uint64_t nan_ = 0;
};

}  // namespace veltrane::partial_aggregates
