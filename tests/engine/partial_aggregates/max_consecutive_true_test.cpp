#include "engine/partial_aggregates/max_consecutive_true.h"

#include <gtest/gtest.h>

namespace veltrane::partial_aggregates {
namespace {

using platform::DateTime;

DateTime at(int day) { return DateTime::from_parts(2023, 1, day, 0, 0, 0).value(); }

MaxConsecutiveTrue build(std::initializer_list<std::pair<bool, int>> rows) {
  MaxConsecutiveTrue s;
  for (auto [v, d] : rows) s.update(v, at(d));
  return s;
}

TEST(MaxConsecutiveTrue, RunsAndTheirRemovalFromEitherEnd) {
  MaxConsecutiveTrue s = build({{true, 1}, {true, 2}, {true, 3}, {false, 4}, {true, 5}, {true, 6}});
  EXPECT_EQ(s.evaluate(), 3u);
  ASSERT_EQ(s.segments().size(), 3u);
  EXPECT_EQ(s.segments()[0], (StateSegment{3, at(1), at(3), true}));

  // Two rows leave from the front: the first run keeps one row.
  MaxConsecutiveTrue front = s;
  front.subtract_inplace(build({{true, 1}, {true, 2}}));
  EXPECT_EQ(front.evaluate(), 2u);
  EXPECT_EQ(front.segments()[0].count, 1u);

  // The whole first run and the false row leave.
  MaxConsecutiveTrue whole = s;
  whole.subtract_inplace(build({{true, 1}, {true, 2}, {true, 3}, {false, 4}}));
  EXPECT_EQ(whole.evaluate(), 2u);
  EXPECT_EQ(whole.segments().size(), 1u);

  // One row leaves from the back.
  MaxConsecutiveTrue back = s;
  back.subtract_inplace(build({{true, 6}}));
  EXPECT_EQ(back.evaluate(), 3u);
  EXPECT_EQ(back.segments().back().count, 1u);

  // Neither end matches: nothing changes.
  MaxConsecutiveTrue middle = s;
  middle.subtract_inplace(build({{false, 4}}));
  EXPECT_EQ(middle.segments(), s.segments());

  MaxConsecutiveTrue empty;
  empty.subtract_inplace(s);
  EXPECT_EQ(empty.evaluate(), 0u);
}

}  // namespace
}  // namespace veltrane::partial_aggregates
