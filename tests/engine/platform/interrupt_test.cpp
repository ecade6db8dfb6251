#include "engine/platform/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace veltrane::platform {
namespace {

TEST(Interrupt, OnlyTheMakingThreadAsksTheCheckAndOnlyUntilItFires) {
  int asked = 0;
  bool stop = false;
  auto check = [&] {
    ++asked;
    return stop;
  };
  Interrupt interrupt(check);

  // Polls in quick succession do not ask; a poll once the interval has
  // passed does, however few polls came before it.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(interrupt.poll());
  EXPECT_LT(asked, 10);  // at most one per interval the loop took
  std::this_thread::sleep_for(std::chrono::nanoseconds(3 * Interrupt::kCheckIntervalNs));
  const int before = asked;
  EXPECT_FALSE(interrupt.poll());
  EXPECT_EQ(asked, before + 1);
  EXPECT_FALSE(interrupt.check());
  EXPECT_EQ(asked, before + 2);

  // Another thread reads the flag and never asks.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(3 * Interrupt::kCheckIntervalNs));
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(interrupt.poll());
  });
  other.join();
  EXPECT_EQ(asked, before + 2);

  stop = true;
  EXPECT_TRUE(interrupt.check());
  EXPECT_TRUE(interrupt.raised());
  // Raised: every thread stops, and the check is not asked again.
  EXPECT_TRUE(interrupt.poll());
  EXPECT_TRUE(interrupt.check());
  std::thread([&] { EXPECT_TRUE(interrupt.poll()); }).join();
  EXPECT_EQ(asked, before + 3);
}

}  // namespace
}  // namespace veltrane::platform
