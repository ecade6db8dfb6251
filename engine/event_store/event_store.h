// EventStore: the interface through which the engine puts events into a
// store, reads them back and maintains the store; and EventStoreImpl, the
// store value the engine context holds.
//
// EventStoreImpl is a closed union over the implementations (the in-memory
// store, and the database placeholder that nothing builds) and forwards each
// operation to the one it holds. It also implements EventStore, so a copy
// can be handed out as an owned std::unique_ptr<EventStore> to callers that
// need not know the implementation (the observation-date materialisation).
// Callers that hold an EventStoreImpl and sit on a hot path (the evaluator)
// take memory() and call the in-memory store directly, without virtual
// dispatch.
//
// Copies of an EventStoreImpl share the store's state (see
// MemoryEventStore): copying is cheap and copies no event. Events handed out
// are borrowed under MemoryEventStore's lifetime rule.
//
// Thread safety: as the held store; the handle adds no lock.
#pragma once

#include <cstddef>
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

class EventStoreImpl final : public EventStore {
 public:
  using Repr = std::variant<MemoryEventStore, PostgresEventStore>;

  explicit EventStoreImpl(MemoryEventStore store) : repr_(std::move(store)) {}
  explicit EventStoreImpl(PostgresEventStore store) : repr_(std::move(store)) {}
  // Copies share the held store's state.
  EventStoreImpl(const EventStoreImpl&) = default;
  EventStoreImpl& operator=(const EventStoreImpl&) = default;

  const Repr& repr() const { return repr_; }
  // The in-memory store, or nullptr for the placeholder.
  const MemoryEventStore* memory() const { return std::get_if<MemoryEventStore>(&repr_); }
  MemoryEventStore* memory() { return std::get_if<MemoryEventStore>(&repr_); }

  [[nodiscard]] Result<void> insert(Event event) override;
  [[nodiscard]] Result<void> insert_batch(std::vector<Event> events) override;
  std::vector<Entity> get_entities(std::optional<std::string_view> experiment_id) const override;
  [[nodiscard]] Result<void> update_schema(const Event& event) override;
  TimeGroupedEvents query_entity_event_type(const Entities& key, std::string_view event_type,
                                            const std::optional<NaiveDateTimeInterval>& window,
                                            const QueryConfig& config,
                                            std::optional<std::string_view> experiment_id) const override;
  TimeGroupedEvents query_entity_interval(const Entities& key,
                                          const std::optional<NaiveDateTimeInterval>& window,
                                          const QueryConfig& config,
                                          std::optional<std::string_view> experiment_id) const override;
  TimeGroupedEvents query_entity(const Entities& key, const QueryConfig& config,
                                 std::optional<std::string_view> experiment_id) const override;
  TimeGroupedEvents query_event_type(std::string_view event_type,
                                     const std::optional<NaiveDateTimeInterval>& window) const override;
  TimeGroupedEvents query_interval(const NaiveDateTimeInterval& window) const override;
  [[nodiscard]] Result<std::vector<const Event*>> filter_events(
      const ast::core::Expr& condition, const QueryConfig& config,
      const VariableValues& variables) const override;
  const Event* get_event_by_id(std::string_view event_id) const override;
  [[nodiscard]] Result<std::vector<const Event*>> all_events() const override;
  [[nodiscard]] Result<std::vector<const Event*>> all_events_sorted() const override;
  std::optional<ValueTypeSet> get_attribute_value_type(const value::AttributeName& name) const override;
  size_t n_entities() const override;
  void flush() override;
  void flush_experiments() override;
  void flush_experiment(std::string_view experiment_id) override;
  Schema get_schema() const override;
  size_t get_n_events() const override;

 private:
  Repr repr_;
};

}  // namespace veltrane::event_store
