#include "engine/platform/slot_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrane::platform {
namespace {

std::vector<std::string> listing(const SlotMap<std::string>& m) {
  std::vector<std::string> out;
  m.for_each([&](SlotKey, const std::string& v) { out.push_back(v); });
  return out;
}

TEST(SlotMap, StaleKeyFindsNothingAfterTheSlotIsReused) {
  SlotMap<std::string> m;
  SlotKey a = *m.insert("a");
  ASSERT_TRUE(m.remove(a));
  SlotKey b = *m.insert("b");
  EXPECT_EQ(b.index, a.index);  // the freed slot is taken again
  EXPECT_NE(b.version, a.version);
  EXPECT_EQ(m.get(a), nullptr);
  EXPECT_FALSE(m.remove(a));
  ASSERT_NE(m.get(b), nullptr);
  EXPECT_EQ(*m.get(b), "b");
  EXPECT_EQ(m.get(SlotKey{7, 1}), nullptr);  // past the end
  EXPECT_EQ(m.size(), 1u);
}

TEST(SlotMap, ReusesMostRecentlyFreedSlotFirst) {
  SlotMap<std::string> m;
  SlotKey a = *m.insert("a");
  *m.insert("b");
  SlotKey c = *m.insert("c");
  m.remove(a);
  m.remove(c);
  EXPECT_EQ(m.insert("d")->index, c.index);
  EXPECT_EQ(m.insert("e")->index, a.index);
  EXPECT_EQ(m.insert("f")->index, 3u);
  EXPECT_EQ(listing(m), (std::vector<std::string>{"e", "b", "d", "f"}));
}

TEST(SlotMap, ClearFreesAscendingSoTheHighestSlotComesBackFirst) {
  SlotMap<std::string> m;
  for (const char* v : {"a", "b", "c"}) *m.insert(v);
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(listing(m).empty());
  for (const char* v : {"d", "e", "f", "g"}) *m.insert(v);
  // d, e, f took slots 2, 1, 0; g a new slot.
  EXPECT_EQ(listing(m), (std::vector<std::string>{"f", "e", "d", "g"}));
}

// Handed-out pointers outlive any number of later insertions (the table
// grows by chunks that never move) and removals of other values.
TEST(SlotMap, InsertionAndOtherRemovalsInvalidateNothing) {
  SlotMap<std::string> m;
  const SlotKey first = *m.insert("first");
  const std::string* p = m.get(first);
  std::vector<SlotKey> keys;
  for (int i = 0; i < 20'000; ++i) keys.push_back(*m.insert(std::to_string(i)));
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(m.remove(keys[i]));
  for (int i = 0; i < 5'000; ++i) *m.insert("again");
  EXPECT_EQ(m.get(first), p);
  EXPECT_EQ(*p, "first");
  EXPECT_EQ(*m.get(keys[1]), "1");
  EXPECT_EQ(*m.get(keys.back()), "19999");
  EXPECT_EQ(m.size(), 1u + 10'000 + 5'000);
}

}  // namespace
}  // namespace veltrane::platform
