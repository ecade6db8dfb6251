#include "engine/event_store/event_store.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ast/core.h"

namespace veltrane::event_store {
namespace {

using event::EventType;
using platform::DateTime;

Event ev(std::string id, DateTime t) {
  Event e;
  e.event_type = EventType("T");
  e.event_time = t;
  e.event_id = std::move(id);
  return e;
}

std::string ids(const Result<std::vector<const Event*>>& r) {
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  for (const Event* e : *r) out += (out.empty() ? "" : ",") + *e->event_id;
  return out;
}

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
  EXPECT_EQ(store.get_event_by_id("a"), handle->get_event_by_id("a"));
  store.flush();
  EXPECT_EQ(handle->get_n_events(), 0u);

  // The schema can be recorded first; the event still goes in.
  Event e = ev("b", hour(2));
  ASSERT_TRUE(handle->update_schema(e).has_value());
  EXPECT_TRUE(handle->insert(std::move(e)).has_value());
}

TEST(EventStoreImpl, PlaceholderFailsEveryOperation) {
  EventStoreImpl pg{PostgresEventStore()};
  EXPECT_EQ(pg.memory(), nullptr);
  const Entities key;
  const QueryConfig config;
  const NaiveDateTimeInterval window;
  const ast::core::Expr condition = ast::core::Expr::make_lit_bool(true);
  TimeGroups buffer;
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"insert", [&] { (void)pg.insert(Event()); }, "not implemented"},
      {"insert_batch", [&] { (void)pg.insert_batch({}); }, "not implemented"},
      {"get_entities", [&] { pg.get_entities(std::nullopt); }, "not implemented"},
      {"update_schema", [&] { (void)pg.update_schema(Event()); }, "not implemented"},
      {"query_entity_event_type", [&] { pg.query_entity_event_type(key, "T", window, config, std::nullopt); }, "not implemented"},
      {"query_entity_interval", [&] { pg.query_entity_interval(key, window, config, std::nullopt); }, "not implemented"},
      {"query_entity", [&] { pg.query_entity(key, config, std::nullopt); }, "not implemented"},
      {"query_event_type", [&] { pg.query_event_type("T", window); }, "not yet implemented"},
      {"query_interval", [&] { pg.query_interval(window); }, "not yet implemented"},
      {"filter_events", [&] { (void)pg.filter_events(condition, config, {}); }, "not yet implemented"},
      {"get_event_by_id", [&] { pg.get_event_by_id("a"); }, "not yet implemented"},
      {"all_events", [&] { (void)pg.all_events(); }, "not yet implemented"},
      {"all_events_sorted", [&] { (void)pg.all_events_sorted(); }, "not yet implemented"},
      {"get_attribute_value_type", [&] { pg.get_attribute_value_type(value::AttributeName("a")); }, "not implemented"},
      {"n_entities", [&] { pg.n_entities(); }, "not implemented"},
      {"flush", [&] { pg.flush(); }, "not implemented"},
      {"flush_experiments", [&] { pg.flush_experiments(); }, "not implemented"},
      {"flush_experiment", [&] { pg.flush_experiment("x"); }, "not implemented"},
      {"get_schema", [&] { pg.get_schema(); }, "not implemented"},
      {"get_n_events", [&] { pg.get_n_events(); }, "not yet implemented"},
      {"query_entity_event_type into", [&] { pg.query_entity_event_type(key, "T", window, config, std::nullopt, buffer); }, "not implemented"},
      {"query_entity_interval into", [&] { pg.query_entity_interval(key, window, config, std::nullopt, buffer); }, "not implemented"},
      {"query_entity into", [&] { pg.query_entity(key, config, std::nullopt, buffer); }, "not implemented"},
      {"query_event_type into", [&] { pg.query_event_type("T", window, buffer); }, "not yet implemented"},
      {"query_interval into", [&] { pg.query_interval(window, buffer); }, "not yet implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no internal failure";
    } catch (const InternalFailure& f) {
      EXPECT_STREQ(f.what(), c.message.c_str());
    }
  }
}

}  // namespace
}  // namespace veltrane::event_store
