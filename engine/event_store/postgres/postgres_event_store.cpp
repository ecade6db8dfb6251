#include "engine/event_store/postgres/postgres_event_store.h"

namespace veltrane::event_store::postgres::postgres_event_store {

namespace {
[[noreturn]] void not_implemented() { internal_failure("not implemented"); }
[[noreturn]] void not_yet_implemented() { internal_failure("not yet implemented"); }
}  // namespace

Result<void> PostgresEventStore::insert(Event) { not_implemented(); }
Result<void> PostgresEventStore::insert_batch(std::vector<Event>) { not_implemented(); }
std::vector<Entity> PostgresEventStore::get_entities(std::optional<std::string_view>) const {
  not_implemented();
}
Result<void> PostgresEventStore::update_schema(const Event&) { not_implemented(); }
TimeGroupedEvents PostgresEventStore::query_entity_event_type(
    const Entities&, std::string_view, const std::optional<NaiveDateTimeInterval>&,
    const QueryConfig&, std::optional<std::string_view>) const {
  not_implemented();
}
TimeGroupedEvents PostgresEventStore::query_entity_interval(
    const Entities&, const std::optional<NaiveDateTimeInterval>&, const QueryConfig&,
    std::optional<std::string_view>) const {
  not_implemented();
}
TimeGroupedEvents PostgresEventStore::query_entity(const Entities&, const QueryConfig&,
                                                   std::optional<std::string_view>) const {
  not_implemented();
}
TimeGroupedEvents PostgresEventStore::query_event_type(
    std::string_view, const std::optional<NaiveDateTimeInterval>&) const {
  not_yet_implemented();
}
TimeGroupedEvents PostgresEventStore::query_interval(const NaiveDateTimeInterval&) const {
  not_yet_implemented();
}
Result<std::vector<const Event*>> PostgresEventStore::filter_events(const ast::core::Expr&,
                                                                    const QueryConfig&,
                                                                    const VariableValues&) const {
  not_yet_implemented();
}
const Event* PostgresEventStore::get_event_by_id(std::string_view) const { not_yet_implemented(); }
Result<std::vector<const Event*>> PostgresEventStore::all_events() const { not_yet_implemented(); }
Result<std::vector<const Event*>> PostgresEventStore::all_events_sorted() const {
  not_yet_implemented();
}
std::optional<ValueTypeSet> PostgresEventStore::get_attribute_value_type(
    const value::AttributeName&) const {
  not_implemented();
}
size_t PostgresEventStore::n_entities() const { not_implemented(); }
void PostgresEventStore::flush() { not_implemented(); }
void PostgresEventStore::flush_experiments() { not_implemented(); }
void PostgresEventStore::flush_experiment(std::string_view) { not_implemented(); }
Schema PostgresEventStore::get_schema() const { not_implemented(); }
size_t PostgresEventStore::get_n_events() const { not_yet_implemented(); }
bool PostgresEventStore::query_entity_event_type(const Entities&, std::string_view,
                                                 const std::optional<NaiveDateTimeInterval>&,
                                                 const QueryConfig&, std::optional<std::string_view>,
                                                 TimeGroups&) const {
  not_implemented();
}
bool PostgresEventStore::query_entity_interval(const Entities&, const std::optional<NaiveDateTimeInterval>&,
                                               const QueryConfig&, std::optional<std::string_view>,
                                               TimeGroups&) const {
  not_implemented();
}
bool PostgresEventStore::query_entity(const Entities&, const QueryConfig&, std::optional<std::string_view>,
                                      TimeGroups&) const {
  not_implemented();
}
bool PostgresEventStore::query_event_type(std::string_view, const std::optional<NaiveDateTimeInterval>&,
                                          TimeGroups&) const {
  not_yet_implemented();
}
bool PostgresEventStore::query_interval(const NaiveDateTimeInterval&, TimeGroups&) const {
  not_yet_implemented();
}

}  // namespace veltrane::event_store::postgres::postgres_event_store
