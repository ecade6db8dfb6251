// The store's schema: per event type, the value kind recorded for each
// attribute name; and the set of kinds seen for one attribute name.
//
// Thread safety: plain values; schema_to_json is a pure function.
#pragma once

#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "engine/value.h"

namespace veltrane::event_store {

using value::AttributeName;
using value::ValueType;

// Event type -> attribute name -> the kind first recorded for it under that
// event type. Attribute names include the flattened names of map entries
// ("m.x"). Iteration order is that of the hash maps and varies between runs.
using Schema = absl::flat_hash_map<std::string, absl::flat_hash_map<AttributeName, ValueType>>;

// The distinct kinds recorded for one attribute name over all event types,
// in the order in which they were first recorded.
using ValueTypeSet = absl::InlinedVector<ValueType, 4>;

// The debug form, as messages quote the schema: {"type": {AttributeName("a"):
// Num}} in the maps' iteration order. Call it qualified: lookup by argument
// does not reach this namespace.
void debug_append(std::string& out, const Schema& schema);

// The schema as JSON indented by two spaces: event types as outer keys,
// attribute names as inner keys, kind names as values, in the maps'
// iteration order; "{}" when empty.
std::string schema_to_json(const Schema& schema);

}  // namespace veltrane::event_store
