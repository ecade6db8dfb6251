#include "engine/event_index.h"

#include <utility>

#include "engine/eval.h"

namespace veltrane::event_index {

namespace {

// The store's filter by a condition: the condition is evaluated for the
// event with a context that holds all events as scope, the store and the
// query's configuration, and nothing else.
Result<value::Value> evaluate_condition(const ast::core::Expr& condition, const event::Event& event,
                                        const event_store::EventStoreImpl& store,
                                        const QueryConfig& config, const VariableValues& variables) {
  eval::EvalContext ctx;
  ctx.event_scope = EventScopeConfig{EventScopeConfig::AllEvents{}};
  ctx.store = &store;
  ctx.query_config = &config;
  return eval::eval_simple_expr(condition, &event, ctx, variables);
}

}  // namespace

Result<QueryConfig> QueryConfig::deserialize(std::string_view) { return fail("not available"); }

Result<EventScopeConfig> EventScopeConfig::deserialize(std::string_view) { return fail("not available"); }

EventContext::EventContext()
    : store_(event_store::row_event_store::memory_event_store::MemoryEventStore(evaluate_condition)) {}

Result<void> EventContext::new_event(event::Event event) { return store_.insert(std::move(event)); }

Result<ResultTable> EventContext::extract_records_from_expr(obs_dates::ObservationDatesConfig,
                                                            EventScopeConfig, features::RawQuery,
                                                            const QueryConfig&,
                                                            std::optional<std::string>,
                                                            std::optional<uint64_t>) const {
  return fail("not available");
}

Result<std::vector<Row>> EventContext::extract_features_for_entity(
    const obs_dates::ObservationDates&, const std::optional<std::string>&, const features::Features&,
    const event::Entities&, const QueryConfig&, const EventScopeConfig&) const {
  return fail("not available");
}

}  // namespace veltrane::event_index
