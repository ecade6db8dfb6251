/*
 * Reads QueryConfig and EventScopeConfig from JSON text. Each deserialize passes the text and a
 * reader to json::read, and the reader fills a default-constructed config through json_read's
 * record and variant helpers. Constant tables name the accepted keys and variants, and the
 * callbacks receive an entry's index in those tables, so table order decides which member a value
 * lands in.
 */
#include "engine/query_config.h"

#include <array>
#include <utility>

#include "engine/platform/json_read.h"

namespace veltrane::event_index {

namespace json = platform::json;

namespace {

// The callback maps index 0 to parallel and 1 to include_events_on_obs_date; reordering these
// entries swaps the two flags.
constexpr std::array<json::Field, 2> kQueryConfigFields = {{
    {"parallel", json::FieldRule::Default},
    {"include_events_on_obs_date", json::FieldRule::Default},
}};

json::ReadResult<QueryConfig> read_query_config(const json::Node& root) {
  QueryConfig out;
  VT_TRY(json::read_record(root, "struct QueryConfig", kQueryConfigFields,
                                [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
                                  // Both fields are booleans; a non-boolean value's error leaves
                                  // through VT_TRY and ends the read.
                                  bool b = VT_TRY(json::read_bool(v));
                                  (field == 0 ? out.parallel : out.include_events_on_obs_date) = b;
                                  return {};
                                }));
  return out;
}

// Index 0 carries a sequence of entity type names, index 1 has no payload. The static_assert below
// checks only the count against the variant's alternatives, not their order.
constexpr std::array<json::Variant, 2> kEventScopeVariants = {{
    {"RelatedEntitiesEvents", json::VariantShape::Newtype},
    {"AllEvents", json::VariantShape::Unit},
}};
static_assert(kEventScopeVariants.size() == std::variant_size_v<decltype(EventScopeConfig::scope)>);

json::ReadResult<EventScopeConfig> read_event_scope(const json::Node& root) {
  EventScopeConfig out;
  VT_TRY(json::read_variant(root, kEventScopeVariants,
                                 [&](size_t index, const json::Node* payload) -> json::ReadResult<void> {
                                   // Any other index is taken as RelatedEntitiesEvents, whose
                                   // Newtype shape supplies the payload read below.
                                   if (index == 1) {
                                     out.scope = EventScopeConfig::AllEvents{};
                                     return {};
                                   }
                                   EventScopeConfig::RelatedEntitiesEvents related;
                                   auto on_type = [&](size_t, const json::Node& e) -> json::ReadResult<void> {
                                     related.entity_types.emplace_back(VT_TRY(json::read_str(e)));
                                     return {};
                                   };
                                   // Each element must be a string; the first failure returns
                                   // through VT_TRY before out.scope is assigned, so a partial
                                   // list is never stored.
                                   VT_TRY(json::read_seq(*payload, on_type));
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

}  // namespace veltrane::event_index
