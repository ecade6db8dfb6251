// The running state of the numeric kinds that slide (count, sum, avg, var,
// stdev, min, max): counts, exact sums and the multiset of numbers, of
// which each kind keeps the parts its definition names (Definition::parts)
// and reads its answer from them (Definition::answer). The interpreter's
// sliding state (partial_agg), the kernels' running pass and the merge of
// the events without entities (bare_rows) all hold this one state, so each
// kind's answer is written once.
//
// Invariants:
//  1. Sums are exact (stats::ExactSum): a row that leaves restores exactly
//     the state of the rows that stay, in any order of additions and
//     removals; non-finite numbers are counted apart.
//  2. The multiset counts every non-NaN number with -0.0 below 0.0
//     (stats::extreme_below), NaN rows apart.
//
// Thread safety: plain data; one owner.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "engine/partial_aggregates/minimum.h"
#include "engine/stats.h"

namespace veltrane::kernels::kinds {

// The parts of a Moments state, as bits.
enum Part : uint8_t { kPartCount = 1, kPartSum = 2, kPartSumSq = 4, kPartSmallest = 8, kPartLargest = 16 };
constexpr uint8_t kPartExtremes = kPartSmallest | kPartLargest;

// The numbers held as one multiset: its smallest and its largest.
class Extremes : public partial_aggregates::NumberMultiset {
 public:
  std::optional<float> min() const { return empty() ? std::nullopt : std::optional<float>(smallest()); }
  std::optional<float> max() const { return empty() ? std::nullopt : std::optional<float>(largest()); }
};

// What a kind's answer reads of the rows held: their exact sums, their
// count, and the kind's extreme (none over no rows; NaN when every row held
// is NaN).
struct Totals {
  const stats::ExactSum& sum;
  const stats::ExactSum& sum_sq;
  uint64_t count;
  std::optional<float> extreme;
};

struct Moments {
  stats::ExactSum sum;
  stats::ExactSum sum_sq;  // of the finite numbers: a float's square is exact in a double
  uint64_t count = 0;
  Extremes extremes;

  void clear() {
    sum.clear();
    sum_sq.clear();
    count = 0;
    extremes.clear();
  }
  void add(uint8_t parts, float x) {
    if (parts & kPartExtremes) extremes.update(x);
    if (parts & kPartCount) ++count;
    if (parts & kPartSum) sum.add(x);
    if ((parts & kPartSumSq) && std::isfinite(x)) sum_sq.add_exact_double(double(x) * double(x));
  }
  // Removes the rows of `o`. REQUIRES: they were added.
  void subtract(uint8_t parts, const Moments& o) {
    if (parts & kPartExtremes) extremes.subtract_inplace(o.extremes);
    if (parts & kPartSum) sum.merge(o.sum, -1);
    if (parts & kPartSumSq) sum_sq.merge(o.sum_sq, -1);
    count -= std::min(count, o.count);
  }
  Totals totals(uint8_t parts) const {
    std::optional<float> extreme;
    if (parts & kPartSmallest) extreme = extremes.min();
    if (parts & kPartLargest) extreme = extremes.max();
    return {sum, sum_sq, count, extreme};
  }
};

// The sample variance from exact moments: never negative; NaN when a
// non-finite row is held (as the two-pass formula gives), 0 below two rows.
float sample_variance(const stats::ExactSum& sum, const stats::ExactSum& sum_sq, uint64_t count);

}  // namespace veltrane::kernels::kinds
