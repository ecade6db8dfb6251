// PostgresEventStore: the place of a database-backed store. Nothing builds
// one; every operation stops the call with an internal failure ("not
// implemented", or "not yet implemented" for the store-wide queries,
// filtering, lookups by id, the listings and the event count).
//
// Thread safety: holds nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/event_index_fwd.h"
#include "engine/event_store/schema.h"
#include "engine/event_store/time_grouped_events.h"
#include "engine/interval.h"
#include "engine/platform/error.h"

namespace veltrane::event_store::postgres::postgres_event_store {

using event::Entities;
using event::Entity;
using event::Event;
using event_index::QueryConfig;
using event_index::VariableValues;
using interval::NaiveDateTimeInterval;

// The operations of the store interface, in its order; each one throws
// InternalFailure.
class PostgresEventStore {
 public:
  [[nodiscard]] Result<void> insert(Event event);
  [[nodiscard]] Result<void> insert_batch(std::vector<Event> events);
  std::vector<Entity> get_entities(std::optional<std::string_view> experiment_id) const;
  [[nodiscard]] Result<void> update_schema(const Event& event);
  TimeGroupedEvents query_entity_event_type(const Entities& key, std::string_view event_type,
                                            const std::optional<NaiveDateTimeInterval>& window,
                                            const QueryConfig& config,
                                            std::optional<std::string_view> experiment_id) const;
  TimeGroupedEvents query_entity_interval(const Entities& key,
                                          const std::optional<NaiveDateTimeInterval>& window,
                                          const QueryConfig& config,
                                          std::optional<std::string_view> experiment_id) const;
  TimeGroupedEvents query_entity(const Entities& key, const QueryConfig& config,
                                 std::optional<std::string_view> experiment_id) const;
  TimeGroupedEvents query_event_type(std::string_view event_type,
                                     const std::optional<NaiveDateTimeInterval>& window) const;
  TimeGroupedEvents query_interval(const NaiveDateTimeInterval& window) const;
  [[nodiscard]] Result<std::vector<const Event*>> filter_events(
      const ast::core::Expr& condition, const QueryConfig& config,
      const VariableValues& variables) const;
  const Event* get_event_by_id(std::string_view event_id) const;
  [[nodiscard]] Result<std::vector<const Event*>> all_events() const;
  [[nodiscard]] Result<std::vector<const Event*>> all_events_sorted() const;
  std::optional<ValueTypeSet> get_attribute_value_type(const value::AttributeName& name) const;
  size_t n_entities() const;
  void flush();
  void flush_experiments();
  void flush_experiment(std::string_view experiment_id);
  Schema get_schema() const;
  size_t get_n_events() const;

  // The window queries into a caller-owned buffer: as the by-value forms.
  bool query_entity_event_type(const Entities& key, std::string_view event_type,
                               const std::optional<NaiveDateTimeInterval>& window,
                               const QueryConfig& config, std::optional<std::string_view> experiment_id,
                               TimeGroups& out) const;
  bool query_entity_interval(const Entities& key, const std::optional<NaiveDateTimeInterval>& window,
                             const QueryConfig& config, std::optional<std::string_view> experiment_id,
                             TimeGroups& out) const;
  bool query_entity(const Entities& key, const QueryConfig& config,
                    std::optional<std::string_view> experiment_id, TimeGroups& out) const;
  bool query_event_type(std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window,
                        TimeGroups& out) const;
  bool query_interval(const NaiveDateTimeInterval& window, TimeGroups& out) const;
};

}  // namespace veltrane::event_store::postgres::postgres_event_store
