// Records shared by the store, the evaluator and the query driver: the
// query switches and the values of variable definitions.
//
// Thread safety: plain data; const access may be concurrent.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/event.h"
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

}  // namespace veltrane::event_index
