// Events, the typed texts that name their parts, entities and attribute keys.
//
// An Event is built once (by the JSON reader) and never changed afterwards;
// the store shares it read-only as std::shared_ptr<const Event>.
//
// Thread safety: plain data; const methods may be called concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/typed_text.h"
#include "engine/value.h"

namespace veltrane::event {

using platform::DateTime;
using value::AttributeName;
using value::Value;

struct EventTypeTag {
  static constexpr std::string_view name = "EventType";
};
struct EntityTypeTag {
  static constexpr std::string_view name = "EntityType";
};
struct EntityIDTag {
  static constexpr std::string_view name = "EntityID";
};
using EventType = platform::TypedText<EventTypeTag>;
using EntityType = platform::TypedText<EntityTypeTag>;
using EntityID = platform::TypedText<EntityIDTag>;

// Looked up by AttributeName or by the bare name (no copy of the name).
using Attributes = value::ValueMap;
// Ascending by entity type; at most one id per type.
using Entities = absl::btree_map<EntityType, EntityID>;

// One entity: ordered by type, then id. The key of the per-entity indexes.
struct Entity {
  EntityType entity_type;
  EntityID entity_id;
  friend bool operator==(const Entity&, const Entity&) = default;
  friend auto operator<=>(const Entity&, const Entity&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Entity& e) {
    return H::combine(std::move(h), e.entity_type, e.entity_id);
  }
};
void debug_append(std::string& out, const Entity& e);

// Names an attribute, or (dotted) a value inside map attributes.
struct AttributeKey {
  // Single: one part. Nested: two or more parts, the first naming an
  // attribute, each further one an entry of the map reached so far.
  std::vector<std::string> parts;

  bool is_single() const { return parts.size() == 1; }
  // Splits at every "."; empty parts are kept. Never fails.
  static Result<AttributeKey> from_str(std::string_view text);
  // Single: the name; Nested: the parts joined with ".".
  std::string to_string() const;
  friend bool operator==(const AttributeKey&, const AttributeKey&) = default;
};
// Single("a") / Nested(["m", "x"]).
void debug_append(std::string& out, const AttributeKey& k);

// What an attribute key names in an event, borrowed from the event instead of
// copied: a stored value, or an entry of a map of numbers or of texts (such
// entries are not stored as Values). Valid while the event lives.
struct AttributeRef {
  enum class Kind : uint8_t {
    Missing,  // nothing is named
    Stored,   // `value` points at the stored value
    Num,      // an entry of a map of numbers: `num`
    Str,      // an entry of a map of texts: `str`
  };
  Kind kind = Kind::Missing;
  const Value* value = nullptr;
  float num = 0.0f;
  const std::string* str = nullptr;

  // A copy of what is named, or none.
  std::optional<Value> to_value() const;
};

struct Event {
  EventType event_type;
  DateTime event_time;
  Entities entities;
  std::optional<std::string> event_id;
  std::optional<std::string> experiment_id;
  std::optional<Attributes> attrs;  // absent and empty behave alike for readers

  // Reads one event JSON text (object or six-element array form). Errors end
  // with " at line L column C".
  static Result<Event> deserialize(std::string_view json);
  // The same through the full reader alone. deserialize reads the common
  // texts in one faster pass and hands every other text to it; both give
  // the same answer for every text (tests compare them).
  static Result<Event> deserialize_full(std::string_view json);
  // Compact JSON: all six keys in field order, entities ascending.
  std::string serialize() const;

  // One Entity per entry of `entities`, in order.
  std::vector<Entity> entity_list() const;

  // The value `key` names in this event (a copy), or none.
  std::optional<Value> extract_attribute(const AttributeKey& key) const;
  // The same lookup without a copy: the evaluator's read.
  AttributeRef find_attribute(const AttributeKey& key) const;
  // The flattened view: every attribute and, for map kinds, name.key entries
  // to any depth.
  Attributes extract_attributes_values() const;
  static void populate_values(const AttributeName& name, const Value& value, Attributes& out);

  // All six fields equal (attrs by Value equality).
  friend bool operator==(const Event& a, const Event& b);
  // Covers event_type, event_time, entities, event_id and experiment_id, not attrs.
  template <typename H>
  friend H AbslHashValue(H h, const Event& e) {
    h = H::combine(std::move(h), e.event_type, e.event_time);
    for (const auto& [t, id] : e.entities) h = H::combine(std::move(h), t, id);
    return H::combine(std::move(h), e.entities.size(), e.event_id, e.experiment_id);
  }
};

using EventPtr = std::shared_ptr<const Event>;

// Event { event_type: EventType("a"), event_time: 2023-01-05T10:00:00, ... }
void debug_append(std::string& out, const Event& e);

}  // namespace veltrane::event
