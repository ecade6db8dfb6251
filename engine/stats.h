// Statistics over lists of 32-bit floats: an exact sum and a percentile with
// linear interpolation.
//
// ExactSum is the running form of the exact sum, shared by the whole-list
// aggregations and the sliding partial states, so that both compute a sum
// from the same exact value and round it once.
//
// Invariants of ExactSum:
//  1. The finite inputs seen so far (added minus subtracted) sum exactly to
//     the sum of partials_; the partials do not overlap and stand in
//     ascending magnitude.
//  2. NaN, +inf and -inf inputs are not in the partials; they are counted
//     apart, so that subtracting them restores the finite sum.
//
// Thread safety: plain data; const methods may be called concurrently.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/platform/error.h"

namespace veltrane::stats {

// Exact running sum of 32-bit floats (Shewchuk's non-overlapping partials).
// The partials are doubles: a float has a 24-bit mantissa and an exponent
// range that doubles cover many times over, so no intermediate sum of floats
// can overflow and every partial stays exact. Intentionally copyable.
class ExactSum {
 public:
  void add(float x) {
    if (!std::isfinite(x)) [[unlikely]] {
      count_non_finite(x, +1);
      return;
    }
    add_finite(double(x));
  }
  // Removes an input added earlier (subtraction is exact).
  void subtract(float x) {
    if (!std::isfinite(x)) [[unlikely]] {
      count_non_finite(x, -1);
      return;
    }
    add_finite(-double(x));
  }
  // Adds (sign +1) or removes (sign -1) everything `other` holds.
  void merge(const ExactSum& other, int sign);
  // Adds a double exactly (the square of a float is one).
  void add_exact_double(double x) { add_finite(x); }
  void subtract_exact_double(double x) { add_finite(-x); }

  void clear() {
    partials_.clear();
    nan_ = pos_inf_ = neg_inf_ = 0;
  }
  bool has_non_finite() const { return nan_ != 0 || pos_inf_ != 0 || neg_inf_ != 0; }

  // The sum as IEEE addition would give it once a non-finite input is
  // present: NaN for a NaN or for both infinities, else the infinity;
  // otherwise the finite partials added in ascending order, then rounded
  // once to float (a sum beyond the float range becomes an infinity).
  float value() const;
  // The finite part as a double. REQUIRES: !has_non_finite().
  double finite_value() const;

 private:
  void add_finite(double x);
  void count_non_finite(float x, int64_t sign);

  std::vector<double> partials_;
  int64_t nan_ = 0;
  int64_t pos_inf_ = 0;
  int64_t neg_inf_ = 0;
};

struct Stats {
  // The exact sum of `xs` rounded to float; 0 for an empty list. A NaN or
  // infinity gives what plain IEEE addition gives (see ExactSum::value).
  static float sum(std::span<const float> xs);
  // The percentile `pct` (0..100) of a copy of `xs`, sorted; `xs` is left
  // unchanged. REQUIRES: as percentile_of_sorted.
  static float percentile(std::span<const float> xs, float pct);
};

// Linear interpolation between the two neighbours of rank pct/100*(n-1).
// REQUIRES: sorted ascending (NaNs last); non-empty; 0 <= pct <= 100.
// Violations stop with an internal failure (the engine asks only for 50).
float percentile_of_sorted(std::span<const float> sorted, float pct);

// percentile_of_sorted over a sorted list of n numbers that is not laid out:
// `at(i)` gives its i-th number (a running order statistic answers so).
// REQUIRES: as percentile_of_sorted.
template <typename At>
float percentile_of_ranked(size_t n, float pct, At&& at);

// Stable ascending sort; NaNs after every number.
void local_sort(std::span<float> xs);

// The order of local_sort: a before b. NaN is after every number.
inline bool sorts_before(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The order of the extremes (min, max): numbers by value, and -0.0 below
// 0.0. The two zeros are equal, so without it a window holding both would
// answer whichever came first or stayed longest, which differs with the
// order rows come and leave. A strict weak order on numbers that are not
// NaN; NaN is below nothing and nothing is below NaN.
inline bool extreme_below(float a, float b) {
  // Equal numbers differ in sign only as the two zeros.
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

// ---------------------------------------------------------------------------

template <typename At>
float percentile_of_ranked(size_t n, float pct, At&& at) {
  if (n == 1) return at(size_t(0));
  if (n == 0) internal_failure("assertion failed: !sorted_samples.is_empty()");
  if (!(0.0f <= pct)) internal_failure("assertion failed: zero <= pct");
  if (!(pct <= 100.0f)) internal_failure("assertion failed: pct <= hundred");
  if (std::fabs(pct - 100.0f) < 1e-12f) return at(n - 1);
  float rank = pct / 100.0f * float(n - 1);
  float lower = std::floor(rank);
  float d = rank - lower;
  size_t k = size_t(lower);
  // Rounding can put the rank on the last element itself; there is then
  // nothing above it to interpolate towards.
  if (k + 1 >= n) return at(n - 1);
  float lo = at(k);
  float hi = at(k + 1);
  return (hi - lo) * d + lo;
}

}  // namespace veltrane::stats
