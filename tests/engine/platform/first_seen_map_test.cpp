#include "engine/platform/first_seen_map.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"
#include "tests/engine/failing_allocations.h"

namespace veltrane::platform {
namespace {

using test_support::fail_each_allocation;
using test_support::FailingAllocations;
using value::AttributeName;
using Map = FirstSeenMap<AttributeName, int, TypedTextHash, TypedTextEq>;

// Keys long enough to allocate, so that a copy of one can fail.
std::string key(int i) { return "a key long enough to be on the heap #" + std::to_string(i); }

// The map holds keys 0..n-1 with values 10*i, in that order, each found
// by its name and by its bare text, and no other.
void expect_holds(const Map& m, int n) {
  ASSERT_EQ(m.size(), size_t(n));
  int i = 0;
  for (const auto& [k, v] : m) {
    EXPECT_EQ(k.view(), key(i));
    EXPECT_EQ(v, 10 * i);
    ++i;
  }
  for (int j = 0; j < n + 2; ++j) {
    const auto it = m.find(std::string_view(key(j)));
    EXPECT_EQ(it != m.end(), j < n) << j;
    if (j < n) {
      EXPECT_EQ(it - m.begin(), j);
    }
    EXPECT_EQ(m.contains(AttributeName(key(j))), j < n) << j;
  }
}

// Small maps find their keys by a scan, larger ones by an index: every
// size on both sides, grown, taken back key by key, grown again, copied.
TEST(FirstSeenMap, FindsEveryKeyAtEverySize) {
  Map m;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(m.try_emplace(AttributeName(key(i)), 10 * i).second);
      EXPECT_FALSE(m.try_emplace(AttributeName(key(i / 2)), -1).second);  // present: kept
      expect_holds(m, i + 1);
      expect_holds(Map(m), i + 1);
    }
    for (int i = 20; i-- > 0;) {
      m.pop_back();
      expect_holds(m, i);
    }
  }
  m.reserve(30);  // room for an index while the keys are few
  for (int i = 0; i < 12; ++i) m[AttributeName(key(i))] = 10 * i;
  expect_holds(m, 12);
  m.clear();
  expect_holds(m, 0);
}

// An insertion that runs out of memory, at any size (the map outgrowing
// its scan among them), leaves the map as it was.
TEST(FirstSeenMap, AnInsertionOutOfMemoryLeavesTheMapAsItWas) {
  for (int n = 0; n <= 12; ++n) {
    SCOPED_TRACE(n);
    const int64_t runs = fail_each_allocation([&](int64_t k) {
      Map m;
      for (int i = 0; i < n; ++i) m.try_emplace(AttributeName(key(i)), 10 * i);
      const AttributeName added(key(n));
      FailingAllocations fail(k);
      try {
        m.try_emplace(added, 10 * n);
        fail.stop_failing();
        expect_holds(m, n + 1);
      } catch (const std::bad_alloc&) {
        fail.stop_failing();
        expect_holds(m, n);
        m.try_emplace(added, 10 * n);  // and it still takes the key
        expect_holds(m, n + 1);
      }
      return fail.failed();
    });
    EXPECT_GE(runs, 1);
  }
}

}  // namespace
}  // namespace veltrane::platform
