#include "engine/event_store/event_store.h"

#include <algorithm>
#include <utility>

namespace veltrane::event_store {

#define VT_FORWARD(...) std::visit([&](auto& s) { return s.__VA_ARGS__; }, repr_)

Result<void> EventStoreImpl::insert(Event event) { return VT_FORWARD(insert(std::move(event))); }

Result<void> EventStoreImpl::insert_batch(std::vector<Event> events) {
  return VT_FORWARD(insert_batch(std::move(events)));
}

std::vector<Entity> EventStoreImpl::get_entities(std::optional<std::string_view> experiment_id) const {
  return VT_FORWARD(get_entities(experiment_id));
}

Result<void> EventStoreImpl::update_schema(const Event& event) { return VT_FORWARD(update_schema(event)); }

TimeGroupedEvents EventStoreImpl::query_entity_event_type(
    const Entities& key, std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window,
    const QueryConfig& config, std::optional<std::string_view> experiment_id) const {
  return VT_FORWARD(query_entity_event_type(key, event_type, window, config, experiment_id));
}

TimeGroupedEvents EventStoreImpl::query_entity_interval(
    const Entities& key, const std::optional<NaiveDateTimeInterval>& window, const QueryConfig& config,
    std::optional<std::string_view> experiment_id) const {
  return VT_FORWARD(query_entity_interval(key, window, config, experiment_id));
}

TimeGroupedEvents EventStoreImpl::query_entity(const Entities& key, const QueryConfig& config,
                                               std::optional<std::string_view> experiment_id) const {
  return VT_FORWARD(query_entity(key, config, experiment_id));
}

TimeGroupedEvents EventStoreImpl::query_event_type(
    std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window) const {
  return VT_FORWARD(query_event_type(event_type, window));
}

TimeGroupedEvents EventStoreImpl::query_interval(const NaiveDateTimeInterval& window) const {
  return VT_FORWARD(query_interval(window));
}

Result<std::vector<const Event*>> EventStoreImpl::filter_events(const ast::core::Expr& condition,
                                                                const QueryConfig& config,
                                                                const VariableValues& variables) const {
  return VT_FORWARD(filter_events(condition, config, variables));
}

const Event* EventStoreImpl::get_event_by_id(std::string_view event_id) const {
  return VT_FORWARD(get_event_by_id(event_id));
}

Result<std::vector<const Event*>> EventStoreImpl::all_events() const {
  return std::visit([](auto& s) -> Result<std::vector<const Event*>> { return s.all_events(); }, repr_);
}

Result<std::vector<const Event*>> EventStoreImpl::all_events_sorted() const {
  if (const PostgresEventStore* p = std::get_if<PostgresEventStore>(&repr_)) return p->all_events_sorted();
  std::vector<const Event*> events = VT_TRY(all_events());
  // Stable: events at one time keep event-table order, so observation dates
  // derived from events, and the entity order, are the same in every run.
  std::stable_sort(events.begin(), events.end(),
            [](const Event* a, const Event* b) { return a->event_time < b->event_time; });
  return events;
}

std::optional<ValueTypeSet> EventStoreImpl::get_attribute_value_type(const value::AttributeName& name) const {
  return VT_FORWARD(get_attribute_value_type(name));
}

size_t EventStoreImpl::n_entities() const { return VT_FORWARD(n_entities()); }

void EventStoreImpl::flush() { VT_FORWARD(flush()); }

void EventStoreImpl::flush_experiments() { VT_FORWARD(flush_experiments()); }

void EventStoreImpl::flush_experiment(std::string_view experiment_id) {
  VT_FORWARD(flush_experiment(experiment_id));
}

Schema EventStoreImpl::get_schema() const { return VT_FORWARD(get_schema()); }

size_t EventStoreImpl::get_n_events() const { return VT_FORWARD(get_n_events()); }

bool EventStoreImpl::query_entity_event_type(const Entities& key, std::string_view event_type,
                                             const std::optional<NaiveDateTimeInterval>& window,
                                             const QueryConfig& config,
                                             std::optional<std::string_view> experiment_id,
                                             TimeGroups& out) const {
  return VT_FORWARD(query_entity_event_type(key, event_type, window, config, experiment_id, out));
}

bool EventStoreImpl::query_entity_interval(const Entities& key,
                                           const std::optional<NaiveDateTimeInterval>& window,
                                           const QueryConfig& config,
                                           std::optional<std::string_view> experiment_id,
                                           TimeGroups& out) const {
  return VT_FORWARD(query_entity_interval(key, window, config, experiment_id, out));
}

bool EventStoreImpl::query_entity(const Entities& key, const QueryConfig& config,
                                  std::optional<std::string_view> experiment_id, TimeGroups& out) const {
  return VT_FORWARD(query_entity(key, config, experiment_id, out));
}

bool EventStoreImpl::query_event_type(std::string_view event_type,
                                      const std::optional<NaiveDateTimeInterval>& window,
                                      TimeGroups& out) const {
  return VT_FORWARD(query_event_type(event_type, window, out));
}

bool EventStoreImpl::query_interval(const NaiveDateTimeInterval& window, TimeGroups& out) const {
  return VT_FORWARD(query_interval(window, out));
}

#undef VT_FORWARD

namespace {

// The owned handle: the interface's virtual call, then the union's.
class EventStoreHandle final : public EventStore {
 public:
  explicit EventStoreHandle(EventStoreImpl store) : store_(std::move(store)) {}

  Result<void> insert(Event event) override { return store_.insert(std::move(event)); }
  Result<void> insert_batch(std::vector<Event> events) override {
    return store_.insert_batch(std::move(events));
  }
  std::vector<Entity> get_entities(std::optional<std::string_view> experiment_id) const override {
    return store_.get_entities(experiment_id);
  }
  Result<void> update_schema(const Event& event) override { return store_.update_schema(event); }
  TimeGroupedEvents query_entity_event_type(const Entities& key, std::string_view event_type,
                                            const std::optional<NaiveDateTimeInterval>& window,
                                            const QueryConfig& config,
                                            std::optional<std::string_view> experiment_id) const override {
    return store_.query_entity_event_type(key, event_type, window, config, experiment_id);
  }
  TimeGroupedEvents query_entity_interval(const Entities& key,
                                          const std::optional<NaiveDateTimeInterval>& window,
                                          const QueryConfig& config,
                                          std::optional<std::string_view> experiment_id) const override {
    return store_.query_entity_interval(key, window, config, experiment_id);
  }
  TimeGroupedEvents query_entity(const Entities& key, const QueryConfig& config,
                                 std::optional<std::string_view> experiment_id) const override {
    return store_.query_entity(key, config, experiment_id);
  }
  TimeGroupedEvents query_event_type(std::string_view event_type,
                                     const std::optional<NaiveDateTimeInterval>& window) const override {
    return store_.query_event_type(event_type, window);
  }
  TimeGroupedEvents query_interval(const NaiveDateTimeInterval& window) const override {
    return store_.query_interval(window);
  }
  Result<std::vector<const Event*>> filter_events(const ast::core::Expr& condition,
                                                  const QueryConfig& config,
                                                  const VariableValues& variables) const override {
    return store_.filter_events(condition, config, variables);
  }
  const Event* get_event_by_id(std::string_view event_id) const override {
    return store_.get_event_by_id(event_id);
  }
  Result<std::vector<const Event*>> all_events() const override { return store_.all_events(); }
  Result<std::vector<const Event*>> all_events_sorted() const override { return store_.all_events_sorted(); }
  std::optional<ValueTypeSet> get_attribute_value_type(const value::AttributeName& name) const override {
    return store_.get_attribute_value_type(name);
  }
  size_t n_entities() const override { return store_.n_entities(); }
  void flush() override { store_.flush(); }
  void flush_experiments() override { store_.flush_experiments(); }
  void flush_experiment(std::string_view experiment_id) override { store_.flush_experiment(experiment_id); }
  Schema get_schema() const override { return store_.get_schema(); }
  size_t get_n_events() const override { return store_.get_n_events(); }

 private:
  EventStoreImpl store_;
};

}  // namespace

std::unique_ptr<EventStore> make_event_store_handle(const EventStoreImpl& store) {
  return std::make_unique<EventStoreHandle>(store);
}

}  // namespace veltrane::event_store
