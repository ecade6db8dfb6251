#include "engine/event_store/row_event_store/memory_event_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ast/core.h"
#include "engine/event_store/event_store.h"
#include "engine/platform/debug.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/pool.h"
#include "tests/engine/failing_allocations.h"

namespace veltrane::event_store::row_event_store::memory_event_store {
namespace {

using event::EntityID;
using event::EntityType;
using event::EventType;
using platform::DateTime;
using value::AttributeName;
using value::Value;
using value::ValueType;

constexpr int64_t kDay = 19362;  // 2023-01-05

DateTime at(int h, int m = 0, int s = 0, uint32_t nanos = 0) {
  return DateTime(kDay * 86400 + h * 3600 + m * 60 + s, nanos);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Entities key(const Pairs& pairs) {
  Entities out;
  for (const auto& [t, id] : pairs) out.emplace(EntityType(t), EntityID(id));
  return out;
}

// An event with id `id` ("" for none).
Event ev(std::string id, std::string type, DateTime t, const Pairs& entities = {},
         std::optional<std::string> experiment = std::nullopt, event::Attributes attrs = {}) {
  Event::Builder b;
  b.event_type(type).event_time(t).experiment_id(experiment);
  for (const auto& [type, id] : entities) b.entity(type, id);
  if (!id.empty()) b.event_id(id);
  if (!attrs.empty()) b.attributes(attrs);
  return b.build();
}

event::Attributes attrs(std::vector<std::pair<std::string, Value>> kvs) {
  event::Attributes out;
  for (auto& [k, v] : kvs) out.emplace(AttributeName(k), std::move(v));
  return out;
}

std::string id_of(const Event* e) { return std::string(e->event_id().value_or("?")); }

// "absent"; "" for present-empty; else groups "a,b | c".
std::string render(const TimeGroupedEvents& r) {
  if (!r) return "absent";
  std::string out;
  for (TimeGroup g : *r) {
    if (!out.empty()) out += " | ";
    for (size_t i = 0; i < g.events.size(); ++i) out += (i ? "," : "") + id_of(g.events[i]);
  }
  return out;
}

std::string render(const std::vector<const Event*>& events) {
  std::string out;
  for (const Event* e : events) out += (out.empty() ? "" : ",") + id_of(e);
  return out;
}

std::string render(const std::vector<Entity>& entities) {
  std::string out;
  for (const Entity& e : entities) {
    out += (out.empty() ? "" : ",") + e.entity_type.str() + ":" + e.entity_id.str();
  }
  return out;
}

std::string render(const std::optional<ValueTypeSet>& kinds) {
  if (!kinds) return "absent";
  std::string out;
  for (ValueType t : *kinds) {
    if (!out.empty()) out += ",";
    value::debug_append(out, t);
  }
  return out;
}

// The schema as sorted "type.attr=Kind" lines, so tests do not depend on
// hash order.
std::string render(const Schema& schema) {
  std::vector<std::string> lines;
  for (const auto& [type, attrs] : schema) {
    if (attrs.empty()) lines.push_back(type + "{}");
    for (const auto& [name, t] : attrs) {
      std::string line = type + "." + name.str() + "=";
      value::debug_append(line, t);
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " ") + l;
  return out;
}

// Everything a refused insertion must leave unchanged.
std::string snapshot(const MemoryEventStore& s) {
  return render(s.all_events_memory_store()) + " / " + render(s.get_schema()) + " / " +
         render(s.get_entities(std::nullopt)) + " / " + std::to_string(s.get_n_events());
}

void insert_all(MemoryEventStore& s, std::vector<Event> events) {
  for (Event& e : events) {
    SCOPED_TRACE(id_of(&e));
    ASSERT_TRUE(s.insert(std::move(e)).has_value());
  }
}

const QueryConfig kSwitchOff{};
const QueryConfig kSwitchOn{false, true};
const NaiveDateTimeInterval kNineToEleven{at(9), at(11)};

struct QueryCase {
  std::string name;
  std::function<std::string(const MemoryEventStore&)> run;
  std::string want;
};

void run_cases(const MemoryEventStore& s, const std::vector<QueryCase>& cases) {
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(s), c.want);
  }
}

TEST(MemoryEventStore, EachKindOfEventLandsInItsIndexes) {
  MemoryEventStore s;
  insert_all(s, {
                    ev("plain", "T1", at(10)),
                    ev("multi", "T1", at(10), {{"user", "u1"}, {"item", "i1"}}),
                    ev("exp", "T1", at(10), {{"user", "u2"}}, "X"),
                    ev("exp_bare", "T1", at(10), {}, "X"),
                });
  const auto w = std::optional(kNineToEleven);
  run_cases(s, {
      {"interval u1", [&](auto& s) { return render(s.query_entity_interval(key({{"user", "u1"}}), w, kSwitchOff, std::nullopt)); }, "plain,multi"},
      {"interval i1", [&](auto& s) { return render(s.query_entity_interval(key({{"item", "i1"}}), w, kSwitchOff, std::nullopt)); }, "plain,multi"},
      {"interval empty key", [&](auto& s) { return render(s.query_entity_interval(key({}), w, kSwitchOff, std::nullopt)); }, "plain"},
      {"interval u2", [&](auto& s) { return render(s.query_entity_interval(key({{"user", "u2"}}), w, kSwitchOff, std::nullopt)); }, "plain"},
      {"interval u2 X", [&](auto& s) { return render(s.query_entity_interval(key({{"user", "u2"}}), w, kSwitchOff, "X")); }, "plain,exp"},
      {"interval u2 unknown experiment", [&](auto& s) { return render(s.query_entity_interval(key({{"user", "u2"}}), w, kSwitchOff, "Y")); }, "plain"},
      {"event type u2 X", [&](auto& s) { return render(s.query_entity_event_type(key({{"user", "u2"}}), "T1", w, kSwitchOff, "X")); }, "plain,exp"},
      {"entity u2 X", [&](auto& s) { return render(s.query_entity(key({{"user", "u2"}}), kSwitchOff, "X")); }, "plain,exp"},
      {"store-wide interval", [&](auto& s) { return render(s.query_interval(kNineToEleven)); }, "multi"},
      {"store-wide event type", [&](auto& s) { return render(s.query_event_type("T1", w)); }, "multi"},
      {"entities", [&](auto& s) { return render(s.get_entities(std::nullopt)); }, "item:i1,user:u1"},
      {"entities X", [&](auto& s) { return render(s.get_entities("X")); }, "item:i1,user:u1,user:u2"},
      {"all events", [&](auto& s) { return render(s.all_events_memory_store()); }, "plain,multi,exp,exp_bare"},
      {"by id", [&](auto& s) { return id_of(s.get_event_by_id("exp_bare")); }, "exp_bare"},
      {"unknown id", [&](auto& s) { return std::to_string(s.get_event_by_id("nope") == nullptr); }, "1"},
      {"counts", [&](auto& s) { return std::to_string(s.get_n_events()) + "=" + std::to_string(s.n_entities()); }, "4=4"},
  });
}

TEST(MemoryEventStore, RefusedInsertionChangesNothing) {
  struct Case {
    std::string name;
    std::vector<Event> before;
    Event refused;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"repeated id; the refused event's new attribute is not recorded",
                   {ev("a", "T", at(10), {{"user", "u1"}}, std::nullopt, attrs({{"price", Value::Num(1)}}))},
                   ev("a", "T", at(11), {{"user", "u2"}}, std::nullopt, attrs({{"extra", Value::Int(1)}})),
                   "An event with this ID already exists."});
  cases.push_back({"repeated id across experiment and base events",
                   {ev("a", "T", at(10), {}, "X")},
                   ev("a", "U", at(11), {{"user", "u2"}}),
                   "An event with this ID already exists."});
  cases.push_back({"a conflicting kind after events of one shape",
                   {ev("a", "T", at(10), {}, std::nullopt, attrs({{"price", Value::Num(1)}, {"n", Value::Num(1)}})),
                    ev("b", "T", at(11), {}, std::nullopt, attrs({{"price", Value::Num(2)}, {"n", Value::Num(1)}}))},
                   ev("c", "T", at(12), {}, std::nullopt, attrs({{"price", Value::Num(3)}, {"n", Value::Str("x")}})),
                   "New attribute value Str(\"x\") (Str) type doesn't match existing schema value type Num"});
  // The kinds are checked before the id.
  cases.push_back({"repeated id with a conflicting kind",
                   {ev("a", "T", at(10), {}, std::nullopt, attrs({{"price", Value::Num(1)}}))},
                   ev("a", "T", at(11), {}, std::nullopt, attrs({{"price", Value::Int(1)}})),
                   "New attribute value Int(1) (Int) type doesn't match existing schema value type Num"});
  cases.push_back({"number, then text",
                   {ev("a", "T", at(10), {}, std::nullopt, attrs({{"price", Value::Num(1)}}))},
                   ev("b", "T", at(11), {{"user", "u2"}}, std::nullopt,
                      attrs({{"price", Value::Str("x")}})),
                   "New attribute value Str(\"x\") (Str) type doesn't match existing schema value type Num"});
  cases.push_back({"null, then number",
                   {ev("a", "T", at(10), {}, std::nullopt, attrs({{"price", Value::None()}}))},
                   ev("b", "T", at(11), {}, "X", attrs({{"price", Value::Num(2)}})),
                   "New attribute value Num(2.0) (Num) type doesn't match existing schema value type None"});
  // Several conflicts: the least attribute name is named, whatever the
  // attributes' hash order.
  cases.push_back({"several conflicts",
                   {ev("a", "T", at(10), {}, std::nullopt,
                       attrs({{"q", Value::Num(1)}, {"c", Value::Num(1)}, {"k", Value::Num(1)}, {"x", Value::Num(1)}}))},
                   ev("b", "T", at(11), {}, std::nullopt,
                      attrs({{"x", Value::Int(4)}, {"q", Value::Int(2)}, {"k", Value::Int(3)}, {"new", Value::Int(0)}})),
                   "New attribute value Int(3) (Int) type doesn't match existing schema value type Num"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEventStore s;
    insert_all(s, std::move(c.before));
    const std::string before = snapshot(s);
    Result<void> r = s.insert(std::move(c.refused));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(snapshot(s), before);
    EXPECT_EQ(render(s.get_attribute_value_type(AttributeName("extra"))), "absent");
    // The store stays usable.
    EXPECT_TRUE(s.insert(ev("next", "T", at(12))).has_value());
  }
}

TEST(MemoryEventStore, SchemaAndAttributeKinds) {
  MemoryEventStore s;
  value::MapNum m;
  m.emplace(AttributeName("x"), 1.5f);
  insert_all(s, {
                    ev("a", "T1", at(10), {}, std::nullopt, attrs({{"price", Value::Num(1)}})),
                    ev("b", "T2", at(10), {}, std::nullopt, attrs({{"price", Value::Str("1")}})),
                    ev("c", "T3", at(10)),
                    ev("d", "T4", at(10), {}, "X", attrs({{"m", Value(Value::Repr(m))}})),
                });
  EXPECT_EQ(render(s.get_schema()), "T1.price=Num T2.price=Str T3{} T4.m.x=Num T4.m=MapNum");
  // The printed forms follow the first-seen order of types; the names one
  // event adds go in by ascending name.
  ASSERT_TRUE(s.insert(ev("t1b", "T1", at(11), {}, std::nullopt,
                          attrs({{"zeta", Value::Int(1)}, {"alpha", Value::Int(1)}, {"mid", Value::Int(1)}})))
                  .has_value());
  EXPECT_EQ(schema_to_json(s.get_schema()),
            "{\n  \"T1\": {\n    \"price\": \"Num\",\n    \"alpha\": \"Int\",\n    \"mid\": \"Int\",\n"
            "    \"zeta\": \"Int\"\n  },\n  \"T2\": {\n    \"price\": \"Str\"\n  },\n  \"T3\": {},\n"
            "  \"T4\": {\n    \"m\": \"MapNum\",\n    \"m.x\": \"Num\"\n  }\n}");
  EXPECT_EQ(render(s.get_attribute_value_type(AttributeName("price"))), "Num,Str");
  EXPECT_EQ(render(s.get_attribute_value_type(AttributeName("m.x"))), "Num");
  EXPECT_EQ(render(s.get_attribute_value_type(AttributeName("nope"))), "absent");

  // The schema can be updated without storing; the event goes in afterwards.
  Event e = ev("e", "T5", at(10), {}, std::nullopt, attrs({{"flag", Value::Bool(true)}}));
  ASSERT_TRUE(s.update_schema(e).has_value());
  EXPECT_EQ(s.get_n_events(), 5u);
  EXPECT_EQ(render(s.get_attribute_value_type(AttributeName("flag"))), "Bool");
  EXPECT_TRUE(s.insert(std::move(e)).has_value());

  // Removing experiments keeps the schema; a flush empties it.
  s.flush_experiments();
  EXPECT_EQ(render(s.get_attribute_value_type(AttributeName("m.x"))), "Num");
  s.flush();
  EXPECT_EQ(render(s.get_schema()), "");
  EXPECT_EQ(render(s.get_attribute_value_type(AttributeName("price"))), "absent");
  EXPECT_TRUE(s.insert(ev("a", "T1", at(10), {}, std::nullopt, attrs({{"price", Value::Str("now a text")}})))
                  .has_value());
  // Events of the names and kinds last seen before a flush are recorded anew.
  s.flush();
  EXPECT_TRUE(s.insert(ev("b", "T1", at(10), {}, std::nullopt, attrs({{"price", Value::Str("again")}}))).has_value());
  EXPECT_EQ(render(s.get_schema()), "T1.price=Str");
}

TEST(MemoryEventStore, FlushFreesEverythingAndReusesSlotsHighestFirst) {
  MemoryEventStore s;
  insert_all(s, {ev("a", "T", at(10)), ev("b", "T", at(10), {{"user", "u1"}}), ev("c", "T", at(10), {}, "X")});
  s.flush();
  EXPECT_EQ(s.get_n_events(), 0u);
  EXPECT_EQ(s.get_event_by_id("a"), nullptr);
  EXPECT_EQ(render(s.get_entities(std::nullopt)), "");
  insert_all(s, {ev("d", "T", at(10)), ev("a", "T", at(10)), ev("f", "T", at(10)), ev("g", "T", at(10))});
  // d, a, f took the freed slots 2, 1, 0, g a new one; the listings follow
  // insertion order all the same.
  EXPECT_EQ(render(s.all_events_memory_store()), "d,a,f,g");
  EXPECT_EQ(render(*s.all_events_sorted()), "d,a,f,g");
  EXPECT_EQ(render(s.query_entity_interval(key({{"user", "u1"}}), std::nullopt, kSwitchOff, std::nullopt)),
            "d,a,f,g");
}

TEST(MemoryEventStore, FlushingExperimentsFreesTheirIds) {
  auto fill = [](MemoryEventStore& s) {
    insert_all(s, {
                      ev("b1", "T", at(10), {{"user", "u1"}}),
                      ev("x1", "T", at(11), {{"user", "u2"}}, "X"),
                      ev("x2", "T", at(10), {}, "X"),
                      ev("y1", "T", at(10), {{"user", "u3"}}, "Y"),
                  });
  };
  struct Case {
    std::string name;
    std::function<void(MemoryEventStore&)> flush;
    std::string remaining;
    std::vector<std::string> free_ids;  // inserted again in this order
    std::string reused;                 // the listing afterwards
  };
  // Slots 0..3 hold b1, x1, x2, y1. An experiment's events are freed in
  // ascending date-time (x2 at 10:00, then x1 at 11:00), experiments in order
  // of first insertion, and the last slot freed is the first taken again:
  // the events inserted again take slots before the ones kept, and are
  // listed after them all the same.
  const Case cases[] = {
      {"one experiment", [](auto& s) { s.flush_experiment("X"); }, "b1,y1", {"x2", "x1"}, "b1,y1,x2,x1"},
      {"unknown experiment", [](auto& s) { s.flush_experiment("Z"); }, "b1,x1,x2,y1", {}, "b1,x1,x2,y1"},
      {"all experiments", [](auto& s) { s.flush_experiments(); }, "b1", {"x1", "x2", "y1"}, "b1,x1,x2,y1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEventStore s;
    fill(s);
    const std::string schema = render(s.get_schema());
    c.flush(s);
    EXPECT_EQ(render(s.all_events_memory_store()), c.remaining);
    EXPECT_EQ(render(s.get_schema()), schema);
    EXPECT_EQ(render(s.get_entities(std::nullopt)), "user:u1");
    for (const std::string& id : c.free_ids) {
      EXPECT_EQ(s.get_event_by_id(id), nullptr);
      EXPECT_TRUE(s.insert(ev(id, "T", at(12))).has_value()) << id;
    }
    EXPECT_EQ(render(s.all_events_memory_store()), c.reused);
    EXPECT_FALSE(s.insert(ev("b1", "T", at(12))).has_value());
  }
  // A removed experiment's events leave its window queries.
  MemoryEventStore s;
  fill(s);
  s.flush_experiment("X");
  EXPECT_EQ(render(s.query_entity(key({{"user", "u2"}}), kSwitchOff, "X")), "");
  EXPECT_EQ(render(s.get_entities("X")), "user:u1");
}

TEST(MemoryEventStore, EdgeSwitchesAndTheirMillisecondSteps) {
  struct Case {
    bool include_end;
    DateTime t;
    bool inside;
    NaiveDateTimeInterval window{at(10), at(12)};
  };
  // A step that carries into the next second, or borrows from the previous.
  const NaiveDateTimeInterval across_seconds{at(9, 59, 59, 999'500'000), at(12, 0, 0, 500'000)};
  const Case cases[] = {
      {true, at(10), false},
      {true, at(10, 0, 0, 500'000), false},
      {true, at(10, 0, 0, 1'000'000), true},
      {true, at(12), true},
      {true, at(12, 0, 0, 1), false},
      {false, at(9, 59, 59, 999'999'999), false},
      {false, at(10), true},
      {false, at(11, 59, 59, 999'000'000), true},
      {false, at(11, 59, 59, 999'500'000), false},
      {false, at(12), false},
      {true, at(10, 0, 0, 400'000), false, across_seconds},
      {true, at(10, 0, 0, 500'000), true, across_seconds},
      {false, at(11, 59, 59, 999'500'000), true, across_seconds},
      {false, at(11, 59, 59, 999'600'000), false, across_seconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "switch " << c.include_end << " at " << platform::debug_string(c.t)
                                    << " window end " << platform::debug_string(*c.window.end));
    MemoryEventStore s;
    insert_all(s, {ev("e", "T", c.t, {{"user", "u1"}}), ev("l", "T", c.t), ev("x", "T", c.t, {{"user", "u1"}}, "X")});
    const QueryConfig config{false, c.include_end};
    const std::string want = c.inside ? "l,e,x" : "";
    EXPECT_EQ(render(s.query_entity_interval(key({{"user", "u1"}}), c.window, config, "X")), want);
    EXPECT_EQ(render(s.query_entity_event_type(key({{"user", "u1"}}), "T", c.window, config, "X")), want);
  }
}

TEST(MemoryEventStore, WindowShapes) {
  MemoryEventStore s;
  const DateTime before_epoch(-1, 0);  // 1969-12-31T23:59:59
  const DateTime epoch(0, 0);
  insert_all(s, {
                    ev("old", "T", before_epoch, {{"user", "u1"}}),
                    ev("zero", "T", epoch, {{"user", "u1"}}),
                    ev("ten", "T", at(10), {{"user", "u1"}}),
                    ev("noon", "T", at(12), {{"user", "u1"}}),
                });
  using W = std::optional<NaiveDateTimeInterval>;
  const Entities u1 = key({{"user", "u1"}});
  auto entity_window = [&](W w, const QueryConfig& c) {
    return render(s.query_entity_interval(u1, w, c, std::nullopt)) + " / " +
           render(s.query_entity_event_type(u1, "T", w, c, std::nullopt));
  };
  struct Case {
    std::string name;
    W window;
    std::string off, on, store_wide;
  };
  const Case cases[] = {
      {"no window", std::nullopt, "old | zero | ten | noon", "old | zero | ten | noon", "old | zero | ten | noon"},
      {"neither edge", NaiveDateTimeInterval{}, "old | zero | ten | noon", "old | zero | ten | noon", "old | zero | ten | noon"},
      {"open start", NaiveDateTimeInterval{std::nullopt, at(10)}, "old | zero", "old | zero | ten", "old | zero | ten"},
      {"open start ending before the epoch", NaiveDateTimeInterval{std::nullopt, epoch}, "old", "old | zero", "old | zero"},
      {"open end", NaiveDateTimeInterval{at(10), std::nullopt}, "ten | noon", "noon", "ten | noon"},
      {"start equals end", NaiveDateTimeInterval{at(10), at(10)}, "", "", "ten"},
      {"shorter than a millisecond", NaiveDateTimeInterval{at(10), at(10, 0, 0, 999'999)}, "", "", "ten"},
      {"inverted", NaiveDateTimeInterval{at(12), at(10)}, "", "", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entity_window(c.window, kSwitchOff), c.off + " / " + c.off);
    EXPECT_EQ(entity_window(c.window, kSwitchOn), c.on + " / " + c.on);
    if (c.window) {
      EXPECT_EQ(render(s.query_interval(*c.window)), c.store_wide);
    }
    EXPECT_EQ(render(s.query_event_type("T", c.window)), c.store_wide);
  }
  EXPECT_EQ(render(s.query_entity(u1, kSwitchOn, std::nullopt)), "old | zero | ten | noon");
  EXPECT_EQ(render(s.query_entity(u1, kSwitchOff, std::nullopt)), "old | zero | ten | noon");
}

TEST(MemoryEventStore, AbsentAgainstPresentEmpty) {
  MemoryEventStore s;
  insert_all(s, {
                    ev("early", "T1", at(8), {{"user", "u1"}}),
                    ev("bare", "T2", at(8)),
                    ev("x", "T1", at(8), {{"user", "u1"}}, "X"),
                });
  const auto w = std::optional(kNineToEleven);
  const Entities u1 = key({{"user", "u1"}});
  run_cases(s, {
      {"interval: entity with nothing in the window", [&](auto& s) { return render(s.query_entity_interval(u1, w, kSwitchOff, std::nullopt)); }, ""},
      {"interval: key without entries", [&](auto& s) { return render(s.query_entity_interval(key({}), w, kSwitchOff, std::nullopt)); }, ""},
      {"interval: unknown entity", [&](auto& s) { return render(s.query_entity_interval(key({{"user", "u9"}}), w, kSwitchOff, std::nullopt)); }, ""},
      {"event type: entity entry, nothing in the window", [&](auto& s) { return render(s.query_entity_event_type(u1, "T1", w, kSwitchOff, std::nullopt)); }, ""},
      {"event type: never stored", [&](auto& s) { return render(s.query_entity_event_type(u1, "T9", w, kSwitchOff, std::nullopt)); }, "absent"},
      {"event type: key without entries, no bare events of the type", [&](auto& s) { return render(s.query_entity_event_type(key({}), "T1", w, kSwitchOff, std::nullopt)); }, "absent"},
      {"event type: key without entries, bare events of the type", [&](auto& s) { return render(s.query_entity_event_type(key({}), "T2", w, kSwitchOff, std::nullopt)); }, ""},
      {"event type: unknown type, experiment entry", [&](auto& s) { return render(s.query_entity_event_type(u1, "T9", w, kSwitchOff, "X")); }, ""},
      {"entity: unknown entity", [&](auto& s) { return render(s.query_entity(key({{"user", "u9"}}), kSwitchOff, std::nullopt)); }, "bare"},
      {"store-wide: nothing in the window", [&](auto& s) { return render(s.query_interval(kNineToEleven)); }, "absent"},
      {"store-wide type: nothing in the window", [&](auto& s) { return render(s.query_event_type("T1", w)); }, "absent"},
      {"store-wide type: never stored", [&](auto& s) { return render(s.query_event_type("T9", std::nullopt)); }, "absent"},
  });
  MemoryEventStore empty;
  EXPECT_EQ(render(empty.query_entity(u1, kSwitchOff, std::nullopt)), "");
  EXPECT_EQ(render(empty.query_interval(NaiveDateTimeInterval{})), "absent");
}

TEST(MemoryEventStore, IntersectionAcrossSeveralEntities) {
  MemoryEventStore s;
  insert_all(s, {
                    ev("A", "T", at(10), {{"user", "u1"}, {"item", "i1"}}),
                    ev("B", "T", at(10, 30), {{"user", "u1"}}),
                    ev("C", "T", at(8), {{"item", "i2"}}),
                    ev("D", "T", at(10), {{"user", "u1"}, {"item", "i1"}, {"shop", "s1"}}),
                    ev("E", "U", at(10), {{"user", "u1"}, {"item", "i1"}}),
                });
  const auto w = std::optional(kNineToEleven);
  auto interval = [&](const Pairs& k) { return [&, k](auto& s) { return render(s.query_entity_interval(key(k), w, kSwitchOff, std::nullopt)); }; };
  run_cases(s, {
      {"both entities", interval({{"item", "i1"}, {"user", "u1"}}), "A,D,E"},
      {"entity without entries does not restrict", interval({{"item", "i3"}, {"user", "u1"}}), "A,D,E | B"},
      {"entity with nothing in the window restricts to nothing", interval({{"item", "i2"}, {"user", "u1"}}), ""},
      {"three entities", interval({{"item", "i1"}, {"shop", "s1"}, {"user", "u1"}}), "D"},
      {"event type", [&](auto& s) { return render(s.query_entity_event_type(key({{"item", "i1"}, {"user", "u1"}}), "U", w, kSwitchOff, std::nullopt)); }, "E"},
      // Store-wide queries give each event once, whatever number of entities it has.
      {"store-wide", [&](auto& s) { return render(s.query_interval(kNineToEleven)); }, "A,D,E | B"},
      {"store-wide type", [&](auto& s) { return render(s.query_event_type("T", w)); }, "A,D | B"},
  });
}

TEST(MemoryEventStore, IntersectionTellsEqualEventsApart) {
  MemoryEventStore s;
  // Equal in every field, no event id: two stored events.
  insert_all(s, {ev("", "T", at(10), {{"user", "u1"}, {"item", "i1"}}), ev("", "T", at(10), {{"user", "u1"}, {"item", "i1"}})});
  TimeGroupedEvents r = s.query_entity_interval(key({{"item", "i1"}, {"user", "u1"}}), std::nullopt, kSwitchOff, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->event_count(), 2u);
  EXPECT_NE(r->events()[0], r->events()[1]);
  EXPECT_EQ(r->events()[0], s.all_events_memory_store()[0]);
}

TEST(MemoryEventStore, MergeOrderAtOneDateTime) {
  MemoryEventStore s;
  insert_all(s, {
                    ev("x", "T1", at(10), {{"user", "u1"}}, "X"),
                    ev("e", "T1", at(10), {{"user", "u1"}}),
                    ev("x2", "T2", at(10), {{"user", "u1"}}, "X"),
                    ev("l", "T1", at(10)),
                    ev("e2", "T1", at(10), {{"user", "u1"}}),
                    ev("l2", "T2", at(10)),
                    ev("later", "T1", at(10, 30), {{"user", "u1"}}),
                });
  const auto w = std::optional(kNineToEleven);
  const Entities u1 = key({{"user", "u1"}});
  run_cases(s, {
      {"interval: bare, entity, experiment", [&](auto& s) { return render(s.query_entity_interval(u1, w, kSwitchOff, "X")); }, "l,l2,e,e2,x,x2 | later"},
      {"entity: bare, experiment, entity", [&](auto& s) { return render(s.query_entity(u1, kSwitchOff, "X")); }, "l,l2,x,x2,e,e2 | later"},
      {"event type keeps the type's experiment events only", [&](auto& s) { return render(s.query_entity_event_type(u1, "T1", w, kSwitchOff, "X")); }, "l,e,e2,x | later"},
      {"event type T2", [&](auto& s) { return render(s.query_entity_event_type(u1, "T2", w, kSwitchOff, "X")); }, "l2,x2"},
  });
}

// Events arrive out of time order; at one date-time they keep the order of
// their insertion, in the per-entity lists and in the store-wide indexes,
// whether those are built by the first store-wide query or kept current
// after it.
TEST(MemoryEventStore, LateEventsKeepInsertionOrderWithinADateTime) {
  MemoryEventStore s;
  const Pairs u1 = {{"user", "u1"}}, u2 = {{"user", "u2"}};
  insert_all(s, {
                    ev("a", "T", at(12), u1),
                    ev("b", "T", at(10), u1),
                    ev("c", "U", at(12), u2),
                    ev("d", "T", at(10), u2),
                    ev("e", "T", at(11), u1),
                    ev("f", "T", at(10), u1),
                });
  const NaiveDateTimeInterval all{at(0), at(23)};
  const Entities k1 = key(u1);
  auto entity_cases = [&](std::string want_interval, std::string want_type) {
    return std::vector<QueryCase>{
        {"entity interval", [&, k1](auto& s) { return render(s.query_entity_interval(k1, all, kSwitchOff, std::nullopt)); }, want_interval},
        {"entity event type", [&, k1](auto& s) { return render(s.query_entity_event_type(k1, "T", all, kSwitchOff, std::nullopt)); }, want_type},
    };
  };
  run_cases(s, entity_cases("b,f | e | a", "b,f | e | a"));
  run_cases(s, {
      {"store-wide, built on first use", [&](auto& s) { return render(s.query_interval(all)); }, "b,d,f | e | a,c"},
      {"store-wide type, built on first use", [&](auto& s) { return render(s.query_event_type("T", all)); }, "b,d,f | e | a"},
  });
  insert_all(s, {
                    ev("g", "T", at(10), u2),
                    ev("h", "U", at(12), u1),
                    ev("i", "T", at(9), u1),
                });
  run_cases(s, entity_cases("i | b,f | e | a,h", "i | b,f | e | a"));
  run_cases(s, {
      {"store-wide, kept current", [&](auto& s) { return render(s.query_interval(all)); }, "i | b,d,f,g | e | a,c,h"},
      {"store-wide type, kept current", [&](auto& s) { return render(s.query_event_type("T", all)); }, "i | b,d,f,g | e | a"},
      {"store-wide type, built after the others", [&](auto& s) { return render(s.query_event_type("U", all)); }, "c,h"},
  });
}

TEST(MemoryEventStore, MergeEventVectors) {
  auto with_id = [](std::string_view id) { return Event::Builder().event_id(id).build(); };
  const Event a = with_id("a"), b = with_id("b"), c = with_id("c"), d = with_id("d");
  auto groups = [](std::vector<std::pair<int, const Event*>> items) {
    TimeGroups g;
    for (auto [t, e] : items) g.append(at(t), e);
    return TimeGroupedEvents(g);
  };
  struct Case {
    std::string name;
    TimeGroupedEvents first, second;
    std::string want;
  };
  const Case cases[] = {
      {"absent, absent", std::nullopt, std::nullopt, "absent"},
      {"absent, present-empty", std::nullopt, TimeGroups(), ""},
      {"present-empty, absent", TimeGroups(), std::nullopt, ""},
      {"present-empty twice", TimeGroups(), TimeGroups(), ""},
      {"absent, events", std::nullopt, groups({{1, &a}}), "a"},
      {"interleaved", groups({{1, &a}, {3, &c}}), groups({{2, &b}, {4, &d}}), "a | b | c | d"},
      {"same date-time: first list first", groups({{1, &a}, {1, &b}, {2, &c}}), groups({{1, &d}}), "a,b,d | c"},
      {"same date-time, second list first in time", groups({{2, &a}}), groups({{1, &b}, {2, &c}}), "b | a,c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(merge_event_vectors(c.first, c.second)), c.want);
  }
}

// What a batch must leave as one-by-one insertion would: the snapshot, the
// kinds of every attribute name the tests use, and the windows of every
// entity (ties in insertion order).
std::string full_snapshot(const MemoryEventStore& s) {
  std::string out = snapshot(s);
  for (const char* name : {"price", "n", "extra", "flag"}) {
    out += " / " + std::string(name) + ":" + render(s.get_attribute_value_type(AttributeName(name)));
  }
  for (const char* user : {"u0", "u1", "u2"}) {
    out += " / " + render(s.query_entity(key({{"user", user}}), kSwitchOff, "X"));
    for (const char* type : {"T", "U"}) {
      out += " / " +
             render(s.query_entity_event_type(key({{"user", user}}), type, std::nullopt, kSwitchOff, std::nullopt));
    }
  }
  out += " / " + render(s.query_interval(NaiveDateTimeInterval{at(0), at(23)}));
  return out;
}

// Copies of the events (one per store: each takes its events over).
std::vector<Event> copies(const std::vector<Event>& events) { return std::vector<Event>(events.begin(), events.end()); }

// A batch against the same events inserted one by one into a store built
// alike: the same events, schema, kinds and windows, and the number stored;
// or, where one by one refuses an event (a stored or repeated id aside),
// that event's position and message with the store as it was.
void expect_batch_as_one_by_one(const std::vector<Event>& before, const std::vector<Event>& batch) {
  MemoryEventStore bulk, single;
  insert_all(bulk, copies(before));
  insert_all(single, copies(before));
  const std::string unchanged = full_snapshot(bulk);
  std::optional<ItemFailure> refused;
  size_t stored = 0;
  std::vector<Event> one_by_one = copies(batch);
  for (size_t i = 0; i < one_by_one.size() && !refused; ++i) {
    Result<void> r = single.insert(std::move(one_by_one[i]));
    if (r) {
      ++stored;
    } else if (r.error().kind() != Error::Kind::AlreadyExists) {
      refused = ItemFailure{i, r.error()};
    }
  }
  // The check alone gives the same answer and stores nothing.
  const std::optional<ItemFailure> checked = bulk.check_batch(batch);
  EXPECT_EQ(checked.has_value(), refused.has_value());
  if (checked && refused) {
    EXPECT_EQ(checked->item, refused->item);
  }
  EXPECT_EQ(full_snapshot(bulk), unchanged);
  BatchInserted r = bulk.insert_batch(copies(batch));
  if (refused) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().item, refused->item);
    EXPECT_EQ(r.error().error.to_string(), refused->error.to_string());
    EXPECT_EQ(full_snapshot(bulk), unchanged);
    // The store stays usable.
    EXPECT_TRUE(bulk.insert(ev("next", "T", at(12))).has_value());
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().error.to_string();
  EXPECT_EQ(*r, stored);
  EXPECT_EQ(full_snapshot(bulk), full_snapshot(single));
}

Event priced(std::string id, DateTime t, Value price, const Pairs& entities = {{"user", "u1"}},
             std::optional<std::string> experiment = std::nullopt) {
  return ev(std::move(id), "T", t, entities, std::move(experiment), attrs({{"price", std::move(price)}}));
}

TEST(MemoryEventStore, BatchInsertsAsOneByOneAllOrNothing) {
  struct Case {
    std::string name;
    std::vector<Event> before;
    std::vector<Event> batch;
  };
  std::vector<Case> cases;
  cases.push_back({"empty batch", {priced("a", at(10), Value::Num(1))}, {}});
  cases.push_back({"ties keep list order, late events included",
                   {priced("a", at(10), Value::Num(1))},
                   {priced("b", at(10), Value::Num(2)), priced("c", at(9), Value::Num(3)),
                    priced("d", at(10), Value::Num(4)), priced("e", at(9), Value::Num(5), {}),
                    priced("f", at(9), Value::Num(6), {})}});
  cases.push_back({"ids stored already or repeated in the batch are dropped",
                   {priced("a", at(10), Value::Num(1))},
                   {priced("a", at(11), Value::Num(2), {{"user", "u2"}}), priced("b", at(11), Value::Num(3)),
                    priced("b", at(12), Value::Num(4), {{"user", "u0"}}), priced("", at(12), Value::Num(5)),
                    priced("", at(12), Value::Num(6))}});
  // A dropped event records nothing: its new attribute stays unknown.
  cases.push_back({"a dropped event's kinds are not recorded",
                   {priced("a", at(10), Value::Num(1))},
                   {ev("a", "T", at(11), {}, std::nullopt, attrs({{"extra", Value::Str("x")}})),
                    ev("b", "T", at(11), {}, std::nullopt, attrs({{"extra", Value::Int(1)}}))}});
  cases.push_back({"a kind conflicting with the store",
                   {priced("a", at(10), Value::Num(1))},
                   {priced("b", at(11), Value::Num(2)), priced("c", at(12), Value::Str("x"))}});
  cases.push_back({"a kind conflicting with an earlier event of the batch",
                   {},
                   {priced("b", at(11), Value::Num(2)), priced("c", at(11), Value::Num(3), {}, "X"),
                    ev("d", "T", at(12), {}, std::nullopt, attrs({{"price", Value::Num(3)}, {"n", Value::Int(1)}})),
                    ev("e", "T", at(12), {}, std::nullopt, attrs({{"n", Value::Str("x")}}))}});
  cases.push_back({"the kinds are checked before the id, also within the batch",
                   {},
                   {priced("b", at(11), Value::Num(2)), priced("b", at(12), Value::None())}});
  cases.push_back({"a conflict with a dropped event's kinds is none",
                   {priced("a", at(10), Value::Num(1))},
                   {ev("a", "T", at(11), {}, std::nullopt, attrs({{"flag", Value::Bool(true)}})),
                    ev("b", "T", at(11), {}, std::nullopt, attrs({{"flag", Value::Str("x")}}))}});
  cases.push_back({"several conflicts name the least attribute, against store and batch alike",
                   {ev("a", "T", at(10), {}, std::nullopt, attrs({{"n", Value::Num(1)}}))},
                   {ev("b", "T", at(10), {}, std::nullopt, attrs({{"price", Value::Num(1)}})),
                    ev("c", "T", at(11), {}, std::nullopt, attrs({{"price", Value::Int(1)}, {"n", Value::Int(1)}}))}});
  cases.push_back({"the same name under another event type is no conflict",
                   {priced("a", at(10), Value::Num(1))},
                   {ev("b", "U", at(11), {{"user", "u1"}}, std::nullopt, attrs({{"price", Value::Str("x")}}))}});
  cases.push_back({"map attributes record their entries",
                   {},
                   {ev("b", "T", at(11), {}, std::nullopt, attrs({{"m", Value::Map({{AttributeName("x"), Value::Num(1)}})}})),
                    ev("c", "T", at(11), {}, std::nullopt, attrs({{"m.x", Value::Str("y")}}))}});
  cases.push_back({"experiments: late and repeated",
                   {priced("a", at(10), Value::Num(1), {{"user", "u1"}}, "X")},
                   {priced("b", at(10), Value::Num(2), {{"user", "u1"}}, "X"), priced("c", at(8), Value::Num(2), {}, "X"),
                    priced("a", at(8), Value::Num(2), {{"user", "u1"}}, "X")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_batch_as_one_by_one(c.before, c.batch);
  }
}

// An entity's events of one type are read through its list of every event:
// a late event, one by one or in a batch, moves the entries of every type
// after it, and each type still reads its own events in order, ties in
// insertion order.
TEST(MemoryEventStore, LateEventsKeepEveryTypesOrder) {
  const Pairs u1 = {{"user", "u1"}};
  const std::vector<Event> events = {
      ev("a", "T", at(12), u1), ev("b", "U", at(13), u1), ev("c", "V", at(11), u1), ev("d", "U", at(10), u1),
      ev("e", "T", at(13), u1), ev("f", "V", at(10), u1), ev("g", "T", at(10), u1), ev("h", "U", at(13), u1),
  };
  const Entities k1 = key(u1);
  const NaiveDateTimeInterval window{at(10), at(13)};
  auto of_type = [&](std::string type) {
    return [&, k1, type](const MemoryEventStore& s) {
      return render(s.query_entity_event_type(k1, type, window, kSwitchOn, std::nullopt));
    };
  };
  const std::vector<QueryCase> cases = {
      {"every type", [&](const MemoryEventStore& s) { return render(s.query_entity(k1, kSwitchOff, std::nullopt)); },
       "d,f,g | c | a | b,e,h"},
      // (10, 13]: the events at 10 are cut off by position, not by slot.
      {"T", of_type("T"), "a | e"},
      {"U", of_type("U"), "b,h"},
      {"V", of_type("V"), "c"},
  };
  for (size_t split : {size_t(0), size_t(3), events.size()}) {
    SCOPED_TRACE(split);
    MemoryEventStore s;
    // The first `split` events one by one, the rest as one batch.
    insert_all(s, std::vector<Event>(events.begin(), events.begin() + ptrdiff_t(split)));
    ASSERT_TRUE(s.insert_batch(std::vector<Event>(events.begin() + ptrdiff_t(split), events.end())).has_value());
    run_cases(s, cases);
    // A late event one by one after the batch.
    ASSERT_TRUE(s.insert(ev("i", "U", at(11), u1)).has_value());
    run_cases(s, {{"U after one more", of_type("U"), "i | b,h"}, {"T after one more", of_type("T"), "a | e"}});
  }
}

// Random batches of random events (repeated ids, clashing kinds, ties,
// experiments), each against one-by-one insertion into a store built alike.
TEST(MemoryEventStore, RandomBatchesAgreeWithOneByOne) {
  uint64_t state = 0x2545f4914f6cdd1du;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  auto random_event = [&](int serial) {
    const std::string id = next(5) == 0 ? "" : "e" + std::to_string(next(uint64_t(serial) + 1));
    Pairs entities;
    if (next(4) != 0) entities.emplace_back("user", "u" + std::to_string(next(3)));
    std::optional<std::string> experiment;
    if (next(6) == 0) experiment = "X";
    std::vector<std::pair<std::string, Value>> kvs;
    if (next(3) != 0) kvs.emplace_back("price", next(40) == 0 ? Value::Str("p") : Value::Num(double(next(9))));
    if (next(3) == 0) kvs.emplace_back("n", next(30) == 0 ? Value::Bool(true) : Value::Int(int64_t(next(9))));
    return ev(id, next(4) == 0 ? "U" : "T", at(int(next(3)) + 9), entities, experiment, attrs(std::move(kvs)));
  };
  size_t refused = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<Event> before, batch;
    int serial = 0;
    MemoryEventStore check;  // the events stored first: those one by one accepts
    for (size_t i = next(6); i > 0; --i) {
      Event e = random_event(serial++);
      if (check.insert(Event(e))) before.push_back(std::move(e));
    }
    for (size_t i = next(12); i > 0; --i) batch.push_back(random_event(serial++));
    std::vector<Event> batch_copy = copies(batch);
    if (!check.insert_batch(std::move(batch_copy))) ++refused;
    expect_batch_as_one_by_one(before, batch);
  }
  // Both outcomes were tried.
  EXPECT_GT(refused, 10u);
  EXPECT_LT(refused, 290u);
}

// Batches long enough for the insertion to read ahead: entities met in
// turn, as in a log kept in time order, with runs of one entity between
// (read ahead of no more), late events, repeated ids, experiments, events
// without entities or with two; cut at lengths about the read-ahead's reach,
// and after events stored first.
TEST(MemoryEventStore, LongInterleavedBatchesAgreeWithOneByOne) {
  std::vector<Event> log;
  for (int i = 0; i < 90; ++i) {
    Pairs entities{{"user", "u" + std::to_string(i % 7 < 4 ? i % 3 : 1)}};
    if (i % 11 == 0) entities.emplace_back("shop", "s" + std::to_string(i % 2));
    if (i % 13 == 5) entities.clear();
    std::optional<std::string> experiment;
    if (i % 17 == 3) experiment = "X";
    const std::string id = "e" + std::to_string(i % 19 == 7 ? i - 5 : i);
    const int hour = std::max(0, i / 4 - (i % 9 == 4 ? 3 : 0));
    log.push_back(ev(id, i % 3 == 0 ? "U" : "T", at(hour), entities, experiment, attrs({{"price", Value::Num(i)}})));
  }
  for (size_t n : {20, 24, 25, 31, 32, 33, 60, 90}) {
    SCOPED_TRACE(n);
    expect_batch_as_one_by_one({}, std::vector<Event>(log.begin(), log.begin() + ptrdiff_t(n)));
  }
  expect_batch_as_one_by_one(std::vector<Event>(log.begin(), log.begin() + 5),
                             std::vector<Event>(log.begin() + 5, log.end()));
}

// A bulk load leaves its lists without spare room; what comes after it
// (late events one by one, a small batch, a store-wide query built from
// the list of events with entities, a flush and a reload) behaves as in a
// store filled one by one.
TEST(MemoryEventStore, WhatFollowsABulkLoadAgreesWithOneByOne) {
  auto phase = [](int round) {
    std::vector<Event> out;
    for (int i = 0; i < 60; ++i) {
      const std::string user = "u" + std::to_string(i % 3);
      // Hours out of order: late events within each list.
      out.push_back(priced("r" + std::to_string(round) + "-" + std::to_string(i), at((i * 7 + round) % 23),
                           Value::Num(i), {{"user", user}}));
    }
    return out;
  };
  const std::vector<Event> load = phase(0), after = phase(1), small = phase(2);
  MemoryEventStore bulk, single;
  ASSERT_EQ(bulk.insert_batch(copies(load)).value(), load.size());
  insert_all(single, copies(load));
  EXPECT_EQ(full_snapshot(bulk), full_snapshot(single));
  insert_all(bulk, copies(after));
  insert_all(single, copies(after));
  const std::vector<Event> few(small.begin(), small.begin() + 5);
  ASSERT_EQ(bulk.insert_batch(copies(few)).value(), few.size());
  insert_all(single, copies(few));
  EXPECT_EQ(full_snapshot(bulk), full_snapshot(single));
  EXPECT_EQ(render(bulk.query_event_type("T", NaiveDateTimeInterval{at(3), at(9)})),
            render(single.query_event_type("T", NaiveDateTimeInterval{at(3), at(9)})));
  bulk.flush();
  single.flush();
  ASSERT_EQ(bulk.insert_batch(copies(small)).value(), small.size());
  insert_all(single, copies(small));
  EXPECT_EQ(full_snapshot(bulk), full_snapshot(single));
}

TEST(MemoryEventStore, CopiesShareTheState) {
  MemoryEventStore s;
  MemoryEventStore copy = s;
  insert_all(copy, {ev("a", "T", at(10))});
  EXPECT_EQ(render(s.all_events_memory_store()), "a");
  s.flush();
  EXPECT_EQ(copy.get_n_events(), 0u);
}

// Events handed out stay where they are: later insertions (the table grows
// by many chunks), removals of other events and the release of one copy of
// the store move nothing.
TEST(MemoryEventStore, HandedOutEventsOutliveLaterInsertions) {
  auto s = std::make_unique<MemoryEventStore>();
  insert_all(*s, {ev("first", "T", at(1), {{"user", "u1"}}, std::nullopt, attrs({{"x", Value::Str("kept")}}))});
  const Event* first = s->get_event_by_id("first");
  ASSERT_NE(first, nullptr);
  const MemoryEventStore copy = *s;
  std::vector<Event> more;
  for (int i = 0; i < 10'000; ++i) {
    more.push_back(ev("e" + std::to_string(i), "T", at(2), {{"user", "u" + std::to_string(i % 7)}},
                      i % 2 ? std::optional<std::string>("x") : std::nullopt));
  }
  insert_all(*s, std::move(more));
  s->flush_experiments();
  s.reset();
  EXPECT_EQ(copy.get_n_events(), 5'001u);
  EXPECT_EQ(copy.get_event_by_id("first"), first);
  EXPECT_EQ(first->extract_attribute(*event::AttributeKey::from_str("x")), Value::Str("kept"));
}

// Filtering: the condition is opaque to the store, which hands it, with
// every stored event in insertion order, to the evaluator it was built with, and
// returns that evaluator's answer unchanged. The test's evaluator keeps the
// events that carry a "keep" attribute and fails at one that carries "fail".
TEST(MemoryEventStore, FilterHandsTheScanToItsEvaluator) {
  std::vector<std::string> seen;
  std::string reentry;
  const ast::core::Expr* given = nullptr;
  const platform::Interrupt* given_interrupt = nullptr;
  ConditionEvaluator evaluator = [&](const ast::core::Expr& condition, std::span<const Event* const> events,
                                     const MemoryEventStore& store, const QueryConfig& config,
                                     const VariableValues& vars,
                                     platform::Interrupt* interrupt) -> Result<std::vector<const Event*>> {
    given = &condition;
    given_interrupt = interrupt;
    std::vector<const Event*> kept;
    for (const Event* e : events) {
      seen.push_back(id_of(e));
      // The evaluator may read the store again while the filter runs.
      if (store.get_event_by_id(id_of(e)) != e) return fail("lookup mismatch");
      if (e->extract_attribute(*event::AttributeKey::from_str("fail"))) return fail("cannot evaluate " + id_of(e));
      if (e->extract_attribute(*event::AttributeKey::from_str("keep"))) kept.push_back(e);
    }
    reentry = std::to_string(store.get_n_events()) + (config.include_events_on_obs_date ? "on" : "off") +
              std::to_string(vars.size());
    return kept;
  };
  MemoryEventStore s(evaluator);
  insert_all(s, {
                    ev("t1", "T1", at(10), {{"user", "u1"}}, std::nullopt, attrs({{"keep", Value::Bool(true)}})),
                    ev("f", "T1", at(11)),
                    ev("none", "T3", at(8)),
                    ev("t2", "T1", at(9), {}, "X", attrs({{"keep", Value::Bool(true)}})),
                });
  const ast::core::Expr condition = ast::core::Expr::make_lit_bool(true);
  VariableValues vars;
  vars["v"] = {};
  platform::Interrupt interrupt([] { return false; });
  Result<std::vector<const Event*>> r = s.filter_events(condition, kSwitchOn, vars, &interrupt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(render(*r), "t1,t2");
  EXPECT_EQ(seen, (std::vector<std::string>{"t1", "f", "none", "t2"}));
  EXPECT_EQ(given, &condition);
  EXPECT_EQ(given_interrupt, &interrupt);
  EXPECT_EQ(reentry, "4on1");

  // The evaluator's error ends the call unchanged.
  MemoryEventStore failing(evaluator);
  insert_all(failing, {
                          ev("a", "T", at(10), {}, std::nullopt, attrs({{"keep", Value::Bool(true)}})),
                          ev("c", "U", at(10), {}, std::nullopt, attrs({{"fail", Value::Bool(true)}})),
                      });
  r = failing.filter_events(condition, kSwitchOff, {}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "cannot evaluate c");

  // A store built without an evaluator cannot filter.
  EXPECT_THROW((void)MemoryEventStore().filter_events(condition, kSwitchOff, {}, nullptr), InternalFailure);
}

// A buffer refilled by the queries keeps its capacity: a caller that reads
// per observation date allocates only while the buffer grows.
TEST(MemoryEventStore, BufferFormsReuseTheCallersCapacity) {
  MemoryEventStore s;
  std::vector<Event> events;
  for (int i = 0; i < 40; ++i) events.push_back(ev("e" + std::to_string(i), i % 2 ? "A" : "B", at(i % 20), {{"user", "u"}}));
  ASSERT_TRUE(s.insert_batch(std::move(events)).has_value());
  const Entities k = key({{"user", "u"}});
  TimeGroups buffer;
  ASSERT_TRUE(s.query_entity_interval(k, std::nullopt, kSwitchOff, std::nullopt, buffer));
  ASSERT_EQ(buffer.event_count(), 40u);
  const Event* const* storage = buffer.events().data();
  ASSERT_TRUE(s.query_entity_event_type(k, "A", NaiveDateTimeInterval{at(2), at(9)}, kSwitchOn, std::nullopt, buffer));
  EXPECT_EQ(render(TimeGroupedEvents(buffer)), "e3,e23 | e5,e25 | e7,e27 | e9,e29");
  EXPECT_EQ(buffer.events().data(), storage);
  ASSERT_TRUE(s.query_event_type("B", NaiveDateTimeInterval{at(2), at(4)}, buffer));
  EXPECT_EQ(render(TimeGroupedEvents(buffer)), "e2,e22 | e4,e24");
  EXPECT_EQ(buffer.events().data(), storage);
  // Absent answers leave the buffer empty.
  EXPECT_FALSE(s.query_event_type("C", std::nullopt, buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(s.query_entity_event_type(key({{"user", "v"}}), "C", std::nullopt, kSwitchOff, std::nullopt, buffer));
  EXPECT_TRUE(buffer.empty());
}

// Readers query while one writer inserts: every answer a reader sees is a
// consistent state of the store. Run under the thread sanitizer, this is
// what checks the store's locking.
TEST(MemoryEventStore, ConcurrentReadersAndOneWriter) {
  MemoryEventStore store;
  constexpr int kEvents = 600;
  constexpr int kReaders = 3;
  std::atomic<int> ready = 0;  // the writer starts once every reader runs
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  std::atomic<size_t> rounds = 0;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const Entities k = key({{"user", "u" + std::to_string(r)}});
      TimeGroups buffer;
      size_t last_count = 0;
      ++ready;
      while (!done) {
        const size_t n = store.get_n_events();
        EXPECT_GE(n, last_count);  // insertions only: the count never falls
        last_count = n;
        store.query_entity_interval(k, NaiveDateTimeInterval{at(3), at(20)}, kSwitchOn, "x", buffer);
        for (const Event* e : buffer.events().first(std::min<size_t>(buffer.event_count(), 8))) {
          EXPECT_EQ(store.get_event_by_id(*e->event_id()), e);
        }
        const TimeGroupedEvents wide = store.query_event_type("A", std::nullopt);
        if (wide) {
          EXPECT_LE(wide->event_count(), store.get_n_events());
        }
        (void)store.get_schema();
        (void)store.get_entities("x");
        ++rounds;
        // The lock prefers readers: back-to-back readers would keep the
        // writer out for long.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  while (ready < kReaders) std::this_thread::yield();
  for (int i = 0; i < kEvents; ++i) {
    Pairs entities;
    if (i % 3 != 0) entities.push_back({"user", "u" + std::to_string(i % 4)});
    std::optional<std::string> x;
    if (i % 7 == 0) x = "x";
    ASSERT_TRUE(store.insert(ev("e" + std::to_string(i), i % 2 ? "A" : "B", at(i % 24, i % 60), entities, x))
                    .has_value());
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(store.get_n_events(), size_t(kEvents));
  EXPECT_GT(rounds.load(), 0u);
}

// A naive model of what the entity-window queries and the store-wide time
// query must give, checked against the store through a long run of random
// insertions (repeated ids, experiments, events without entities, equal
// times) and removals. Single-entity keys keep the model plain; the
// intersection rules have tests of their own above.
TEST(MemoryEventStore, AgreesWithANaiveModelUnderRandomOperations) {
  struct Stored {
    std::string id;
    std::string type;
    DateTime time;
    std::optional<std::pair<std::string, std::string>> entity;
    std::optional<std::string> experiment;
  };
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  const std::vector<std::string> users = {"u0", "u1", "u2", "u3"};
  const std::vector<std::string> experiments = {"x0", "x1"};

  MemoryEventStore store;
  std::vector<Stored> model;
  TimeGroups buffer;  // reused by every query of the buffer form
  std::vector<DateTime> times;  // reused by every times-only read
  int serial = 0;
  size_t compared = 0;  // guards against a run that checks nothing

  // Event times fall on whole minutes, so the millisecond step of the
  // switch turns each edge into plain inclusion or exclusion.
  auto in_window = [](DateTime t, const NaiveDateTimeInterval& w, bool on_obs_date) {
    if (on_obs_date) return (!w.start || t > *w.start) && (!w.end || t <= *w.end);
    return (!w.start || t >= *w.start) && (!w.end || t < *w.end);
  };
  auto sorted_ids = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto ids_of = [](const TimeGroupedEvents& r) {
    std::vector<std::string> ids;
    if (!r) return ids;
    std::optional<DateTime> previous;
    for (TimeGroup g : *r) {
      EXPECT_FALSE(g.events.empty());
      if (previous) {
        EXPECT_LT(*previous, g.time);
      }
      previous = g.time;
      for (const Event* e : g.events) {
        EXPECT_EQ(e->event_time(), g.time);
        ids.push_back(std::string(*e->event_id()));
      }
    }
    return ids;
  };

  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const uint64_t op = next(100);
    if (op < 80) {
      // Ids repeat now and then: the store must refuse those.
      std::string id = "e" + std::to_string(next(5) == 0 && serial > 0 ? next(serial) : serial);
      ++serial;
      Stored s{id, next(2) ? "buy" : "view", at(int(next(24)), int(next(3))), std::nullopt,
               std::nullopt};
      if (next(5) != 0) s.entity = std::pair{std::string("user"), users[next(users.size())]};
      if (next(4) == 0) s.experiment = experiments[next(experiments.size())];
      Pairs entities;
      if (s.entity) entities.push_back(*s.entity);
      Result<void> r = store.insert(ev(s.id, s.type, s.time, entities, s.experiment));
      const bool taken =
          std::any_of(model.begin(), model.end(), [&](const Stored& m) { return m.id == s.id; });
      ASSERT_EQ(r.has_value(), !taken);
      if (r) model.push_back(s);
    } else if (op < 85) {
      const std::string x = experiments[next(experiments.size())];
      store.flush_experiment(x);
      std::erase_if(model, [&](const Stored& m) { return m.experiment == x; });
    } else if (op < 87) {
      store.flush_experiments();
      std::erase_if(model, [](const Stored& m) { return m.experiment.has_value(); });
    } else if (op < 88) {
      store.flush();
      model.clear();
    } else {
      const std::string user = users[next(users.size())];
      const std::optional<std::string> x =
          next(2) ? std::optional<std::string>(experiments[next(experiments.size())]) : std::nullopt;
      NaiveDateTimeInterval w;
      if (next(4) != 0) w.start = at(int(next(24)));
      if (next(4) != 0) w.end = at(int(next(24)));
      const std::string type = next(3) == 0 ? "none" : next(2) ? "buy" : "view";
      const QueryConfig config{.include_events_on_obs_date = next(2) == 0};

      std::vector<std::string> want_all, want_type, want_history, want_store_wide, want_store_wide_type;
      for (const Stored& m : model) {
        const bool mine = m.entity && m.entity->second == user;
        const bool reaches = m.experiment ? (m.experiment == x && mine) : (!m.entity || mine);
        if (!reaches) continue;
        want_history.push_back(m.id);
        if (!in_window(m.time, w, config.include_events_on_obs_date)) continue;
        want_all.push_back(m.id);
        if (m.type == type) want_type.push_back(m.id);
      }
      // The store-wide queries cut with both edges included.
      for (const Stored& m : model) {
        const bool inside = (!w.start || m.time >= *w.start) && (!w.end || m.time <= *w.end);
        if (!inside || !m.entity || m.experiment) continue;
        want_store_wide.push_back(m.id);
        if (m.type == type) want_store_wide_type.push_back(m.id);
      }
      const Entities k = key({{"user", user}});
      EXPECT_EQ(sorted_ids(ids_of(store.query_entity_interval(k, w, config, x))),
                sorted_ids(want_all));
      EXPECT_EQ(sorted_ids(ids_of(store.query_entity_event_type(k, type, w, config, x))),
                sorted_ids(want_type));
      EXPECT_EQ(sorted_ids(ids_of(store.query_entity(k, config, x))), sorted_ids(want_history));
      EXPECT_EQ(sorted_ids(ids_of(store.query_interval(w))), sorted_ids(want_store_wide));
      EXPECT_EQ(sorted_ids(ids_of(store.query_event_type(type, w))), sorted_ids(want_store_wide_type));
      // The buffer forms agree with the by-value ones, whatever the buffer held.
      EXPECT_EQ(store.query_entity_event_type(k, type, w, config, x, buffer),
                store.query_entity_event_type(k, type, w, config, x).has_value());
      EXPECT_EQ(TimeGroupedEvents(buffer).value_or(TimeGroups()),
                store.query_entity_event_type(k, type, w, config, x).value_or(TimeGroups()));
      // The times-only read gives the whole history's times, in order, and
      // is absent where it is; also for a key whose second entity has no
      // events (it does not restrict).
      for (const Entities& kk : {k, key({{"user", user}, {"shop", "s0"}})}) {
        for (const std::optional<std::string>& t : {std::optional<std::string>(), std::optional<std::string>(type)}) {
          const TimeGroupedEvents full = t ? store.query_entity_event_type(kk, *t, std::nullopt, config, x)
                                           : store.query_entity_interval(kk, std::nullopt, config, x);
          std::vector<DateTime> want_times;
          if (full) {
            for (TimeGroup g : *full) want_times.insert(want_times.end(), g.events.size(), g.time);
          }
          EXPECT_EQ(store.query_entity_times(kk, t, x, times), full.has_value());
          EXPECT_EQ(times, want_times);
        }
      }
      EXPECT_EQ(store.get_n_events(), model.size());
      compared += want_all.size() + want_store_wide.size() + want_history.size();
    }
  }
  EXPECT_GT(compared, 5000u);
}

// --- Running out of memory, and interrupts, part way through an insertion ---

// Every answer of the store that the events below can change: the events in
// insertion order with their times, the schema in its order, the kinds, the
// entities in their order, each entity's windows (with and without each
// experiment), the store-wide and bare indexes, and the ids.
std::string observe(const MemoryEventStore& s) {
  std::string out = render(s.all_events_memory_store()) + " / " + std::to_string(s.get_n_events());
  for (const Event* e : s.all_events_memory_store()) out += "@" + std::to_string(e->event_time().seconds_since_epoch());
  const Schema schema = s.get_schema();
  out += " / ";
  debug_append(out, schema);
  for (const char* name : {"price", "n", "m", "m.x", "m.y", "m.z.w", "flag"}) {
    out += " / " + std::string(name) + ":" + render(s.get_attribute_value_type(AttributeName(name)));
  }
  out += " / " + render(s.get_entities(std::nullopt));
  for (const char* x : {"X", "Y", "Z"}) out += " / " + render(s.get_entities(x));
  const NaiveDateTimeInterval day{at(0), at(23)};
  for (const char* user : {"u0", "u1", "u2", "u3", "n0", "n1"}) {
    const Entities k = key({{"user", user}});
    for (std::optional<std::string_view> x : {std::optional<std::string_view>(), std::optional<std::string_view>("X"),
                                              std::optional<std::string_view>("Z")}) {
      out += " / " + render(s.query_entity(k, kSwitchOff, x));
      for (const char* type : {"T", "U", "V"}) {
        out += " / " + render(s.query_entity_event_type(k, type, day, kSwitchOn, x));
      }
    }
    out += " / " + render(s.query_entity(key({{"user", user}, {"item", "i1"}}), kSwitchOff, "X"));
  }
  for (const char* type : {"T", "U", "V", "W"}) out += " / " + render(s.query_event_type(type, day));
  out += " / " + render(s.query_interval(day));
  TimeGroups bare;
  s.query_bare_events(std::nullopt, bare);
  out += " / " + render(TimeGroupedEvents(bare));
  for (const char* id : {"a0", "a1", "a5", "x1", "b0", "b1", "b3", "b9", "bx", "bare1", "late1", "m1"}) {
    const Event* e = s.get_event_by_id(id);
    out += std::string(" / ") + id + "=" + (e != nullptr ? id_of(e) : "-");
  }
  return out;
}

// A store that holds some of everything, with free slots and erased ids
// left by a flushed experiment.
MemoryEventStore filled_store() {
  MemoryEventStore s;
  std::vector<Event> events;
  for (int i = 0; i < 6; ++i) {
    events.push_back(ev("a" + std::to_string(i), i % 2 ? "T" : "U", at(8 + i), {{"user", "u" + std::to_string(i % 3)}},
                        std::nullopt, attrs({{"price", Value::Num(float(i))}})));
  }
  events.push_back(ev("x1", "T", at(9), {{"user", "u1"}}, "X"));
  events.push_back(ev("y1", "T", at(9), {{"user", "u1"}}, "Y"));
  events.push_back(ev("y2", "T", at(10), {{"user", "u2"}}, "Y"));
  events.push_back(ev("bare1", "T", at(9)));
  events.push_back(ev("", "U", at(9), {{"user", "u1"}, {"item", "i1"}}));
  insert_all(s, std::move(events));
  s.flush_experiment("Y");
  return s;
}

// Late events into the filled store's entity lists, of two types, and
// into an experiment's.
std::vector<Event> late_events() {
  return {ev("late0", "U", at(8, 30), {{"user", "u1"}}), ev("late1", "T", at(7, 10), {{"user", "u1"}}),
          ev("late2", "T", at(8, 45), {{"user", "u1"}}, "X")};
}

// A batch of every kind: new and known entities, late events (in the lists
// of every event and of an experiment), experiment events (a known and a
// new experiment, new entities in them), events without entities (of a
// known and a new type), new kinds and map values, ids stored already or
// repeated in the batch.
std::vector<Event> mixed_batch() {
  const auto map = [](float x) {
    event::Attributes inner;
    inner.emplace(AttributeName("w"), Value::Num(x));
    event::Attributes m;
    m.emplace(AttributeName("x"), Value::Num(x));
    m.emplace(AttributeName("y"), Value::Str("a long enough text to be allocated"));
    m.emplace(AttributeName("z"), Value::Map(std::move(inner)));
    return Value::Map(std::move(m));
  };
  return {
      ev("b0", "T", at(15), {{"user", "u0"}}, std::nullopt, attrs({{"price", Value::Num(1)}})),
      ev("b1", "T", at(7), {{"user", "u1"}}, std::nullopt, attrs({{"price", Value::Num(2)}})),
      ev("b2", "V", at(9), {{"user", "n0"}}, std::nullopt, attrs({{"flag", Value::Bool(true)}})),
      ev("b3", "V", at(8), {{"user", "n0"}, {"item", "i1"}}, std::nullopt, attrs({{"m", map(1)}})),
      ev("a1", "T", at(9), {{"user", "u2"}}),
      ev("b3", "T", at(9), {{"user", "u3"}}),
      ev("b4", "T", at(11), {{"user", "u1"}}, "X"),
      ev("b5", "T", at(8), {{"user", "u1"}}, "X"),
      ev("b6", "U", at(9), {{"user", "n1"}}, "Z", attrs({{"n", Value::Num(3)}})),
      ev("b7", "W", at(9)),
      ev("b8", "T", at(9)),
      ev("", "U", at(7), {{"user", "u0"}}),
      ev("b9", "U", at(6), {{"user", "u2"}, {"item", "i1"}}, std::nullopt, attrs({{"m", map(2)}})),
  };
}

// The same random log (late events, ties, repeated ids, experiments, events
// without entities or with two) written in time order and grouped by
// entity, each stored one by one and in random batches, an experiment
// flushed part way: in each order the batches answer as one by one, and the
// two orders hold the same events and histories.
TEST(MemoryEventStore, TimeOrderAndEntityOrderAgreeOneByOneAndInBatches) {
  uint64_t state = 0x853c49e6748fea9bu;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  struct Logged {
    Event event;
    std::string first_entity;
    bool late;
  };
  const char* users[] = {"u0", "u1", "u2", "u3", "n0", "n1"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<Logged> log;
    for (int i = 0, n = int(next(120)) + 1; i < n; ++i) {
      if (i > 0 && next(10) == 0) {
        // Logged twice: either order keeps the same event.
        const Logged& again = log[next(log.size())];
        log.push_back({again.event, again.first_entity, next(10) == 0});
        continue;
      }
      Pairs entities;
      if (next(6) != 0) entities.emplace_back("user", users[next(6)]);
      if (!entities.empty() && next(8) == 0) entities.emplace_back("item", "i1");
      std::optional<std::string> experiment;
      if (next(7) == 0) experiment = next(2) ? "X" : "Z";
      const std::string type(1, "TUVW"[next(4)]);
      const std::string first = entities.empty() ? "~" : entities.front().second;
      log.push_back({ev("e" + std::to_string(i), type, at(int(next(12)) + 6, int(next(2))), entities, experiment,
                        attrs({{"price", Value::Num(double(next(9)))}})),
                     first, next(10) == 0});
    }
    const size_t flush_at = next(log.size() + 1);
    std::vector<std::vector<std::string>> across;  // per order: what both orders must share
    for (const bool by_entity : {false, true}) {
      SCOPED_TRACE(by_entity ? "grouped by entity" : "in time order");
      std::vector<const Logged*> written;
      for (const Logged& l : log) written.push_back(&l);
      std::stable_sort(written.begin(), written.end(), [&](const Logged* a, const Logged* b) {
        if (a->late != b->late) return b->late;  // late events come last
        if (by_entity && a->first_entity != b->first_entity) return a->first_entity < b->first_entity;
        return a->event.event_time() < b->event.event_time();
      });
      MemoryEventStore single, batched;
      for (size_t i = 0; i < written.size(); ++i) {
        if (i == flush_at) single.flush_experiment("X");
        (void)single.insert(Event(written[i]->event));
      }
      if (flush_at == written.size()) single.flush_experiment("X");
      for (size_t i = 0; i <= written.size();) {
        // Cut at the flush, and at random lengths.
        const size_t end = std::min(written.size(), i < flush_at ? flush_at : i + next(40) + 1);
        std::vector<Event> batch;
        for (size_t k = i; k < end; ++k) batch.push_back(written[k]->event);
        ASSERT_TRUE(batched.insert_batch(std::move(batch)).has_value());
        if (end == flush_at) batched.flush_experiment("X");
        if (end == written.size()) break;
        i = end;
      }
      EXPECT_EQ(observe(batched), observe(single));
      // The orders differ in ties only, and in the events of X the flush
      // met: compared as sets, without X.
      std::vector<std::string> shared;
      auto ids = [](const std::vector<const Event*>& events) {
        std::vector<std::string> out;
        for (const Event* e : events) {
          if (e->experiment_id() != "X") out.push_back(id_of(e) + "@" + std::to_string(e->event_time().seconds_since_epoch()));
        }
        std::sort(out.begin(), out.end());
        return out;
      };
      for (const auto& id : ids(batched.all_events_memory_store())) shared.push_back(id);
      for (const char* user : users) {
        for (const char* x : {"Y", "Z"}) {
          std::vector<const Event*> history;
          if (const TimeGroupedEvents r = batched.query_entity(key({{"user", user}}), kSwitchOff, x)) {
            for (TimeGroup g : *r) history.insert(history.end(), g.events.begin(), g.events.end());
          }
          shared.push_back(std::string(user) + x);
          for (const auto& id : ids(history)) shared.push_back(id);
        }
      }
      across.push_back(std::move(shared));
    }
    EXPECT_EQ(across[0], across[1]);
  }
}

// Makes each allocation of `insert(store, make())` fail in turn, on a
// store made by `prepare`: an insertion that throws std::bad_alloc leaves
// every answer as `before` and goes in whole when tried again; either way
// the store then answers as `after`, and `then` checks what it does next.
struct Sweep {
  int64_t runs = 0;
  int64_t threw = 0;
};
template <typename Prepare, typename Make, typename Insert>
Sweep fail_each_insertion_allocation(Prepare&& prepare, Make&& make, Insert&& insert, const std::string& before,
                                     const std::string& after,
                                     const std::function<void(MemoryEventStore&)>& then = [](MemoryEventStore&) {}) {
  Sweep sweep;
  sweep.runs = test_support::fail_each_allocation([&](int64_t k) {
    SCOPED_TRACE(k);
    MemoryEventStore s = prepare();
    auto input = make();
    bool failed = false, thrown = false;
    {
      test_support::FailingAllocations fail(k);
      try {
        EXPECT_TRUE(insert(s, std::move(input)).has_value());
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      failed = fail.failed();
    }
    sweep.threw += thrown;
    if (thrown) {
      EXPECT_EQ(observe(s), before);
      EXPECT_TRUE(insert(s, make()).has_value());
    }
    EXPECT_EQ(observe(s), after);
    then(s);
    return failed;
  });
  return sweep;
}

// The batch above into the filled store, failing at each of its
// allocations in turn: it throws std::bad_alloc and leaves every answer as
// before (or, where the failure was one it goes without, stores the
// batch), and the store takes the batch and answers as one that never
// failed.
TEST(MemoryEventStore, RunningOutOfMemoryTakesABatchBack) {
  enum Before { kNotRead, kQueried, kLateNotSortedIn };
  for (const Before before_batch : {kNotRead, kQueried, kLateNotSortedIn}) {
    SCOPED_TRACE(before_batch);
    const auto prepare = [&] {
      MemoryEventStore s = filled_store();
      // The store-wide indexes, built by a first query, take the batch too.
      if (before_batch == kQueried) (void)observe(s);
      // Lists left unsorted by late events no read has sorted in yet: the
      // batch's late events join them, and a take-back keeps them unsorted.
      if (before_batch == kLateNotSortedIn) insert_all(s, late_events());
      return s;
    };
    MemoryEventStore control = prepare();
    const std::string before = observe(control);
    ASSERT_TRUE(control.insert_batch(mixed_batch()).has_value());
    const std::string after = observe(control);
    ASSERT_TRUE(control.insert_batch(mixed_batch()).has_value());
    const std::string again = observe(control);
    const auto [runs, threw] = fail_each_insertion_allocation(
        prepare, mixed_batch, [](MemoryEventStore& s, std::vector<Event> batch) { return s.insert_batch(std::move(batch)); },
        before, after, [&](MemoryEventStore& s) {
          EXPECT_TRUE(s.insert_batch(mixed_batch()).has_value());
          EXPECT_EQ(observe(s), again);
        });
    EXPECT_GT(runs, 50);
    EXPECT_GT(threw, runs / 2);
  }
}

// One event at a time, failing at each allocation of its insertion: an
// event goes in whole or not at all.
TEST(MemoryEventStore, RunningOutOfMemoryTakesAnInsertionBack) {
  const std::vector<std::pair<std::string, std::function<Event()>>> cases = {
      {"new entity", [] { return ev("s", "T", at(10), {{"user", "n0"}}, std::nullopt, attrs({{"price", Value::Num(1)}})); }},
      {"late into a known entity, new type",
       [] { return ev("s", "V", at(8, 30), {{"user", "u1"}, {"item", "i2"}}, std::nullopt, attrs({{"flag", Value::Bool(true)}})); }},
      {"new experiment", [] { return ev("s", "T", at(7), {{"user", "u1"}}, "Z"); }},
      {"late into an experiment", [] { return ev("s", "U", at(8), {{"user", "u1"}, {"item", "i1"}}, "X"); }},
      {"without entities, new type", [] { return ev("s", "W", at(9)); }},
      {"map values", [] {
         event::Attributes m;
         m.emplace(AttributeName("x"), Value::Num(1));
         m.emplace(AttributeName("y"), Value::Str("a long enough text to be allocated"));
         return ev("s", "T", at(12), {{"user", "u0"}}, std::nullopt, attrs({{"m", Value::Map(std::move(m))}}));
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    MemoryEventStore control = filled_store();
    const std::string before = observe(control);
    ASSERT_TRUE(control.insert(make()).has_value());
    const std::string after = observe(control);
    const auto [runs, threw] = fail_each_insertion_allocation(
        filled_store, make, [](MemoryEventStore& s, Event e) { return s.insert(std::move(e)); }, before, after);
    EXPECT_GT(threw, 0);
    EXPECT_GE(runs, threw);
  }
}

// Late events are sorted in by the read after them. That sort failing at
// each of its allocations in turn throws std::bad_alloc from the read and
// leaves the late events to the next read, which answers as if nothing
// failed; so does one after a further late event.
TEST(MemoryEventStore, RunningOutOfMemoryWhileSortingInLateEvents) {
  const auto prepare = [] {
    MemoryEventStore s = filled_store();
    insert_all(s, late_events());
    return s;
  };
  const Event more_late = ev("late3", "U", at(7, 50), {{"user", "u1"}});
  MemoryEventStore control = prepare();
  const std::string sorted_in = observe(control);
  ASSERT_TRUE(control.insert(Event(more_late)).has_value());
  const std::string then_more = observe(control);
  int64_t threw = 0;
  const int64_t runs = test_support::fail_each_allocation([&](int64_t k) {
    SCOPED_TRACE(k);
    MemoryEventStore s = prepare();
    bool failed = false;
    {
      test_support::FailingAllocations fail(k);
      try {
        (void)s.query_entity(key({{"user", "u1"}}), kSwitchOff, std::nullopt);
      } catch (const std::bad_alloc&) {
        ++threw;
      }
      failed = fail.failed();
    }
    EXPECT_EQ(observe(s), sorted_in);
    EXPECT_TRUE(s.insert(Event(more_late)).has_value());
    EXPECT_EQ(observe(s), then_more);
    return failed;
  });
  EXPECT_GT(runs, 3);
  EXPECT_GT(threw, 3);
}

// A copy of a map value that runs out of memory throws and leaves nothing
// broken behind; the one that does not is equal.
TEST(MemoryEventStore, CopyingAMapValueRunsOutOfMemoryCleanly) {
  event::Attributes inner;
  for (int i = 0; i < 20; ++i) inner.emplace(AttributeName("k" + std::to_string(i)), Value::Str(std::string(40, 'a' + i % 26)));
  event::Attributes nums;
  for (int i = 0; i < 20; ++i) nums.emplace(AttributeName("n" + std::to_string(i)), Value::Num(float(i)));
  event::Attributes outer;
  outer.emplace(AttributeName("inner"), Value::Map(std::move(inner)));
  outer.emplace(AttributeName("nums"), Value::Map(std::move(nums)));
  const Value v = Value::Map(std::move(outer));
  int64_t threw = 0;
  const int64_t runs = test_support::fail_each_allocation([&](int64_t k) {
    test_support::FailingAllocations fail(k);
    try {
      const Value copy = v;
      EXPECT_TRUE(copy == v);
    } catch (const std::bad_alloc&) {
      ++threw;
    }
    fail.stop_failing();
    EXPECT_EQ(fail.balance(), 0);
    return fail.failed();
  });
  EXPECT_EQ(threw, runs);
  EXPECT_GT(runs, 20);
}

// Inserts `batch` into `s` with an interrupt whose check fires at its n-th
// asking, counted in `polls`. Each asking takes longer than the interrupt's
// interval (and its coarse clock's tick), so that every poll asks it.
BatchInserted insert_interrupted_at(MemoryEventStore& s, std::vector<Event> batch, int n, int& polls) {
  const auto check = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    return ++polls == n;
  };
  platform::Interrupt interrupt(check);
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  return s.insert_batch(std::move(batch), &interrupt);
}

// An interrupt that fires at each poll of a batch's phases in turn (the
// checks, the insertions): the batch is refused as interrupted and taken
// back whole.
TEST(MemoryEventStore, AnInterruptTakesABatchBack) {
  // Enough events for several polls per phase, late ones in several lists.
  const auto batch = [] {
    std::vector<Event> events;
    for (int i = 0; i < 1100; ++i) {
      const std::string user = "u" + std::to_string(i % 3);
      events.push_back(ev("i" + std::to_string(i), "T", at(i % 2 ? 7 : 20, i % 60), {{"user", user}},
                          i % 5 == 0 ? std::optional<std::string>("X") : std::nullopt));
    }
    return events;
  };
  MemoryEventStore control = filled_store();
  const std::string before = observe(control);
  ASSERT_TRUE(control.insert_batch(batch()).has_value());
  const std::string after = observe(control);
  int fired_at = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    MemoryEventStore s = filled_store();
    int polls = 0;
    BatchInserted r = insert_interrupted_at(s, batch(), n, polls);
    if (polls < n) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(observe(s), after);
      break;
    }
    fired_at = n;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.to_string(), platform::interrupted().to_string());
    EXPECT_EQ(observe(s), before);
    ASSERT_TRUE(s.insert_batch(batch()).has_value());
    EXPECT_EQ(observe(s), after);
  }
  // The checks and the insertions polled twice each.
  EXPECT_GE(fired_at, 2 + 2);
}

// What observe() looks at, and every list of the entities large_batch()
// names (its users, its items in experiment X).
std::string observe_all(const MemoryEventStore& s) {
  std::string out = observe(s);
  for (int k = 0; k < 300; ++k) {
    out += " / " + render(s.query_entity(key({{"user", "u" + std::to_string(k)}}), kSwitchOff, std::nullopt));
  }
  for (int k = 0; k < 40; ++k) {
    out += " / " + render(s.query_entity(key({{"item", "i" + std::to_string(k)}}), kSwitchOff, "X"));
  }
  return out;
}

// 40,000 events of 300 users at random times (late ones in every list),
// some with an id, some with an item too, some of experiment X, some
// without entities.
std::vector<Event> large_batch(uint64_t seed = 7) {
  std::vector<Event> events;
  uint64_t state = seed;
  for (int i = 0; i < 40000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const uint64_t r = state >> 33;
    Pairs entities;
    if (i % 50 != 0) entities.push_back({"user", "u" + std::to_string(r % 300)});
    if (i % 7 == 0) entities.push_back({"item", "i" + std::to_string(r % 40)});
    events.push_back(ev(i % 10 == 0 ? "p" + std::to_string(seed) + "_" + std::to_string(i) : "", i % 3 ? "T" : "U",
                        at(int(r % 24), int(r % 60)), entities,
                        i % 20 == 1 ? std::optional<std::string>("X") : std::nullopt));
  }
  return events;
}

// A bulk load's store, its lists filled once its batches are in, answers
// as the store the same batches went into one after the other; from empty
// and from a filled store, one batch or several.
TEST(MemoryEventStore, ListsFilledAfterABulkLoadAgreeWithBatches) {
  for (const bool filled : {false, true}) {
    for (const int n_batches : {1, 3}) {
      SCOPED_TRACE(std::to_string(filled) + " " + std::to_string(n_batches));
      const auto start = [&] { return filled ? filled_store() : MemoryEventStore(); };
      MemoryEventStore control = start(), bulk = start();
      bulk.defer_lists();
      for (int b = 0; b < n_batches; ++b) {
        ASSERT_TRUE(control.insert_batch(large_batch(uint64_t(b))).has_value());
        ASSERT_TRUE(bulk.insert_batch(large_batch(uint64_t(b))).has_value());
      }
      ASSERT_TRUE(bulk.build_lists(nullptr));
      EXPECT_EQ(observe_all(bulk), observe_all(control));
      // And it goes on as a store like any other.
      ASSERT_TRUE(control.insert_batch(mixed_batch()).has_value());
      ASSERT_TRUE(bulk.insert_batch(mixed_batch()).has_value());
      EXPECT_EQ(observe_all(bulk), observe_all(control));
    }
  }
  // Interrupted, the filling stops: the store is only flushed then. (On
  // one thread the lists were filled as the events came: nothing stops.)
  MemoryEventStore bulk;
  bulk.defer_lists();
  ASSERT_TRUE(bulk.insert_batch(large_batch()).has_value());
  const auto at_once = [] { return true; };
  platform::Interrupt interrupt(at_once);
  ASSERT_TRUE(interrupt.check());
  EXPECT_EQ(bulk.build_lists(&interrupt), platform::pool::thread_count() < 2);
  bulk.flush();
  EXPECT_EQ(observe(bulk), observe(MemoryEventStore()));
}

// A batch large enough to be taken back on the pool's threads, interrupted
// part way through its insertion or through the filling of its lists (each
// list's entries then taken back by the thread its entity falls to),
// leaves every answer as before, and stores whole when tried again. Late
// events, ids, two entities, events of an experiment and without entities
// are all in it.
TEST(MemoryEventStore, AnInterruptTakesALargeBatchBackOnThePool) {
  const auto batch = [] { return large_batch(); };
  MemoryEventStore control = filled_store();
  const std::string before = observe_all(control);
  ASSERT_TRUE(control.insert_batch(batch()).has_value());
  const std::string after = observe_all(control);
  // Whether the batch, stopped at the n-th poll, was taken back whole
  // (false: it polled fewer times, and stored whole).
  const auto taken_back_at = [&](int n) {
    SCOPED_TRACE(n);
    MemoryEventStore s = filled_store();
    int polls = 0;
    BatchInserted r = insert_interrupted_at(s, batch(), n, polls);
    if (r.has_value()) {
      EXPECT_LT(polls, n) << "stored although interrupted";
      return false;
    }
    EXPECT_EQ(r.error().error.to_string(), platform::interrupted().to_string());
    EXPECT_EQ(observe_all(s), before);
    EXPECT_TRUE(s.insert_batch(batch()).has_value());
    EXPECT_EQ(observe_all(s), after);
    return true;
  };
  // The checks poll about 40 times, the insertion as often: stopped with a
  // third and two thirds of the batch in.
  EXPECT_TRUE(taken_back_at(55));
  EXPECT_TRUE(taken_back_at(68));
  // Then the filling of the lists on the pool polls, as often as the
  // calling thread takes a part: stopped at about the last of its polls.
  int all_polls = 0;
  {
    MemoryEventStore s = filled_store();
    ASSERT_TRUE(insert_interrupted_at(s, batch(), -1, all_polls).has_value());
  }
  int n = all_polls;
  while (n > 68 && !taken_back_at(n)) --n;
  EXPECT_GT(n, 68);
}

}  // namespace
}  // namespace veltrane::event_store::row_event_store::memory_event_store
