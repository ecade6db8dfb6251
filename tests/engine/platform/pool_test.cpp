#include "engine/platform/pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Runs from several threads at once share the helpers: each covers its own
// items once, and a piece's exception reaches its own caller alone.
TEST(PoolRun, RunsFromSeveralThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (size_t round = 0; round < 200; ++round) {
        const size_t n = 1 + (round * 37 + size_t(c)) % 3000;
        const bool throws = round % 7 == size_t(c);
        std::vector<std::atomic<int>> ran(n);
        try {
          run(n, 1 + round % 5, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
              ran[i].fetch_add(1);
              if (throws && i == n / 2) internal_failure("piece");
            }
          });
          if (throws) ++wrong;
          for (std::atomic<int>& r : ran) {
            if (r.load() != 1) ++wrong;
          }
        } catch (const InternalFailure&) {
          if (!throws) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
size_t process_threads() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator()));
}

size_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return size_t(std::strtoull(line.c_str() + 7, nullptr, 10)) << 10;
  }
  return 0;
}

// Every item of a run, once; `only_caller`: all on the calling thread.
bool covers_once(size_t n, bool only_caller) {
  std::vector<std::atomic<int>> ran(n);
  std::atomic<bool> elsewhere{false};
  const std::thread::id caller = std::this_thread::get_id();
  run(n, 1, [&](size_t begin, size_t end) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
    for (size_t i = begin; i < end; ++i) ran[i].fetch_add(1);
  });
  for (std::atomic<int>& r : ran) {
    if (r.load() != 1) return false;
  }
  return !(only_caller && elsewhere.load());
}
#endif

// A helper that cannot start (here, no address space is left for its
// stack) is done without, down to the calling thread alone, and a later run
// starts it. A process of its own, with a pool it has not started yet.
TEST(PoolThreads, ARunGoesOnWithTheThreadsThatCouldStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory leaves no room for an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VELTRANE_NUM_THREADS", "8", 1);
        rlimit unlimited;
        getrlimit(RLIMIT_AS, &unlimited);
        rlimit tight = unlimited;
        tight.rlim_cur = address_space() + (size_t(8) << 20);
        setrlimit(RLIMIT_AS, &tight);
        if (thread_count() != 8 || !covers_once(10'000, true)) std::_Exit(1);
        if (process_threads() != 1) std::_Exit(2);
        setrlimit(RLIMIT_AS, &unlimited);
        if (!covers_once(10'000, false)) std::_Exit(3);
        if (process_threads() != 8) std::_Exit(4);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace veltrane::platform::pool
