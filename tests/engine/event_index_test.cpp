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

struct ConfigRow {
  const char* text;
  const char* want;  // the read record in short form, or the error in full
};

TEST(QueryConfigRead, FormsAndRefusals) {
  const ConfigRow rows[] = {
      {"{}", "--"},
      {" [] ", "--"},
      {"[true]", "P-"},
      {"[false, true]", "-I"},
      {R"({"note": [1, {}], "include_events_on_obs_date": true, "parallel": true})", "PI"},
      {"[true, true, true]", "trailing characters at line 1 column 14"},
      {R"({"parallel": null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"parallel": true, "parallel": false})", "duplicate field `parallel` at line 1 column 29"},
      {"5", "invalid type: integer `5`, expected struct QueryConfig at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const ConfigRow& row : rows) {
    SCOPED_TRACE(row.text);
    Result<QueryConfig> r = QueryConfig::deserialize(row.text);
    std::string got = r ? std::string(r->parallel ? "P" : "-") + (r->include_events_on_obs_date ? "I" : "-")
                        : r.error().to_string();
    EXPECT_EQ(got, row.want);
  }
}

TEST(EventScopeConfigRead, FormsAndRefusals) {
  const ConfigRow rows[] = {
      {R"({"RelatedEntitiesEvents": ["user", "shop", "user"]})", "Related[user,shop,user]"},
      {R"({"RelatedEntitiesEvents": []})", "Related[]"},
      {R"("AllEvents")", "AllEvents"},
      {R"({"AllEvents": null})", "AllEvents"},
      {R"({"RelatedEntitiesEvents": "user"})", "invalid type: string \"user\", expected a sequence at line 1 column 32"},
      {R"("RelatedEntitiesEvents")", "invalid type: unit variant, expected newtype variant at line 1 column 23"},
      {R"({"allEvents": null})",
       "unknown variant `allEvents`, expected `RelatedEntitiesEvents` or `AllEvents` at line 1 column 12"},
  };
  for (const ConfigRow& row : rows) {
    SCOPED_TRACE(row.text);
    Result<EventScopeConfig> r = EventScopeConfig::deserialize(row.text);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else if (const auto* related = std::get_if<EventScopeConfig::RelatedEntitiesEvents>(&r->scope)) {
      got = "Related[";
      for (size_t i = 0; i < related->entity_types.size(); ++i) got += (i ? "," : "") + related->entity_types[i].str();
      got += "]";
    } else {
      got = "AllEvents";
    }
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
}  // namespace veltrane::event_index
