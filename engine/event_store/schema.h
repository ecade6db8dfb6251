// The store's schema: per event type, the value kind recorded for each
// attribute name; and the set of kinds seen for one attribute name.
//
// Thread safety: plain values; schema_to_json is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "engine/platform/first_seen_map.h"
#include "engine/value.h"

namespace veltrane::event_store {

using value::AttributeName;
using value::ValueType;

using platform::FirstSeenMap;

// Attribute name -> the kind first recorded for it, in first-seen order.
using SchemaAttributes = FirstSeenMap<AttributeName, ValueType, platform::TypedTextHash, platform::TypedTextEq>;

// Event type -> attribute name -> the kind first recorded for it under that
// event type. Attribute names include the flattened names of map entries
// ("m.x"). Event types iterate in the order they were first recorded, the
// names of one type likewise, so every printed form is the same from run to
// run.
using Schema = FirstSeenMap<std::string, SchemaAttributes>;

// The distinct kinds recorded for one attribute name over all event types,
// in the order in which they were first recorded.
using ValueTypeSet = absl::InlinedVector<ValueType, 4>;

// The debug form, as messages quote the schema: {"type": {AttributeName("a"):
// Num}} in first-seen order. Call it qualified: lookup by argument
// does not reach this namespace.
void debug_append(std::string& out, const Schema& schema);

// The schema as JSON indented by two spaces: event types as outer keys,
// attribute names as inner keys, kind names as values, in first-seen order;
// "{}" when empty.
std::string schema_to_json(const Schema& schema);

}  // namespace veltrane::event_store
