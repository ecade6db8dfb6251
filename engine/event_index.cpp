#include "engine/event_index.h"

#include <array>
#include <utility>

#include "engine/eval.h"
#include "engine/platform/json.h"

namespace veltrane::event_index {

namespace json = platform::json;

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

namespace {

constexpr std::array<json::Field, 2> kQueryConfigFields = {{
    {"parallel", json::FieldRule::Default},
    {"include_events_on_obs_date", json::FieldRule::Default},
}};

json::ReadResult<QueryConfig> read_query_config(const json::Node& root) {
  QueryConfig out;
  VT_JSON_TRY(json::read_record(root, "struct QueryConfig", kQueryConfigFields,
                                [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
                                  bool b = VT_JSON_TRY(json::read_bool(v));
                                  (field == 0 ? out.parallel : out.include_events_on_obs_date) = b;
                                  return {};
                                }));
  return out;
}

constexpr std::array<json::Variant, 2> kEventScopeVariants = {{
    {"RelatedEntitiesEvents", json::VariantShape::Newtype},
    {"AllEvents", json::VariantShape::Unit},
}};
static_assert(kEventScopeVariants.size() == std::variant_size_v<decltype(EventScopeConfig::scope)>);

json::ReadResult<EventScopeConfig> read_event_scope(const json::Node& root) {
  EventScopeConfig out;
  VT_JSON_TRY(json::read_variant(root, kEventScopeVariants,
                                 [&](size_t index, const json::Node* payload) -> json::ReadResult<void> {
                                   if (index == 1) {
                                     out.scope = EventScopeConfig::AllEvents{};
                                     return {};
                                   }
                                   EventScopeConfig::RelatedEntitiesEvents related;
                                   VT_JSON_TRY(json::read_seq(*payload, [&](size_t, const json::Node& e) -> json::ReadResult<void> {
                                     related.entity_types.emplace_back(VT_JSON_TRY(json::read_str(e)));
                                     return {};
                                   }));
                                   out.scope = std::move(related);
                                   return {};
                                 }));
  return out;
}

}  // namespace

Result<QueryConfig> QueryConfig::deserialize(std::string_view text) {
  return json::read<QueryConfig>(text, read_query_config);
}

Result<EventScopeConfig> EventScopeConfig::deserialize(std::string_view text) {
  return json::read<EventScopeConfig>(text, read_event_scope);
}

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
