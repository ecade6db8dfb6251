// EventStore: the interface through which the engine puts events into a
// store, reads them back and maintains the store; and EventStoreImpl, the
// store value the engine context holds.
//
// EventStoreImpl is a closed union over the implementations (the in-memory
// store, and the database placeholder that nothing builds) and forwards each
// operation to the one it holds: its one dispatch is the union's, with no
// virtual call. Callers that need an owned handle without knowing the
// implementation (the observation-date materialisation) take
// make_event_store_handle, an EventStore over a copy. Callers that hold an
// EventStoreImpl and sit on a hot path (the evaluator) may take memory() and
// call the in-memory store directly.
//
// Copies of an EventStoreImpl share the store's state (see
// MemoryEventStore): copying is cheap and copies no event. Events handed out
// are borrowed under MemoryEventStore's lifetime rule.
//
// Thread safety: as the held store; the handle adds no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/event_index_fwd.h"
#include "engine/event_store/postgres/postgres_event_store.h"
#include "engine/event_store/row_event_store/memory_event_store.h"
#include "engine/event_store/schema.h"
#include "engine/event_store/time_grouped_events.h"
#include "engine/interval.h"
#include "engine/platform/error.h"

namespace veltrane::event_store {

using event::Entities;
using event::Entity;
using event::Event;
using event_index::QueryConfig;
using event_index::VariableValues;
using interval::NaiveDateTimeInterval;
using postgres::postgres_event_store::PostgresEventStore;
using row_event_store::memory_event_store::MemoryEventStore;

// The twenty store operations, in their fixed order. The contracts are
// those of MemoryEventStore's operations of the same names; all_events and
// all_events_sorted may fail in other stores.
class EventStore {
 public:
  virtual ~EventStore() = default;

  [[nodiscard]] virtual Result<void> insert(Event event) = 0;
  [[nodiscard]] virtual Result<void> insert_batch(std::vector<Event> events) = 0;
  virtual std::vector<Entity> get_entities(std::optional<std::string_view> experiment_id) const = 0;
  [[nodiscard]] virtual Result<void> update_schema(const Event& event) = 0;
  virtual TimeGroupedEvents query_entity_event_type(
      const Entities& key, std::string_view event_type,
      const std::optional<NaiveDateTimeInterval>& window, const QueryConfig& config,
      std::optional<std::string_view> experiment_id) const = 0;
  virtual TimeGroupedEvents query_entity_interval(const Entities& key,
                                                  const std::optional<NaiveDateTimeInterval>& window,
                                                  const QueryConfig& config,
                                                  std::optional<std::string_view> experiment_id) const = 0;
  virtual TimeGroupedEvents query_entity(const Entities& key, const QueryConfig& config,
                                         std::optional<std::string_view> experiment_id) const = 0;
  virtual TimeGroupedEvents query_event_type(
      std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window) const = 0;
  virtual TimeGroupedEvents query_interval(const NaiveDateTimeInterval& window) const = 0;
  [[nodiscard]] virtual Result<std::vector<const Event*>> filter_events(
      const ast::core::Expr& condition, const QueryConfig& config,
      const VariableValues& variables) const = 0;
  virtual const Event* get_event_by_id(std::string_view event_id) const = 0;
  // Every stored event in event-table order.
  [[nodiscard]] virtual Result<std::vector<const Event*>> all_events() const = 0;
  // all_events sorted by event time, ascending; events at one time keep
  // their all_events order.
  [[nodiscard]] virtual Result<std::vector<const Event*>> all_events_sorted() const = 0;
  virtual std::optional<ValueTypeSet> get_attribute_value_type(
      const value::AttributeName& name) const = 0;
  virtual size_t n_entities() const = 0;
  virtual void flush() = 0;
  virtual void flush_experiments() = 0;
  virtual void flush_experiment(std::string_view experiment_id) = 0;
  virtual Schema get_schema() const = 0;
  virtual size_t get_n_events() const = 0;

 protected:
  EventStore() = default;
  EventStore(const EventStore&) = default;
  EventStore& operator=(const EventStore&) = default;
};

class EventStoreImpl final {
 public:
  using Repr = std::variant<MemoryEventStore, PostgresEventStore>;

  // Implicit, as a union converts from its alternatives: the in-memory store
  // hands itself to its condition evaluator, which holds it as this handle.
  EventStoreImpl(MemoryEventStore store) : repr_(std::move(store)) {}
  explicit EventStoreImpl(PostgresEventStore store) : repr_(std::move(store)) {}
  // Copies share the held store's state.
  EventStoreImpl(const EventStoreImpl&) = default;
  EventStoreImpl& operator=(const EventStoreImpl&) = default;

  const Repr& repr() const { return repr_; }
  // The in-memory store, or nullptr for the placeholder.
  const MemoryEventStore* memory() const { return std::get_if<MemoryEventStore>(&repr_); }
  MemoryEventStore* memory() { return std::get_if<MemoryEventStore>(&repr_); }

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

  // The window queries into a caller-owned buffer (see MemoryEventStore).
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

 private:
  Repr repr_;
};

// An owned EventStore over a copy of `store` (sharing its state).
std::unique_ptr<EventStore> make_event_store_handle(const EventStoreImpl& store);

}  // namespace veltrane::event_store
