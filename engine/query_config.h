// The records of a query that the layers below the engine context read:
// the query switches, the event scope and the values of variable
// definitions. They keep the engine context's namespace, whose records they
// are (engine/event_index.h includes this header), but live below the store,
// which takes them as arguments.
//
// Thread safety: plain data; const access may be concurrent.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/event.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/value.h"

namespace veltrane::event_index {

// The switches of one query. Intentionally copyable.
struct QueryConfig {
  // Evaluate the entities of the query on the worker pool.
  bool parallel = false;
  // How the store's entity window queries cut a window: true (start, end],
  // false [start, end).
  bool include_events_on_obs_date = false;

  // Reads the JSON form: an object (unknown keys skipped) or an array of
  // at most two booleans; every switch left out is false. Errors end with
  // " at line L column C".
  static Result<QueryConfig> deserialize(std::string_view json);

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

  // Reads the JSON form: {"RelatedEntitiesEvents": [types...]}, or
  // "AllEvents" / {"AllEvents": null}. Errors end with " at line L column C".
  static Result<EventScopeConfig> deserialize(std::string_view json);

  friend bool operator==(const EventScopeConfig&, const EventScopeConfig&) = default;
};

}  // namespace veltrane::event_index
