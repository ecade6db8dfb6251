#include "engine/platform/interrupt.h"

#include <gtest/gtest.h>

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

  // Polls ask the check once every kPollsPerCheck.
  for (uint32_t i = 1; i < 2 * Interrupt::kPollsPerCheck; ++i) EXPECT_FALSE(interrupt.poll());
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(interrupt.check());
  EXPECT_EQ(asked, 2);

  // Another thread reads the flag and never asks.
  std::thread other([&] {
    for (uint32_t i = 0; i < 4 * Interrupt::kPollsPerCheck; ++i) EXPECT_FALSE(interrupt.poll());
  });
  other.join();
  EXPECT_EQ(asked, 2);

  stop = true;
  EXPECT_TRUE(interrupt.check());
  EXPECT_TRUE(interrupt.raised());
  // Raised: every thread stops, and the check is not asked again.
  EXPECT_TRUE(interrupt.poll());
  EXPECT_TRUE(interrupt.check());
  std::thread([&] { EXPECT_TRUE(interrupt.poll()); }).join();
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace veltrane::platform
