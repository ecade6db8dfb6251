// Records shared by the store, the evaluator and the query driver: the
// query switches, the values of variable definitions and the event scope;
// and the helpers of event selection that need no evaluation.
//
// Thread safety: plain data; const access may be concurrent.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/event_store/time_grouped_events.h"
#include "engine/platform/datetime.h"
#include "engine/value.h"

namespace veltrane::event_index {

// The switches of one query. Intentionally copyable.
struct QueryConfig {
  // Evaluate the entities of the query on the worker pool.
  bool parallel = false;
  // How the store's entity window queries cut a window: true (start, end],
  // false [start, end).
  bool include_events_on_obs_date = false;
  friend bool operator==(const QueryConfig&, const QueryConfig&) = default;
};

// Variable name (without its at-sign) -> observation date-time -> the value
// the variable's definition gave at that date-time.
using VariableValues =
    absl::flat_hash_map<std::string, absl::flat_hash_map<platform::DateTime, value::Value>>;

// Which events an aggregation reads for an entity. Intentionally copyable.
struct EventScopeConfig {
  // The events of the entities of the current entity key whose type is listed.
  struct RelatedEntitiesEvents {
    std::vector<event::EntityType> entity_types;  // may be empty
    friend bool operator==(const RelatedEntitiesEvents&, const RelatedEntitiesEvents&) = default;
  };
  // The events of all entities in the window.
  struct AllEvents {
    friend bool operator==(const AllEvents&, const AllEvents&) = default;
  };

  std::variant<RelatedEntitiesEvents, AllEvents> scope;
  friend bool operator==(const EventScopeConfig&, const EventScopeConfig&) = default;
};

// The event type an aggregation may ask the store for: its from clause as
// written, else the one its where condition pins (check_event_type_index),
// else none. It only narrows the store query: the where condition is still
// applied to every event.
std::optional<std::string> check_agg_event_type_index(const ast::core::AggrExpr& aggr);

// The text s of the first `event_type = 's'` (or `'s' = event_type`) found
// through the top of the condition and the conjunctions below it, left
// before right; none for anything else (or, not, !=, in, ...). The depth is
// that of the tree, which the tree builder caps.
std::optional<std::string> check_event_type_index(const ast::core::Expr& condition);

// The events of all groups in group order (ascending time), each group's in
// the store's order; an absent answer gives none. The events themselves are
// borrowed from the store, never copied.
std::vector<const event::Event*> concat_events(const event_store::TimeGroupedEvents& groups);

}  // namespace veltrane::event_index
