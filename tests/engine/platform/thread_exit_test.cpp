// This library's thread_local objects are destroyed when their thread
// ends, the last made first, however many a thread has (thread_exit.cpp
// keeps their records, glibc those beyond its table).
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace {

std::vector<int>* g_destroyed = nullptr;

struct Noted {
  int id;
  ~Noted() { g_destroyed->push_back(id); }
};

template <int I>
void use_one() {
  thread_local Noted noted{I};
  EXPECT_EQ(noted.id, I);
}

template <int... I>
void use_each(std::integer_sequence<int, I...>) {
  (use_one<I>(), ...);
}

TEST(ThreadExit, ThreadLocalObjectsAreDestroyedWhenTheirThreadEnds) {
  std::vector<int> destroyed;
  g_destroyed = &destroyed;
  std::thread([] { use_each(std::make_integer_sequence<int, 3>()); }).join();
  EXPECT_EQ(destroyed, (std::vector<int>{2, 1, 0}));

  destroyed.clear();
  std::thread([] { use_each(std::make_integer_sequence<int, 40>()); }).join();
  std::vector<int> want;
  for (int i = 39; i >= 0; --i) want.push_back(i);
  EXPECT_EQ(destroyed, want);
  g_destroyed = nullptr;
}

}  // namespace
