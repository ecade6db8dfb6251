#include "engine/event_index.h"

#include <string>

#include <gtest/gtest.h>

namespace veltrane::event_index {
namespace {

using event::Event;
using event::EventType;
using platform::DateTime;

Event ev(std::string id, DateTime t) {
  Event e;
  e.event_type = EventType("T");
  e.event_time = t;
  e.event_id = std::move(id);
  return e;
}

TEST(EventContext, NewEventForwardsToTheStoreAndItsRefusal) {
  EventContext ctx;
  EXPECT_EQ(ctx.store().get_n_events(), 0u);
  ASSERT_TRUE(ctx.new_event(ev("a", DateTime(0, 0))).has_value());
  Result<void> again = ctx.new_event(ev("a", DateTime(60, 0)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "An event with this ID already exists.");
  EXPECT_EQ(ctx.store().get_n_events(), 1u);
  ASSERT_NE(ctx.store().get_event_by_id("a"), nullptr);

  // Each context has a store of its own.
  EventContext other = EventContext::new_memory();
  EXPECT_EQ(other.store().get_n_events(), 0u);
}

}  // namespace
}  // namespace veltrane::event_index
