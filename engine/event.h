// Events, the typed texts that name their parts, entities and attribute keys.
//
// An Event is built once (by a JSON reader or an Event::Builder) and never
// changed afterwards; the store keeps it in place and hands out
// `const Event*`.
//
// Layout. An event is one pointer to one heap block: a 24-byte header (time,
// event type id with the flags, counts), the attribute entries sorted by
// attribute-name id, the entity entries ascending by entity type, then the
// texts (the lengths of the event id and experiment id that are present,
// those ids, then the entity ids and string values too long to sit in their
// entry). Names (event type, entity types, attribute names) are interned
// (platform/interner.h) and stored as ids. Entries are 12 bytes: a text of
// up to 7 bytes (an entity id, a category) sits in its entry, since the store
// keeps millions of blocks and most such texts are short. Attribute values
// None, Bool, Num and Str live in their entry; every other kind (lists,
// maps, ...) is a Value on the heap that the block owns.
//
// Invariants:
//  1. A default-constructed or moved-from event reads as the empty event:
//     type "", time zero, no entities, no ids, attrs absent.
//  2. Attribute entries are sorted by name id, one per name; entity entries
//     ascending by entity type text, one per type.
//  3. A heap attribute value is never None, Bool, Num or Str.
//
// Thread safety: immutable; const methods may be called concurrently.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/interner.h"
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

// The process-wide name tables. Entity ids, event ids, experiment ids and
// string values are not interned: they are unbounded.
inline platform::Interner<EventType>& event_types() { return platform::Interner<EventType>::instance(); }
inline platform::Interner<EntityType>& entity_types() { return platform::Interner<EntityType>::instance(); }
inline platform::Interner<AttributeName>& attribute_names() {
  return platform::Interner<AttributeName>::instance();
}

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
// Intentionally copyable.
struct AttributeKey {
  // Single: one part. Nested: two or more parts, the first naming an
  // attribute, each further one an entry of the map reached so far.
  // REQUIRES: not changed after construction (first_id follows the first part).
  std::vector<std::string> parts;
  // The interned attribute-name id of parts[0] (0 without parts), so that an
  // event finds the attribute without hashing its name.
  uint32_t first_id = 0;

  AttributeKey() = default;
  explicit AttributeKey(std::vector<std::string> p);

  bool is_single() const { return parts.size() == 1; }
  // Splits at every "."; empty parts are kept. Never fails.
  static Result<AttributeKey> from_str(std::string_view text);
  // Single: the name; Nested: the parts joined with ".".
  std::string to_string() const;
  friend bool operator==(const AttributeKey& a, const AttributeKey& b) { return a.parts == b.parts; }
};
// Single("a") / Nested(["m", "x"]).
void debug_append(std::string& out, const AttributeKey& k);

// What an attribute key names in an event, borrowed from the event instead of
// copied. Valid while the event lives.
struct AttributeRef {
  enum class Kind : uint8_t {
    Missing,  // nothing is named
    None,     // a None value
    Bool,     // `flag`
    Num,      // `num`: a Num value, or an entry of a map of numbers
    Str,      // `str`: a Str value, or an entry of a map of texts
    Stored,   // `value` points at a value the event owns: an attribute of any
              // other kind, or an entry of a nested map (of any kind)
  };
  Kind kind = Kind::Missing;
  bool flag = false;
  float num = 0.0f;
  std::string_view str{};
  const Value* value = nullptr;

  // A copy of what is named, or none.
  std::optional<Value> to_value() const;
  // The kind of what is named. REQUIRES: kind != Missing.
  value::ValueType type() const;
};

class Event {
 private:
  struct Header;
  struct AttrEntry;
  struct EntityEntry;

 public:
  class Builder;

  // The empty event (see invariant 1).
  Event() noexcept;
  Event(const Event& o);
  Event(Event&& o) noexcept : block_(o.block_) { o.block_ = empty_block(); }
  Event& operator=(const Event& o);
  Event& operator=(Event&& o) noexcept;
  // Inline, so that the many events moved from (a batch's, as the store
  // takes them) go without a call.
  ~Event() {
    if (block_ != empty_block()) release();
  }

  // Reads one event JSON text (object or six-element array form). Errors end
  // with " at line L column C".
  static Result<Event> deserialize(std::string_view json);
  // The same through the full reader alone. deserialize reads the common
  // texts in one faster pass and hands every other text to it; both give
  // the same answer for every text (tests compare them).
  static Result<Event> deserialize_full(std::string_view json);
  // The one faster pass alone: the event for a text it takes, nullopt for
  // every other text, which deserialize hands to the full reader (tests
  // check which texts it takes).
  static std::optional<Event> deserialize_one_pass(std::string_view json);
  // Compact JSON: all six keys in field order, entities ascending. It reads
  // back as an equal event (Value::write_json_read_back), except for a year
  // outside 0 to 9999, written with a sign that the reader refuses.
  std::string serialize() const;

  const EventType& event_type() const;
  uint32_t event_type_id() const;
  DateTime event_time() const;
  std::optional<std::string_view> event_id() const;
  std::optional<std::string_view> experiment_id() const;

  // An event's entries of one kind (entities or attributes), each read as
  // an Item: the base of the two views below.
  template <typename Entry, typename Item>
  class EntryRange {
   public:
    class Iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = Item;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Item;

      Iterator(const Entry* at, const char* texts) : at_(at), texts_(texts) {}
      Item operator*() const;
      Iterator& operator++() {
        ++at_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++at_;
        return before;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

     private:
      const Entry* at_;
      const char* texts_;
    };

    EntryRange(const Entry* first, uint32_t n, const char* texts) : first_(first), n_(n), texts_(texts) {}
    Iterator begin() const { return Iterator(first_, texts_); }
    Iterator end() const { return Iterator(first_ + n_, texts_); }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }

   protected:
    const Entry* first_;
    uint32_t n_;
    const char* texts_;
  };

  struct EntityItem {
    const EntityType& type;
    std::string_view id;
  };
  // The entities, ascending by entity type.
  class EntitiesView : public EntryRange<EntityEntry, EntityItem> {
   public:
    using Item = EntityItem;
    using EntryRange::EntryRange;
    // The id of the entity of this type, if any.
    std::optional<std::string_view> find(std::string_view type) const;
    // The same entities as a map, for a caller that keys by them.
    Entities to_map() const;
    friend bool operator==(const EntitiesView& a, const EntitiesView& b);
  };
  EntitiesView entities() const;

  // Whether attrs is present (`{}` included) or absent (null or missing);
  // readers treat the two alike, serialize writes `{}` against `null`.
  bool has_attrs() const;

  struct AttributeItem {
    const AttributeName& name;
    AttributeRef value;
  };
  // The attributes in name-id order.
  using AttributesView = EntryRange<AttrEntry, AttributeItem>;
  AttributesView attrs() const;

  // One Entity per entry of `entities`, in order.
  std::vector<Entity> entity_list() const;

  // The value `key` names in this event (a copy), or none.
  std::optional<Value> extract_attribute(const AttributeKey& key) const;
  // The same lookup without a copy: the evaluator's read.
  AttributeRef find_attribute(const AttributeKey& key) const;
  // The attribute of this interned name id, or Missing.
  AttributeRef find_attribute(uint32_t name_id) const;
  // The flattened view: every attribute and, for map kinds, name.key entries
  // to any depth.
  Attributes extract_attributes_values() const;
  static void populate_values(const AttributeName& name, const Value& value, Attributes& out);

  // Starts loading the event's block (its first two cache lines: a usual
  // event's whole block, short texts held in its entries) into the cache,
  // for a reader that walks many events and asks for the next ones while
  // it reads one.
  void prefetch() const {
    __builtin_prefetch(block_);
    __builtin_prefetch(reinterpret_cast<const char*>(block_) + 64);
  }

  // All six fields equal (attrs by Value equality).
  friend bool operator==(const Event& a, const Event& b);
  // Covers event_type, event_time, entities, event_id and experiment_id, not attrs.
  template <typename H>
  friend H AbslHashValue(H h, const Event& e) {
    h = H::combine(std::move(h), e.event_type(), e.event_time());
    const EntitiesView entities = e.entities();
    for (const auto& [t, id] : entities) h = H::combine(std::move(h), t, platform::hash_view(id));
    h = H::combine(std::move(h), entities.size());
    for (std::optional<std::string_view> s : {e.event_id(), e.experiment_id()}) {
      h = s ? H::combine(std::move(h), true, platform::hash_view(*s)) : H::combine(std::move(h), false);
    }
    return h;
  }

 private:
  friend class Builder;

  // How an attribute's payload is read.
  enum class AttrKind : uint8_t { None, Bool, Num, Str, Heap };
  static constexpr uint32_t kKindBits = 3;
  // Interned ids above these do not fit beside what shares their word.
  static constexpr uint32_t kMaxNameId = (uint32_t(1) << (32 - kKindBits)) - 1;
  static constexpr uint32_t kMaxEventTypeId = (uint32_t(1) << 29) - 1;
  // A text in 8 bytes, as two words so that entries need 4-byte alignment
  // only: a short text in place (its bytes, then its length in the last byte
  // with the top bit set), else offset and length into the texts (a length
  // below 2^31 leaves that bit clear).
  static constexpr size_t kInlineText = 7;
  static constexpr unsigned char kInlineFlag = 0x80;
  using TextRef = std::array<uint32_t, 2>;
  static std::string_view text_of(const TextRef& ref, const char* texts) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(ref.data());
    if (bytes[7] & kInlineFlag) return std::string_view(reinterpret_cast<const char*>(bytes), bytes[7] & 0x7f);
    return std::string_view(texts + ref[0], ref[1]);
  }
  static bool is_inline(const TextRef& ref) {
    return reinterpret_cast<const unsigned char*>(ref.data())[7] & kInlineFlag;
  }
  struct AttrEntry {
    uint32_t name_kind;  // attribute-name id, then the kind in the low kKindBits
    // Bool: 0/1; Num: the float's bits; Str: a TextRef; Heap: an owned
    // Value*, low word first.
    TextRef payload;
    uint32_t name() const { return name_kind >> kKindBits; }
    AttrKind kind() const { return AttrKind(name_kind & ((uint32_t(1) << kKindBits) - 1)); }
    uint64_t bits() const { return uint64_t(payload[0]) | (uint64_t(payload[1]) << 32); }
    const Value* heap() const { return reinterpret_cast<const Value*>(uintptr_t(bits())); }
  };
  struct EntityEntry {
    uint32_t type;  // entity-type id
    TextRef id;
  };
  struct Header {
    int64_t seconds;
    uint32_t nanos;
    uint32_t type_flags;  // event type id, the flags in the top bits
    uint32_t n_attrs;
    uint32_t n_entities;
  };
  static constexpr uint32_t kHasAttrs = uint32_t(1) << 29, kHasEventId = uint32_t(1) << 30,
                            kHasExperimentId = uint32_t(1) << 31;
  static_assert(sizeof(AttrEntry) == 12 && sizeof(EntityEntry) == 12 && sizeof(Header) == 24);
  static_assert(std::endian::native == std::endian::little, "in-place texts are read byte by byte");

  explicit Event(Header* block) : block_(block) {}
  // Never written: every event that reads it is empty.
  static inline Header empty_{};
  static Header* empty_block() { return &empty_; }
  static size_t block_size(uint32_t n_attrs, uint32_t n_entities, size_t text_size);
  // The size of this event's block. REQUIRES: not the empty block.
  size_t size_of_block() const;
  bool has_flag(uint32_t flag) const { return block_->type_flags & flag; }
  // The lengths of the ids present, ahead of the texts.
  uint32_t n_id_lengths() const { return (has_flag(kHasEventId) ? 1 : 0) + (has_flag(kHasExperimentId) ? 1 : 0); }
  uint32_t id_length(uint32_t i) const {
    uint32_t n;
    std::memcpy(&n, texts() + 4 * i, 4);
    return n;
  }
  const AttrEntry* attr_entries() const { return reinterpret_cast<const AttrEntry*>(block_ + 1); }
  const EntityEntry* entity_entries() const {
    return reinterpret_cast<const EntityEntry*>(attr_entries() + block_->n_attrs);
  }
  const char* texts() const { return reinterpret_cast<const char*>(entity_entries() + block_->n_entities); }
  static AttributeRef ref_of(const AttrEntry& a, const char* texts);
  void release();

  Header* block_;  // never null; empty_block() for the empty event
};

// Builds an event, field by field, for the readers and for tests. Reusable:
// build() hands out the event and leaves the builder empty (its buffers
// kept). A name met for the first time is interned by build(), not when it
// is given: an event the reader gives up on interns nothing.
//
// Exceptions (memory running out): every method leaves a builder that holds
// no leaked value and still builds a valid event; when build() throws, the
// builder still holds the event it was given, and clear() always empties
// it. Not thread-safe.
class Event::Builder {
 public:
  Builder() = default;
  // Starts from a copy of `e`'s fields.
  explicit Builder(const Event& e);

  Builder& event_type(std::string_view type);
  Builder& event_time(DateTime t);
  // A repeated type keeps the last id.
  Builder& entity(std::string_view type, std::string_view id);
  Builder& clear_entities();
  Builder& event_id(std::optional<std::string_view> id);
  Builder& experiment_id(std::optional<std::string_view> id);
  // attrs absent (null), dropping the attributes added so far.
  Builder& attrs_null();
  // attrs present and empty, dropping the attributes added so far.
  Builder& attrs_empty();
  // Adds an attribute, making attrs present; a repeated name keeps the last
  // value.
  Builder& attribute(std::string_view name, Value v);
  Builder& attribute_none(std::string_view name);
  Builder& attribute_bool(std::string_view name, bool b);
  Builder& attribute_num(std::string_view name, float x);
  Builder& attribute_str(std::string_view name, std::string_view s);
  Builder& remove_attribute(std::string_view name);
  // Every entry of `attrs`, making attrs present.
  Builder& attributes(const Attributes& attrs);

  Event build();
  // Back to the empty event, buffers kept.
  void clear() noexcept;
  // Forgets the ids the builder tried first: after a refused NameBatch it
  // read for, they may have been given back.
  void forget_names() noexcept {
    recent_event_types_ = {};
    recent_entity_types_ = {};
    recent_attr_names_ = {};
  }

 private:
  // A name: its interned id, or kPending with its text in names_ until
  // build() interns it. No id is kPending: the tables stop short of it.
  static constexpr uint32_t kPending = UINT32_MAX;
  struct Name {
    uint32_t id;
    uint32_t offset;
    uint32_t length;
  };
  struct PendingAttr {
    Name name;
    AttrKind kind;
    uint64_t payload;  // Str: offset and length into texts_
    std::unique_ptr<Value> heap;
  };
  struct PendingEntity {
    Name type;
    uint32_t offset;
    uint32_t length;
  };
  static constexpr size_t kRecentNames = 32;
  using RecentNames = std::array<uint32_t, kRecentNames>;
  template <typename Table>
  Name name_of(Table& table, std::string_view text, RecentNames& recent_ids);
  template <typename Table>
  void settle(Table& table, Name& name, RecentNames& recent_ids);
  std::string_view pending_text(const Name& name) const {
    return std::string_view(names_).substr(name.offset, name.length);
  }
  PendingAttr& add_attr(std::string_view name, AttrKind kind, uint64_t payload);

  Name event_type_{0, 0, 0};
  DateTime event_time_;
  // Texts with flags rather than optionals: a reused builder keeps their
  // buffers.
  std::string event_id_;
  std::string experiment_id_;
  bool has_event_id_ = false;
  bool has_experiment_id_ = false;
  bool has_attrs_ = false;
  std::vector<PendingEntity> entities_;
  std::vector<PendingAttr> attrs_;
  std::string texts_;  // entity ids and string values
  std::string names_;  // the texts of pending names
  bool has_pending_ = false;  // some name is pending
  // The ids last met of each table, by a cheap hash of their text, tried
  // first (Interner::intern): a reused builder reads event after event
  // with the same few names, in whatever order, and one comparison then
  // replaces the table's lookup.
  static uint32_t* recent(RecentNames& ids, std::string_view text);
  RecentNames recent_event_types_{};
  RecentNames recent_entity_types_{};
  RecentNames recent_attr_names_{};
};

// Event { event_type: EventType("a"), event_time: 2023-01-05T10:00:00, ... }
void debug_append(std::string& out, const Event& e);

// ---------------------------------------------------------------------------
// Inline accessors.

inline const EventType& Event::event_type() const { return event_types().get(event_type_id()); }
inline uint32_t Event::event_type_id() const { return block_->type_flags & kMaxEventTypeId; }
inline DateTime Event::event_time() const { return DateTime(block_->seconds, block_->nanos); }
inline bool Event::has_attrs() const { return has_flag(kHasAttrs); }
inline std::optional<std::string_view> Event::event_id() const {
  if (!has_flag(kHasEventId)) return std::nullopt;
  return std::string_view(texts() + 4 * n_id_lengths(), id_length(0));
}
inline std::optional<std::string_view> Event::experiment_id() const {
  if (!has_flag(kHasExperimentId)) return std::nullopt;
  const bool after_id = has_flag(kHasEventId);
  return std::string_view(texts() + 4 * n_id_lengths() + (after_id ? id_length(0) : 0), id_length(after_id ? 1 : 0));
}
inline Event::EntitiesView Event::entities() const {
  return EntitiesView(entity_entries(), block_->n_entities, texts());
}
inline Event::AttributesView Event::attrs() const { return AttributesView(attr_entries(), block_->n_attrs, texts()); }
template <>
inline Event::EntityItem Event::EntryRange<Event::EntityEntry, Event::EntityItem>::Iterator::operator*() const {
  return EntityItem{entity_types().get(at_->type), text_of(at_->id, texts_)};
}
template <>
inline Event::AttributeItem Event::EntryRange<Event::AttrEntry, Event::AttributeItem>::Iterator::operator*() const {
  return AttributeItem{attribute_names().get(at_->name()), ref_of(*at_, texts_)};
}

inline AttributeRef Event::ref_of(const AttrEntry& a, const char* texts) {
  AttributeRef r;
  switch (a.kind()) {
    case AttrKind::None:
      r.kind = AttributeRef::Kind::None;
      return r;
    case AttrKind::Bool:
      r.kind = AttributeRef::Kind::Bool;
      r.flag = a.payload[0] != 0;
      return r;
    case AttrKind::Num:
      r.kind = AttributeRef::Kind::Num;
      r.num = std::bit_cast<float>(a.payload[0]);
      return r;
    case AttrKind::Str:
      r.kind = AttributeRef::Kind::Str;
      r.str = text_of(a.payload, texts);
      return r;
    case AttrKind::Heap:
      r.kind = AttributeRef::Kind::Stored;
      r.value = a.heap();
      return r;
  }
  return r;
}

inline AttributeRef Event::find_attribute(uint32_t name_id) const {
  const AttrEntry* first = attr_entries();
  const uint32_t n = block_->n_attrs;
  // Events carry a handful of attributes: a scan beats a search until the
  // list outgrows a few cache lines.
  if (n <= 16) {
    for (uint32_t i = 0; i < n && first[i].name() <= name_id; ++i) {
      if (first[i].name() == name_id) return ref_of(first[i], texts());
    }
    return {};
  }
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (first[mid].name() < name_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < n && first[lo].name() == name_id) return ref_of(first[lo], texts());
  return {};
}

}  // namespace veltrane::event
