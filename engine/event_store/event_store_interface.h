// EventStore: the interface through which the engine puts events into a
// store, reads them back and maintains the store. MemoryEventStore,
// PostgresEventStore and EventStoreImpl implement it, each operation marked
// `override`, so the compiler holds every implementation to the signatures
// of the one table below.
//
// Thread safety: as the implementation's.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/event_store/schema.h"
#include "engine/event_store/time_grouped_events.h"
#include "engine/interval.h"
#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"
#include "engine/query_config.h"

namespace veltrane::event_store {

using event::Entities;
using event::Entity;
using event::Event;
using event_index::QueryConfig;
using event_index::VariableValues;
using interval::NaiveDateTimeInterval;

// A batch insertion's outcome: the number of events stored, or the refused
// event's position in the batch and the refusal.
using BatchInserted = std::expected<size_t, ItemFailure>;

// The store operations, one row each: X(result, name, (parameters),
// (arguments), qualifier). The first twenty are the interface's operations in
// their fixed order; the contracts are those of MemoryEventStore's operations
// of the same names (all_events and all_events_sorted may fail in other
// stores). The last five are the window queries into a caller-owned buffer
// (see MemoryEventStore), which the evaluator takes on its hot path. Expanded
// inside this namespace or one below it, where the short names above hold.
#define VELTRANE_EVENT_STORE_OPERATIONS(X)                                                              \
  X(Result<void>, insert, (Event event), (std::move(event)), )                                          \
  X(BatchInserted, insert_batch, (std::vector<Event> events, platform::Interrupt* interrupt),             \
    (std::move(events), interrupt), )                                                                   \
  X(std::vector<Entity>, get_entities, (std::optional<std::string_view> experiment_id), (experiment_id), \
    const)                                                                                              \
  X(Result<void>, update_schema, (const Event& event), (event), )                                       \
  X(TimeGroupedEvents, query_entity_event_type,                                                         \
    (const Entities& key, std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window, \
     const QueryConfig& config, std::optional<std::string_view> experiment_id),                         \
    (key, event_type, window, config, experiment_id), const)                                            \
  X(TimeGroupedEvents, query_entity_interval,                                                           \
    (const Entities& key, const std::optional<NaiveDateTimeInterval>& window, const QueryConfig& config, \
     std::optional<std::string_view> experiment_id),                                                    \
    (key, window, config, experiment_id), const)                                                        \
  X(TimeGroupedEvents, query_entity,                                                                    \
    (const Entities& key, const QueryConfig& config, std::optional<std::string_view> experiment_id),    \
    (key, config, experiment_id), const)                                                                \
  X(TimeGroupedEvents, query_event_type,                                                                \
    (std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window), (event_type, window), \
    const)                                                                                              \
  X(TimeGroupedEvents, query_interval, (const NaiveDateTimeInterval& window), (window), const)          \
  X(Result<std::vector<const Event*>>, filter_events,                                                   \
    (const ast::core::Expr& condition, const QueryConfig& config, const VariableValues& variables,      \
     platform::Interrupt* interrupt),                                                                   \
    (condition, config, variables, interrupt), const)                                                   \
  X(const Event*, get_event_by_id, (std::string_view event_id), (event_id), const)                      \
  X(Result<std::vector<const Event*>>, all_events, (), (), const)                                       \
  X(Result<std::vector<const Event*>>, all_events_sorted, (), (), const)                                \
  X(std::optional<ValueTypeSet>, get_attribute_value_type, (const value::AttributeName& name), (name),  \
    const)                                                                                              \
  X(size_t, n_entities, (), (), const)                                                                  \
  X(void, flush, (), (), )                                                                              \
  X(void, flush_experiments, (), (), )                                                                  \
  X(void, flush_experiment, (std::string_view experiment_id), (experiment_id), )                        \
  X(Schema, get_schema, (), (), const)                                                                  \
  X(size_t, get_n_events, (), (), const)                                                                \
  X(bool, query_entity_event_type,                                                                      \
    (const Entities& key, std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window, \
     const QueryConfig& config, std::optional<std::string_view> experiment_id, TimeGroups& out),        \
    (key, event_type, window, config, experiment_id, out), const)                                       \
  X(bool, query_entity_interval,                                                                        \
    (const Entities& key, const std::optional<NaiveDateTimeInterval>& window, const QueryConfig& config, \
     std::optional<std::string_view> experiment_id, TimeGroups& out),                                   \
    (key, window, config, experiment_id, out), const)                                                   \
  X(bool, query_entity,                                                                                 \
    (const Entities& key, const QueryConfig& config, std::optional<std::string_view> experiment_id,     \
     TimeGroups& out),                                                                                  \
    (key, config, experiment_id, out), const)                                                           \
  X(bool, query_event_type,                                                                             \
    (std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window, TimeGroups& out), \
    (event_type, window, out), const)                                                                   \
  X(bool, query_interval, (const NaiveDateTimeInterval& window, TimeGroups& out), (window, out), const)

// Declares one operation of the table as an override, for an implementation
// that defines it out of line.
#define VELTRANE_EVENT_STORE_OVERRIDE(result, name, parameters, arguments, qualifier) \
  result name parameters qualifier override;

class EventStore {
 public:
  virtual ~EventStore() = default;

#define VELTRANE_EVENT_STORE_PURE(result, name, parameters, arguments, qualifier) \
  virtual result name parameters qualifier = 0;
  VELTRANE_EVENT_STORE_OPERATIONS(VELTRANE_EVENT_STORE_PURE)
#undef VELTRANE_EVENT_STORE_PURE

 protected:
  // Copied and assigned only as part of an implementation (no slicing).
  EventStore() = default;
  EventStore(const EventStore&) = default;
  EventStore& operator=(const EventStore&) = default;
};

}  // namespace veltrane::event_store
