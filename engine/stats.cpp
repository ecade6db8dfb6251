/*
 * Keeps an exact running float sum in double partials and takes percentiles from a sorted copy;
 * ExactSum::value applies the counted non-finite inputs before the finite partials are rounded
 * once.
 */
#include "engine/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/platform/error.h"

namespace veltrane::stats {

void ExactSum::add_finite(double x) {
  size_t j = 0;
  for (double y : partials_) {
    // Ordering by magnitude makes lo the exact rounding error of big + small; e.g. adding x = 2^53
    // onto the partial 1.0 gives hi = 2^53 and lo = 1, leaving the partials {1, 2^53}.
    double big = std::fabs(y) > std::fabs(x) ? y : x;
    double small = std::fabs(y) > std::fabs(x) ? x : y;
    double hi = big + small;
    double lo = small - (hi - big);
    // A zero error is dropped, so the list grows only when a sum is inexact.
    if (lo != 0.0) partials_[j++] = lo;
    x = hi;
  }
  // The carried sum takes the slot after the kept errors, which shrinks the list in place.
  if (j < partials_.size()) {
    partials_[j] = x;
    partials_.resize(j + 1);
  } else {
    partials_.push_back(x);
  }
}

void ExactSum::count_non_finite(float x, int64_t sign) {
  if (std::isnan(x)) {
    nan_ += sign;
  } else if (x > 0) {
    pos_inf_ += sign;
  } else {
    neg_inf_ += sign;
  }
}

void ExactSum::merge(const ExactSum& other, int sign) {
  for (double p : other.partials_) add_finite(sign * p);
  nan_ += sign * other.nan_;
  pos_inf_ += sign * other.pos_inf_;
  neg_inf_ += sign * other.neg_inf_;
}

double ExactSum::finite_value() const {
  double s = 0.0;
  for (double p : partials_) s += p;
  return s;
}

float ExactSum::value() const {
  if (has_non_finite()) {
    if (nan_ != 0 || (pos_inf_ != 0 && neg_inf_ != 0)) return std::numeric_limits<float>::quiet_NaN();
    return pos_inf_ != 0 ? std::numeric_limits<float>::infinity()
                         : -std::numeric_limits<float>::infinity();
  }
  return float(finite_value());
}

float Stats::sum(std::span<const float> xs) {
  ExactSum s;
  for (float x : xs) s.add(x);
  return s.value();
}

// NaNs go last, which is the order percentile_of_sorted requires.
void local_sort(std::span<float> xs) { std::stable_sort(xs.begin(), xs.end(), sorts_before); }

float percentile_of_sorted(std::span<const float> sorted, float pct) {
  return percentile_of_ranked(sorted.size(), pct, [&](size_t i) { return sorted[i]; });
}

float Stats::percentile(std::span<const float> xs, float pct) {
  std::vector<float> copy(xs.begin(), xs.end());
  local_sort(copy);
  return percentile_of_sorted(copy, pct);
}

}  // namespace veltrane::stats
