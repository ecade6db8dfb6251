#include "engine/platform/interner.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/typed_text.h"
#include "tests/engine/failing_allocations.h"

namespace veltrane::platform {
namespace {

// A name type of this test's own, so that its table starts empty.
struct TestNameTag {
  static constexpr std::string_view name = "TestName";
};
using TestName = TypedText<TestNameTag>;

TEST(Interner, OneIdPerTextStableAddressesAndTheEmptyNameFirst) {
  Interner<TestName>& table = Interner<TestName>::instance();
  EXPECT_EQ(table.get(0).view(), "");
  EXPECT_EQ(table.find(""), 0u);
  EXPECT_EQ(table.find("never"), std::nullopt);  // find interns nothing
  EXPECT_EQ(table.find("never"), std::nullopt);

  const uint32_t a = table.intern("a");
  const TestName* a_name = &table.get(a);
  EXPECT_EQ(table.intern("a"), a);
  EXPECT_EQ(table.find("a"), a);
  // Enough names to fill several chunks: earlier names keep id and address.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5'000; ++i) ids.push_back(table.intern("n" + std::to_string(i)));
  for (int i = 0; i < 5'000; ++i) {
    ASSERT_EQ(ids[i], ids[0] + uint32_t(i));  // dense, in order of first interning
    ASSERT_EQ(table.get(ids[i]).view(), "n" + std::to_string(i));
  }
  EXPECT_EQ(&table.get(a), a_name);
  EXPECT_EQ(a_name->view(), "a");
}

// Threads interning the same texts at once agree on every id (run under
// the thread sanitizer too).
TEST(Interner, ConcurrentThreadsAgree) {
  Interner<TestName>& table = Interner<TestName>::instance();
  constexpr int kThreads = 4, kNames = 2'000;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        const int n = (i * (t + 1)) % kNames;
        const uint32_t id = table.intern("c" + std::to_string(n));
        if (table.get(id).view() != "c" + std::to_string(n)) std::abort();
        seen[t].push_back(id);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kNames; ++i) {
    EXPECT_EQ(table.find("c" + std::to_string(i)), seen[0][i]);
  }
}


struct BatchNameTag {
  static constexpr std::string_view name = "BatchName";
};
using BatchName = TypedText<BatchNameTag>;

// A batch's names read on several threads, each caching them, go back to
// the table when it is refused: their ids are free for the next names, and
// no thread's cache still answers with them. Kept, or met by a thread
// outside the batch, they stay.
TEST(NameBatch, RefusedGivesItsNamesBackUnlessAnotherThreadMetThem) {
  Interner<BatchName>& table = Interner<BatchName>::instance();
  enum class Outside { kNone, kFinds, kInterns, kKept };
  for (const Outside outside : {Outside::kNone, Outside::kFinds, Outside::kInterns, Outside::kKept}) {
    SCOPED_TRACE(int(outside));
    const std::string prefix = "b" + std::to_string(int(outside)) + "-";
    const uint32_t before = table.intern(prefix + "before");
    {
      NameBatch batch;
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
          NameBatch::Reader reader(&batch);
          // Names shared by the threads and names of each one's own, each
          // met twice: once interned, once from the reader's cache.
          for (int i = 0; i < 3'000; ++i) {
            const std::string name = prefix + (i % 2 == 0 ? "shared" : "t" + std::to_string(t)) + std::to_string(i);
            const uint32_t id = table.intern(name);
            if (table.intern(name) != id || table.find(name) != id || table.get(id).view() != name) std::abort();
          }
        });
      }
      for (std::thread& th : threads) th.join();
      std::thread([&] {
        if (outside == Outside::kFinds) {
          EXPECT_TRUE(table.find(prefix + "t2" + "2999"));
        } else if (outside == Outside::kInterns) {
          table.intern(prefix + "outside");
        }
      }).join();
      if (outside != Outside::kKept) batch.refuse();
    }
    // This thread read for no batch: its cache holds none of the names.
    const std::optional<uint32_t> shared = table.find(prefix + "shared0");
    if (outside == Outside::kNone) {
      EXPECT_EQ(shared, std::nullopt);
      EXPECT_EQ(table.find(prefix + "t1" + "1"), std::nullopt);
      EXPECT_EQ(table.intern(prefix + "after"), before + 1);  // the ids given back go to the next name
      EXPECT_EQ(table.get(before + 1).view(), prefix + "after");
    } else {
      ASSERT_TRUE(shared);
      EXPECT_EQ(table.get(*shared).view(), prefix + "shared0");
      const uint32_t added = 1'500 + 3 * 1'500 + (outside == Outside::kInterns ? 1 : 0);
      EXPECT_EQ(table.intern(prefix + "after"), before + 1 + added);
    }
    EXPECT_EQ(table.get(before).view(), prefix + "before");
  }
  // A batch refused on a table its readers only looked names up in takes
  // nothing back.
  const uint32_t known = table.intern("known");
  {
    NameBatch batch;
    NameBatch::Reader reader(&batch);
    EXPECT_EQ(table.intern("known"), known);
    batch.refuse();
  }
  EXPECT_EQ(table.find("known"), known);
}

struct OutOfMemoryNameTag {
  static constexpr std::string_view name = "OutOfMemoryName";
};
using OutOfMemoryName = TypedText<OutOfMemoryNameTag>;

// Memory running out while a name is interned (its copy, a new chunk, the
// growth of the table's map or of the thread's cache) leaves the table
// whole: the name interns afterwards with the next id, none skipped and
// none handed out twice, and every earlier name keeps its id.
TEST(Interner, RunningOutOfMemoryHandsOutEachIdOnce) {
  Interner<OutOfMemoryName>& table = Interner<OutOfMemoryName>::instance();
  std::vector<std::string> names;
  int64_t failed_runs = 0;
  // Enough names to grow the map and the cache several times over.
  while (names.size() < 300) {
    failed_runs += test_support::fail_each_allocation([&](int64_t k) {
      // Long enough that the copy allocates.
      names.push_back("name-" + std::to_string(names.size()) + std::string(20, '.'));
      const std::string& name = names.back();
      test_support::FailingAllocations fail(k);
      try {
        (void)table.intern(name);
      } catch (const std::bad_alloc&) {
      }
      fail.stop_failing();
      const uint32_t id = table.intern(name);
      EXPECT_EQ(id, names.size()) << name;  // id 0 is the empty name
      EXPECT_EQ(table.get(id).view(), name);
      EXPECT_EQ(table.find(name), id);
      return fail.failed();
    });
  }
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(table.find(names[i]), i + 1) << names[i];
  EXPECT_GT(failed_runs, 100);
}

}  // namespace
}  // namespace veltrane::platform
