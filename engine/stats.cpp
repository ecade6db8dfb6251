#include "engine/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/platform/error.h"

namespace veltrane::stats {

void ExactSum::add_finite(double x) {
  size_t j = 0;
  for (double y : partials_) {
    double big = std::fabs(y) > std::fabs(x) ? y : x;
    double small = std::fabs(y) > std::fabs(x) ? x : y;
    double hi = big + small;
    double lo = small - (hi - big);
    if (lo != 0.0) partials_[j++] = lo;
    x = hi;
  }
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

void local_sort(std::span<float> xs) {
  std::stable_sort(xs.begin(), xs.end(), [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
}

float percentile_of_sorted(std::span<const float> sorted, float pct) {
  if (sorted.size() == 1) return sorted[0];
  if (sorted.empty()) internal_failure("assertion failed: !sorted_samples.is_empty()");
  if (!(0.0f <= pct)) internal_failure("assertion failed: zero <= pct");
  if (!(pct <= 100.0f)) internal_failure("assertion failed: pct <= hundred");
  if (std::fabs(pct - 100.0f) < 1e-12f) return sorted.back();
  float rank = pct / 100.0f * float(sorted.size() - 1);
  float lower = std::floor(rank);
  float d = rank - lower;
  size_t n = size_t(lower);
  // Rounding can put the rank on the last element itself; there is then
  // nothing above it to interpolate towards.
  if (n + 1 >= sorted.size()) return sorted.back();
  float lo = sorted[n];
  float hi = sorted[n + 1];
  return (hi - lo) * d + lo;
}

float Stats::percentile(std::span<const float> xs, float pct) {
  std::vector<float> copy(xs.begin(), xs.end());
  local_sort(copy);
  return percentile_of_sorted(copy, pct);
}

}  // namespace veltrane::stats
