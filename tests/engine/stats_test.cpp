/*
 * Tests the float statistics helpers. Stats::sum is expected to match the true sum of its floats
 * rather than a running float total. ExactSum keeps a total that can be added to, subtracted from
 * and merged with another sum. Stats::percentile is checked for interpolating over sorted values
 * without touching its input, and percentile_of_sorted for reporting broken preconditions as
 * InternalFailure carrying the assertion's text.
 */
#include "engine/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/platform/error.h"

namespace veltrane::stats {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each want is the true sum of the floats. A running float sum gets {1e8, 1, -1e8} wrong: floats
// near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 and the total ends as 0, not 1.
TEST(StatsSum, IsExactWhereRunningFloatSumsLoseDigits) {
  struct Row {
    const char* name;
    std::vector<float> xs;
    float want;
  };
  const Row rows[] = {
      {"empty", {}, 0.0f},
      {"cancelling giants", {1e8f, 1.0f, -1e8f}, 1.0f},
      {"many small after a giant", {1e8f, 1.0f, 1.0f, 1.0f, 1.0f, -1e8f}, 4.0f},
      // A float intermediate would overflow to inf here.
      {"past the float range and back", {3e38f, 3e38f, -3e38f}, 3e38f},
      {"tenths", {0.1f, 0.2f, -0.1f, -0.2f}, 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Stats::sum(r.xs), r.want);
  }
}

TEST(StatsSum, NonFiniteInputsGiveWhatIeeeAdditionGives) {
  EXPECT_TRUE(std::isnan(Stats::sum(std::vector<float>{1.0f, kNaN, 2.0f})));
  EXPECT_EQ(Stats::sum(std::vector<float>{1.0f, kInf, 2.0f}), kInf);
  EXPECT_EQ(Stats::sum(std::vector<float>{-kInf, 5.0f}), -kInf);
  EXPECT_TRUE(std::isnan(Stats::sum(std::vector<float>{kInf, -kInf})));
}

// The non-finite inputs are held apart from the finite total, so subtracting them restores it.
// Removing NaN leaves inf, and removing inf and 1e8 leaves 1. Merging t with +1 and then with -1
// leaves u as it was.
TEST(ExactSum, RecoversOnceNonFiniteInputsLeave) {
  ExactSum s;
  s.add(1e8f);
  s.add(kNaN);
  s.add(kInf);
  s.add(1.0f);
  EXPECT_TRUE(std::isnan(s.value()));
  s.subtract(kNaN);
  EXPECT_EQ(s.value(), kInf);
  s.subtract(kInf);
  s.subtract(1e8f);
  EXPECT_EQ(s.value(), 1.0f);
  EXPECT_FALSE(s.has_non_finite());

  ExactSum t;
  t.add(1.0f);
  ExactSum u;
  u.add(1e8f);
  u.add(2.0f);
  u.merge(t, +1);
  EXPECT_EQ(u.value(), 100000003.0f);
  u.merge(t, -1);
  u.subtract(1e8f);
  EXPECT_EQ(u.value(), 2.0f);
}

// The wants fit linear interpolation at rank pct/100 × (n − 1) over the sorted values. For {10,
// 20} at 25 the rank is 0.25, giving 10 + 0.25 × 10 = 12.5; for {1, 2, 3, 4} at 50 the rank is
// 1.5, giving 2.5.
TEST(StatsPercentile, InterpolatesBetweenNeighbours) {
  struct Row {
    std::vector<float> xs;
    float pct;
    float want;
  };
  const Row rows[] = {
      {{3, 1, 2}, 50, 2},
      {{1, 2, 3, 4}, 50, 2.5f},
      {{5}, 50, 5},
      {{5}, 250, 5},  // a single element answers any percentage
      {{4, 1, 3, 2}, 100, 4},
      {{4, 1, 3, 2}, 0, 1},
      {{10, 20}, 25, 12.5f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.xs.size() << " values at " << r.pct);
    EXPECT_EQ(Stats::percentile(r.xs, r.pct), r.want);
  }
  EXPECT_TRUE(std::isnan(Stats::percentile(std::vector<float>{1, 3, kNaN}, 50)));
}

TEST(StatsPercentile, LeavesItsInputAndSortsNaNLast) {
  std::vector<float> xs = {3, kNaN, 1, 2};
  EXPECT_EQ(Stats::percentile(xs, 0), 1.0f);
  EXPECT_EQ(xs[0], 3.0f);
  local_sort(xs);
  EXPECT_EQ(xs[0], 1.0f);
  EXPECT_EQ(xs[2], 3.0f);
  EXPECT_TRUE(std::isnan(xs[3]));
}

// percentile_of_sorted is called directly so that its own checks fire. A NaN pct fails the
// lower-bound check because every comparison with NaN is false.
TEST(StatsPercentile, PreconditionsAreInternalFailures) {
  struct Row {
    std::vector<float> xs;
    float pct;
    const char* message;
  };
  const Row rows[] = {
      {{}, 50, "assertion failed: !sorted_samples.is_empty()"},
      {{1, 2}, -1, "assertion failed: zero <= pct"},
      {{1, 2}, kNaN, "assertion failed: zero <= pct"},
      {{1, 2}, 101, "assertion failed: pct <= hundred"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    try {
      (void)percentile_of_sorted(r.xs, r.pct);
      ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& f) {
      EXPECT_STREQ(f.what(), r.message);
    }
  }
}

}  // namespace
}  // namespace veltrane::stats
