#include "engine/platform/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::platform::pool {
namespace {

// A streamed run's record: which thread ran each item under which hook, and
// the items handed over.
struct Record {
  explicit Record(size_t n) : ran(n), hook_thread(n) {}
  std::vector<std::atomic<int>> ran;
  std::vector<std::thread::id> hook_thread;  // of the hook the item ran under
  std::vector<size_t> taken;
};

// The hook records its thread; an item checks that it runs there.
std::optional<ItemFailure> record_stream(Record& r, size_t chunk, absl::FunctionRef<Result<void>(size_t)> item,
                                         absl::FunctionRef<bool(size_t)> take) {
  auto on_thread = [&](absl::FunctionRef<void(RunItem)> body) {
    const std::thread::id mine = std::this_thread::get_id();
    body([&](size_t i) -> Result<void> {
      r.ran[i].fetch_add(1);
      r.hook_thread[i] = mine;
      if (std::this_thread::get_id() != mine) internal_failure("an item ran off its hook's thread");
      return item(i);
    });
  };
  return stream(r.ran.size(), chunk, nullptr, on_thread, [&](size_t i) {
    r.taken.push_back(i);
    return take(i);
  });
}

TEST(PoolStream, RunsEveryItemOnceAndHandsThemOverInOrder) {
  for (auto [n, chunk] : {std::pair<size_t, size_t>{0, 1}, {1, 1}, {7, 3}, {1000, 1}, {1000, 64}}) {
    SCOPED_TRACE(std::to_string(n) + " items, " + std::to_string(chunk) + " a unit");
    Record r(n);
    std::optional<ItemFailure> failure = record_stream(
        r, chunk, [](size_t) -> Result<void> { return {}; }, [](size_t) { return true; });
    EXPECT_FALSE(failure.has_value());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.ran[i].load(), 1) << i;
    ASSERT_EQ(r.taken.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.taken[i], i);
  }
}

// Units are taken in order, so every item before a failure ran: the
// leftmost failure is returned after exactly the items before it, however
// the threads ran. A `take` that declines ends the hand-over there.
TEST(PoolStream, LeftmostFailureAfterExactlyTheItemsBeforeIt) {
  for (size_t chunk : {1, 5}) {
    SCOPED_TRACE(chunk);
    Record r(2000);
    std::optional<ItemFailure> failure = record_stream(
        r, chunk,
        [](size_t i) -> Result<void> {
          if (i == 700 || i == 1500) return fail("item " + std::to_string(i));
          return {};
        },
        [](size_t) { return true; });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->item, 700u);
    EXPECT_EQ(failure->error.to_string(), "item 700");
    ASSERT_EQ(r.taken.size(), 700u);
    for (size_t i = 0; i < 700; ++i) ASSERT_EQ(r.ran[i].load(), 1) << i;

    Record declined(2000);
    EXPECT_FALSE(record_stream(
                     declined, chunk, [](size_t) -> Result<void> { return {}; }, [](size_t i) { return i != 42; })
                     .has_value());
    EXPECT_EQ(declined.taken.size(), 43u);
  }
}

TEST(PoolStream, AnItemsExceptionReachesTheCaller) {
  Record r(500);
  EXPECT_THROW(record_stream(
                   r, 1,
                   [](size_t i) -> Result<void> {
                     if (i == 300) internal_failure("boom");
                     return {};
                   },
                   [](size_t) { return true; }),
               InternalFailure);
}

}  // namespace
}  // namespace veltrane::platform::pool
