/*
 * Tests EventStoreImpl over two backends: a memory store and a placeholder one. Events inserted
 * through the wrapper, or through an interface handle made from it, land in one shared store, so
 * the wrapper, its memory() view and the handle give the same pointers and counts. The listing
 * tests check insertion order against time order, where equal times keep insertion order. Every
 * operation on the placeholder throws InternalFailure.
 */
#include "engine/event_store/event_store.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ast/core.h"
#include "tests/engine/event_helpers.h"

namespace veltrane::event_store {
namespace {

using event::EventType;
using platform::DateTime;

using test_support::ev;

// Joins the listed event ids with commas, or gives the error text. For example, ten then eight
// gives "ten,eight", and an empty listing gives "". It dereferences each event_id, so every listed
// event needs an id.
std::string ids(const Result<std::vector<const Event*>>& r) {
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  for (const Event* e : *r) out += (out.empty() ? "" : ",") + std::string(*e->event_id());
  return out;
}

// Seconds since the epoch with zero nanoseconds: hour(9) is 32400 s.
DateTime hour(int h) { return DateTime(h * 3600, 0); }

TEST(EventStoreImpl, SortedListingAndCounts) {
  EventStoreImpl store{MemoryEventStore()};
  EXPECT_EQ(ids(store.all_events_sorted()), "");
  ASSERT_TRUE(store.insert(ev("ten", hour(10))).has_value());
  ASSERT_TRUE(store.insert(ev("eight", hour(8))).has_value());
  ASSERT_TRUE(store.insert(ev("nine", hour(9))).has_value());
  EXPECT_EQ(ids(store.all_events()), "ten,eight,nine");
  EXPECT_EQ(ids(store.all_events_sorted()), "eight,nine,ten");
  EXPECT_EQ(store.n_entities(), 3u);
  EXPECT_EQ(store.get_n_events(), 3u);

  // Equal times keep insertion order.
  ASSERT_TRUE(store.insert(ev("nine2", hour(9))).has_value());
  EXPECT_EQ(ids(store.all_events_sorted()), "eight,nine,nine2,ten");
}

TEST(EventStoreImpl, CopiesAndInterfaceHandlesShareTheStore) {
  EventStoreImpl store{MemoryEventStore()};
  std::unique_ptr<EventStore> handle = make_event_store_handle(store);
  ASSERT_TRUE(handle->insert(ev("a", hour(1))).has_value());
  ASSERT_NE(store.memory(), nullptr);
  EXPECT_NE(store.memory()->get_event_by_id("a"), nullptr);
  // Both return the same pointer because the handle and the wrapper read one store.
  EXPECT_EQ(store.get_event_by_id("a"), handle->get_event_by_id("a"));
  store.flush();
  // Flushing through the wrapper empties what the handle sees.
  EXPECT_EQ(handle->get_n_events(), 0u);

  // The schema can be recorded first; the event still goes in.
  Event e = ev("b", hour(2));
  ASSERT_TRUE(handle->update_schema(e).has_value());
  EXPECT_TRUE(handle->insert(std::move(e)).has_value());
}

// Every operation of the placeholder is an internal failure; one operation
// for each of its two messages stands for all.
TEST(EventStoreImpl, PlaceholderOperationsAreInternalFailures) {
  EventStoreImpl pg{PostgresEventStore()};
  EXPECT_EQ(pg.memory(), nullptr);
  // Default-built, so neither edge is set.
  const NaiveDateTimeInterval window;
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"insert", [&] { (void)pg.insert(Event()); }, "not implemented"},
      {"query_interval", [&] { pg.query_interval(window); }, "not yet implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matches both the exception type and the exact message text.
    EXPECT_THAT(c.call, ::testing::ThrowsMessage<InternalFailure>(::testing::StrEq(c.message)));
  }
}

}  // namespace
}  // namespace veltrane::event_store
