/*
 * Holds an event as one heap block: a header with time, type id and flags, then attribute entries
 * sorted by name id, entity entries, and a text area, so an Event is a single pointer and a shared
 * empty block stands for the default event. The Builder gathers fields in growable buffers and
 * resolves names it already knows, but defers unknown names to build(). build() interns those
 * names, sorts and deduplicates entries, lays out the block in one allocation and resets the
 * builder. Texts of at most kInlineText bytes sit inside their entry, while longer ones and the
 * ids go to the text area. Values other than none, bool, number and text are separately allocated
 * and owned by the block, so copying duplicates them and release() deletes them.
 */
#include "engine/event.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "engine/platform/debug.h"
#include "engine/platform/hash_room.h"

namespace veltrane::event {

// ---------------------------------------------------------------------------
// Entities and attribute keys.

void debug_append(std::string& out, const Entity& e) {
  out += "Entity { entity_type: ";
  platform::debug_append(out, e.entity_type);
  out += ", entity_id: ";
  platform::debug_append(out, e.entity_id);
  out += " }";
}

// first_id caches the interned id of the first part for find_attribute; an empty key gets 0.
AttributeKey::AttributeKey(std::vector<std::string> p)
    : parts(std::move(p)), first_id(parts.empty() ? 0 : attribute_names().intern(parts.front())) {}

// Splits at every dot and keeps empty parts, so "a..b" gives ["a", "", "b"] and "" gives [""];
// every path of the loop returns a key.
Result<AttributeKey> AttributeKey::from_str(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return AttributeKey(std::move(parts));
    }
    parts.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Joins the parts with dots, the inverse of from_str.
std::string AttributeKey::to_string() const {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

void debug_append(std::string& out, const AttributeKey& k) {
  if (k.is_single()) {
    out += "Single(";
    platform::debug_append(out, k.parts.front());
  } else {
    out += "Nested(";
    platform::debug_append(out, k.parts);
  }
  out += ')';
}

// ---------------------------------------------------------------------------
// The block.

size_t Event::block_size(uint32_t n_attrs, uint32_t n_entities, size_t text_size) {
  // Header, attribute entries, entity entries and texts are contiguous, in that order, matching
  // the pointer arithmetic in build().
  return sizeof(Header) + size_t(n_attrs) * sizeof(AttrEntry) + size_t(n_entities) * sizeof(EntityEntry) +
         text_size;
}

// The block keeps no total text size, so it is rebuilt from what build() wrote: 4 bytes per stored
// id length plus each id's length, plus payload[1], the length, of every out-of-line text.
size_t Event::size_of_block() const {
  // The builder lays the texts end to end: the id lengths, the ids, then
  // every text that is not in its entry.
  const uint32_t n_ids = n_id_lengths();
  size_t text_size = 4 * size_t(n_ids);
  for (uint32_t i = 0; i < n_ids; ++i) text_size += id_length(i);
  const AttrEntry* attrs = attr_entries();
  for (uint32_t i = 0; i < block_->n_attrs; ++i) {
    if (attrs[i].kind() == AttrKind::Str && !is_inline(attrs[i].payload)) text_size += attrs[i].payload[1];
  }
  const EntityEntry* entities = entity_entries();
  for (uint32_t i = 0; i < block_->n_entities; ++i) {
    if (!is_inline(entities[i].id)) text_size += entities[i].id[1];
  }
  return block_size(block_->n_attrs, block_->n_entities, text_size);
}

static_assert(sizeof(Event) == sizeof(void*));

Event::Event() noexcept : block_(empty_block()) {}

// The empty block is shared and never freed, so copying it needs no allocation.
Event::Event(const Event& o) : block_(empty_block()) {
  if (o.block_ == empty_block()) return;
  const uint32_t n_attrs = o.block_->n_attrs;
  const size_t size = o.size_of_block();
  // The copy is owned by an event of its own until it is whole: a throwing
  // constructor runs no destructor of its own object, but that event's
  // destructor frees the block and the values copied so far.
  Event copy(static_cast<Header*>(::operator new(size)));
  std::memcpy(static_cast<void*>(copy.block_), o.block_, size);
  // The heap values are owned: each copy gets its own.
  auto* entries = reinterpret_cast<AttrEntry*>(copy.block_ + 1);
  // The memcpy duplicated the source's heap pointers; marking those entries None, name bits kept,
  // stops the temporary's destructor from deleting values the source still owns.
  for (uint32_t i = 0; i < n_attrs; ++i) {
    if (entries[i].kind() != AttrKind::Heap) continue;
    // Freed as nothing if a copy below throws.
    entries[i].name_kind = (entries[i].name_kind >> kKindBits << kKindBits) | uint32_t(AttrKind::None);
    entries[i].payload = {0, 0};
  }
  const AttrEntry* from = o.attr_entries();
  for (uint32_t i = 0; i < n_attrs; ++i) {
    if (from[i].kind() != AttrKind::Heap) continue;
    // The pointer is split into two 32-bit halves, low half first, as the payload stores it.
    const auto bits = uint64_t(reinterpret_cast<uintptr_t>(new Value(*from[i].heap())));
    entries[i].payload = {uint32_t(bits), uint32_t(bits >> 32)};
    // The Heap kind is restored only once this entry owns its own copy.
    entries[i].name_kind = from[i].name_kind;
  }
  // The temporary is left holding the empty block, so its destructor frees nothing.
  block_ = std::exchange(copy.block_, empty_block());
}

Event& Event::operator=(const Event& o) {
  // Builds the copy first and then move-assigns it, so a throwing copy leaves *this unchanged.
  if (this != &o) *this = Event(o);
  return *this;
}

Event& Event::operator=(Event&& o) noexcept {
  if (this != &o) {
    // The old block and its heap values are freed before the source's block is taken, and the
    // source falls back to the empty block.
    release();
    block_ = o.block_;
    o.block_ = empty_block();
  }
  return *this;
}

void Event::release() {
  if (block_ == empty_block()) return;
  const AttrEntry* entries = attr_entries();
  for (uint32_t i = 0; i < block_->n_attrs; ++i) {
    if (entries[i].kind() == AttrKind::Heap) delete entries[i].heap();
  }
  ::operator delete(block_);
  block_ = empty_block();
}

// ---------------------------------------------------------------------------
// The builder.

namespace {

// Appends `s` to `buffer`; its offset there.
uint32_t append_text(std::string& buffer, std::string_view s) {
  // Offsets are stored as uint32_t, so the buffer cannot grow past that range.
  if (buffer.size() + s.size() > std::numeric_limits<uint32_t>::max()) internal_failure("event texts too long");
  const auto offset = uint32_t(buffer.size());
  buffer.append(s);
  return offset;
}

// Sorts `v` by `less`, keeping of each run of equal entries the one added
// last. Events carry a handful of entries: an insertion sort, which
// allocates nothing, unless they are many. Throws nothing: moving an entry
// cannot throw, and a stable sort short of memory sorts in place.
template <typename T, typename Less>
void sort_keep_last(std::vector<T>& v, Less less) {
  if (v.size() < 2) return;
  if (v.size() <= 32) {
    for (size_t i = 1; i < v.size(); ++i) {
      // Swapping only on strictly less keeps equal entries in insertion order, which the pass
      // below relies on.
      for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
    }
  } else {
    std::stable_sort(v.begin(), v.end(), less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Once the vector is sorted, !less(v[i], v[i + 1]) means the two are equal, so only the last
    // of each run survives; adds with ids 5, 3, 5 keep the 3 and the second 5.
    if (i + 1 < v.size() && !less(v[i], v[i + 1])) continue;  // an equal one follows
    if (kept != i) v[kept] = std::move(v[i]);
    ++kept;
  }
  v.erase(v.begin() + ptrdiff_t(kept), v.end());
}

}  // namespace

// Picks a slot of the small cache of recent ids from the length and three sampled bytes; tables
// take the slot as a hint on find and intern. An empty text always uses slot 0.
uint32_t* Event::Builder::recent(RecentNames& ids, std::string_view text) {
  if (text.empty()) return &ids[0];
  const auto byte = [&](size_t i) { return size_t(static_cast<unsigned char>(text[i])); };
  return &ids[(text.size() * 7 + byte(0) * 3 + byte(text.size() / 2) + byte(text.size() - 1) * 5) % kRecentNames];
}

template <typename Table>
Event::Builder::Name Event::Builder::name_of(Table& table, std::string_view text, RecentNames& recent_ids) {
  // A known name resolves at once. An unknown one is copied into names_ and marked kPending with
  // its offset and length, so the table stays unchanged until build().
  if (const std::optional<uint32_t> id = table.find(text, *recent(recent_ids, text))) return Name{*id, 0, 0};
  const Name pending{kPending, append_text(names_, text), uint32_t(text.size())};
  has_pending_ = true;
  return pending;
}

template <typename Table>
void Event::Builder::settle(Table& table, Name& name, RecentNames& recent_ids) {
  // Turns a pending name into a real id by interning its saved text; names already resolved are
  // left alone.
  if (name.id != kPending) return;
  const std::string_view text = pending_text(name);
  name.id = table.intern(text, *recent(recent_ids, text));
}

Event::Builder::Builder(const Event& e) {
  // An event's type id is already interned, so no lookup is needed.
  event_type_ = Name{e.event_type_id(), 0, 0};
  event_time_ = e.event_time();
  // Rebuilds through the public setters, so build() lays out the result afresh.
  for (const auto& [type, id] : e.entities()) entity(type.view(), id);
  event_id(e.event_id());
  experiment_id(e.experiment_id());
  // Set before the loop so that an event whose attributes are present but empty keeps that state.
  has_attrs_ = e.has_attrs();
  for (const auto& [name, ref] : e.attrs()) {
    switch (ref.kind) {
      case AttributeRef::Kind::Missing:
      // A missing reference and a none value are both re-added as none.
      case AttributeRef::Kind::None: attribute_none(name.view()); break;
      case AttributeRef::Kind::Bool: attribute_bool(name.view(), ref.flag); break;
      case AttributeRef::Kind::Num: attribute_num(name.view(), ref.num); break;
      case AttributeRef::Kind::Str: attribute_str(name.view(), ref.str); break;
      case AttributeRef::Kind::Stored: attribute(name.view(), *ref.value); break;
    }
  }
}

Event::Builder& Event::Builder::event_type(std::string_view type) {
  event_type_ = name_of(event_types(), type, recent_event_types_);
  return *this;
}

Event::Builder& Event::Builder::event_time(DateTime t) {
  event_time_ = t;
  return *this;
}

// Repeated types are settled in build(): the last one added wins.
Event::Builder& Event::Builder::entity(std::string_view type, std::string_view id) {
  const Name type_name = name_of(entity_types(), type, recent_entity_types_);
  // The id text is kept in texts_, and the entry holds only its offset and length.
  const uint32_t offset = append_text(texts_, id);
  entities_.push_back(PendingEntity{type_name, offset, uint32_t(id.size())});
  return *this;
}

Event::Builder& Event::Builder::clear_entities() {
  entities_.clear();
  return *this;
}

Event::Builder& Event::Builder::event_id(std::optional<std::string_view> id) {
  // The flag separates an absent id from an empty one; both leave the string empty.
  event_id_.assign(id.value_or(std::string_view()));
  has_event_id_ = id.has_value();
  return *this;
}

Event::Builder& Event::Builder::experiment_id(std::optional<std::string_view> id) {
  experiment_id_.assign(id.value_or(std::string_view()));
  has_experiment_id_ = id.has_value();
  return *this;
}

// attrs_null marks the attributes absent, while attrs_empty marks them present with no entries;
// both drop any entries already added.
Event::Builder& Event::Builder::attrs_null() {
  attrs_.clear();
  has_attrs_ = false;
  return *this;
}

Event::Builder& Event::Builder::attrs_empty() {
  attrs_.clear();
  has_attrs_ = true;
  return *this;
}

// Repeated names are settled in build(): the last one added wins.
Event::Builder::PendingAttr& Event::Builder::add_attr(std::string_view name, AttrKind kind, uint64_t payload) {
  const Name attr_name = name_of(attribute_names(), name, recent_attr_names_);
  // For Str the payload packs the texts_ offset in the low 32 bits and the length in the high 32.
  PendingAttr& added = attrs_.emplace_back(PendingAttr{attr_name, kind, payload, nullptr});
  has_attrs_ = true;
  return added;
}

Event::Builder& Event::Builder::attribute_none(std::string_view name) {
  add_attr(name, AttrKind::None, 0);
  return *this;
}

Event::Builder& Event::Builder::attribute_bool(std::string_view name, bool b) {
  add_attr(name, AttrKind::Bool, b ? 1 : 0);
  return *this;
}

Event::Builder& Event::Builder::attribute_num(std::string_view name, float x) {
  // The float is stored bit for bit in the low 32 bits of the payload.
  add_attr(name, AttrKind::Num, std::bit_cast<uint32_t>(x));
  return *this;
}

Event::Builder& Event::Builder::attribute_str(std::string_view name, std::string_view s) {
  const uint32_t offset = append_text(texts_, s);
  add_attr(name, AttrKind::Str, uint64_t(offset) | (uint64_t(s.size()) << 32));
  return *this;
}

Event::Builder& Event::Builder::attribute(std::string_view name, Value v) {
  if (v.is_none()) return attribute_none(name);
  if (const bool* b = v.get_if<bool>()) return attribute_bool(name, *b);
  if (const float* x = v.get_if<float>()) return attribute_num(name, *x);
  if (const std::string* s = v.get_if<std::string>()) return attribute_str(name, *s);
  // Every other kind on the heap; there before the entry exists, so that no
  // entry lacks it.
  auto heap = std::make_unique<Value>(std::move(v));
  add_attr(name, AttrKind::Heap, 0).heap = std::move(heap);
  return *this;
}

Event::Builder& Event::Builder::remove_attribute(std::string_view name) {
  // Pending entries are matched by their text and interned ones by id; an unknown name yields
  // nullopt, which no interned id equals.
  const std::optional<uint32_t> id = attribute_names().find(name);
  std::erase_if(attrs_, [&](const PendingAttr& a) {
    return a.name.id == kPending ? pending_text(a.name) == name : a.name.id == id;
  });
  return *this;
}

Event::Builder& Event::Builder::attributes(const Attributes& attrs) {
  // Marks attributes present even when attrs is empty.
  has_attrs_ = true;
  for (const auto& [name, v] : attrs) attribute(name.view(), v);
  return *this;
}

Event Event::Builder::build() {
  // The event is whole: the names it met first join the tables now. Up to
  // the block's allocation, what may throw only interns names and orders
  // entries, so the builder still holds the same event.
  if (has_pending_) {
    settle(event_types(), event_type_, recent_event_types_);
    for (PendingEntity& e : entities_) settle(entity_types(), e.type, recent_entity_types_);
    for (PendingAttr& a : attrs_) settle(attribute_names(), a.name, recent_attr_names_);
    has_pending_ = false;
  }
  // After settling, every id is real. Attributes are ordered by name id, and entities by their
  // type's text.
  sort_keep_last(attrs_, [](const PendingAttr& a, const PendingAttr& b) { return a.name.id < b.name.id; });
  sort_keep_last(entities_, [](const PendingEntity& a, const PendingEntity& b) {
    return entity_types().get(a.type.id).view() < entity_types().get(b.type.id).view();
  });
  const size_t id_length = event_id_.size();
  const size_t experiment_length = experiment_id_.size();
  const auto n_attrs = uint32_t(attrs_.size());
  const auto n_entities = uint32_t(entities_.size());
  // The type id shares type_flags with the flag bits, so it must stay within kMaxEventTypeId.
  if (event_type_.id > kMaxEventTypeId) internal_failure("event type table full");
  // The entries are sorted by id, so the last one holds the largest.
  if (n_attrs != 0 && attrs_.back().name.id > kMaxNameId) internal_failure("attribute name table full");
  // The texts that do not sit in their entry, after the ids and their lengths.
  const uint32_t n_ids = (has_event_id_ ? 1 : 0) + (has_experiment_id_ ? 1 : 0);
  // The stored ids take a 4-byte length each, followed by the id bytes.
  const size_t ids_size = 4 * size_t(n_ids) + id_length + experiment_length;
  size_t text_size = ids_size;
  for (const PendingAttr& a : attrs_) {
    // Texts longer than kInlineText go out of line; shorter ones are packed into their entry.
    if (a.kind == AttrKind::Str && (a.payload >> 32) > kInlineText) text_size += a.payload >> 32;
  }
  for (const PendingEntity& e : entities_) {
    if (e.length > kInlineText) text_size += e.length;
  }
  // Lengths below 2^31: the top bit of a text reference marks a text in place.
  if (text_size > std::numeric_limits<int32_t>::max()) internal_failure("event texts too long");

  // The one allocation; nothing after it throws.
  auto* block = static_cast<Header*>(::operator new(block_size(n_attrs, n_entities, text_size)));
  *block = Header{
      .seconds = event_time_.seconds_since_epoch(),
      .nanos = event_time_.nanos(),
      .type_flags = event_type_.id | (has_attrs_ ? kHasAttrs : 0) | (has_event_id_ ? kHasEventId : 0) |
                    (has_experiment_id_ ? kHasExperimentId : 0),
      .n_attrs = n_attrs,
      .n_entities = n_entities,
  };
  auto* attrs = reinterpret_cast<AttrEntry*>(block + 1);
  auto* entities = reinterpret_cast<EntityEntry*>(attrs + n_attrs);
  char* texts = reinterpret_cast<char*>(entities + n_entities);
  char* next_text = texts;
  const auto put = [&](const void* data, size_t n) {
    std::memcpy(next_text, data, n);
    next_text += n;
  };
  // Lengths come first, event id before experiment id, and size_of_block and the readers expect
  // this order.
  if (n_ids != 0) {
    const auto id_length32 = uint32_t(id_length), experiment_length32 = uint32_t(experiment_length);
    if (has_event_id_) put(&id_length32, 4);
    if (has_experiment_id_) put(&experiment_length32, 4);
    put(event_id_.data(), id_length);
    put(experiment_id_.data(), experiment_length);
  }
  // A text in its entry, or appended to the block's texts. A short one is
  // read as one 8-byte word where the buffer has room, then cut to its
  // length, so that the bytes after it are zero.
  const auto text_ref = [&](uint32_t offset, uint32_t length) -> TextRef {
    // A long text's offset is counted from the start of the text area, not of the block.
    if (length > kInlineText) {
      const TextRef ref{uint32_t(next_text - texts), length};
      put(texts_.data() + offset, length);
      return ref;
    }
    uint64_t word = 0;
    // Reading 8 bytes is allowed only while they lie inside texts_; nearer its end, only length
    // bytes are copied.
    if (size_t(offset) + 8 <= texts_.size()) {
      std::memcpy(&word, texts_.data() + offset, 8);
    } else {
      std::memcpy(&word, texts_.data() + offset, length);
    }
    // The mask keeps the first length bytes; for length 3 it is 2^24 - 1, and for length 0 it
    // clears the word.
    word &= (uint64_t(1) << (8 * length)) - 1;
    // The top byte carries kInlineFlag together with the length.
    word |= uint64_t(kInlineFlag | length) << 56;
    return {uint32_t(word), uint32_t(word >> 32)};
  };
  for (uint32_t i = 0; i < n_attrs; ++i) {
    PendingAttr& a = attrs_[i];
    AttrEntry& entry = attrs[i];
    // The name id sits above the kind bits.
    entry.name_kind = (a.name.id << kKindBits) | uint32_t(a.kind);
    switch (a.kind) {
      case AttrKind::Str: entry.payload = text_ref(uint32_t(a.payload), uint32_t(a.payload >> 32)); break;
      case AttrKind::Heap: {
        // The block takes over the value, and release() deletes it.
        const auto bits = uint64_t(reinterpret_cast<uintptr_t>(a.heap.release()));
        entry.payload = {uint32_t(bits), uint32_t(bits >> 32)};
        break;
      }
      default: entry.payload = {uint32_t(a.payload), uint32_t(a.payload >> 32)}; break;
    }
  }
  for (uint32_t i = 0; i < n_entities; ++i) {
    entities[i] = EntityEntry{entities_[i].type.id, text_ref(entities_[i].offset, entities_[i].length)};
  }
  // The builder is emptied only after a successful layout, ready to be reused.
  clear();
  return Event(block);
}

void Event::Builder::clear() noexcept {
  event_type_ = Name{0, 0, 0};
  event_time_ = DateTime();
  event_id_.clear();
  experiment_id_.clear();
  has_event_id_ = has_experiment_id_ = has_attrs_ = false;
  entities_.clear();
  attrs_.clear();
  texts_.clear();
  names_.clear();
  has_pending_ = false;
}

// ---------------------------------------------------------------------------
// Entities.

std::optional<std::string_view> Event::EntitiesView::find(std::string_view type) const {
  // A linear scan, comparing each type's text.
  for (const auto& [t, id] : *this) {
    if (t.view() == type) return id;
  }
  return std::nullopt;
}

Entities Event::EntitiesView::to_map() const {
  Entities out;
  // The view yields types in the ascending text order set by build().
  for (const auto& [t, id] : *this) out.emplace_hint(out.end(), t, EntityID(id));
  return out;
}

bool operator==(const Event::EntitiesView& a, const Event::EntitiesView& b) {
  // Counts are compared first, so the pairwise walk can use a's end for both views.
  if (a.n_ != b.n_) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    const Event::EntityItem p = *x, q = *y;
    if (&p.type != &q.type || p.id != q.id) return false;  // a type's name is interned once
  }
  return true;
}

std::vector<Entity> Event::entity_list() const {
  std::vector<Entity> out;
  out.reserve(block_->n_entities);
  for (const auto& [type, id] : entities()) out.push_back(Entity{type, EntityID(id)});
  return out;
}

// ---------------------------------------------------------------------------
// Attribute access.

std::optional<Value> AttributeRef::to_value() const {
  // Only Missing has no value; every other kind is copied out into a Value.
  switch (kind) {
    case Kind::Missing: return std::nullopt;
    case Kind::None: return Value::None();
    case Kind::Bool: return Value::Bool(flag);
    case Kind::Num: return Value::Num(num);
    case Kind::Str: return Value::Str(std::string(str));
    case Kind::Stored: return *value;
  }
  internal_failure("AttributeRef: kind out of range");
}

value::ValueType AttributeRef::type() const {
  switch (kind) {
    case Kind::Missing: break;
    case Kind::None: return value::ValueType::None;
    case Kind::Bool: return value::ValueType::Bool;
    case Kind::Num: return value::ValueType::Num;
    case Kind::Str: return value::ValueType::Str;
    case Kind::Stored: return value->type();
  }
  // Asking the type of a missing attribute is an internal failure.
  internal_failure("AttributeRef: no kind of a missing attribute");
}

// For "a.b.c", a must be a stored value. Each later part descends through a ValueMap, while a
// MapNum or MapStr can resolve only the final part.
AttributeRef Event::find_attribute(const AttributeKey& key) const {
  if (key.parts.empty()) return {};
  const AttributeRef top = find_attribute(key.first_id);
  // A single-part key returns the top entry of any kind; a longer key through a scalar is missing.
  if (key.parts.size() == 1 || top.kind != AttributeRef::Kind::Stored) {
    // A scalar has no entries.
    return key.parts.size() == 1 ? top : AttributeRef{};
  }
  const Value* current = top.value;
  for (size_t i = 1; i < key.parts.size(); ++i) {
    const std::string& part = key.parts[i];
    const bool last = i + 1 == key.parts.size();
    if (const auto* m = current->get_if<value::MapNum>()) {
      auto it = m->find(part);
      if (it == m->end() || !last) return {};  // a number has no entries
      return AttributeRef{.kind = AttributeRef::Kind::Num, .num = it->second};
    }
    if (const auto* m = current->get_if<value::MapStr>()) {
      auto it = m->find(part);
      if (it == m->end() || !last) return {};  // a text has no entries
      return AttributeRef{.kind = AttributeRef::Kind::Str, .str = it->second};
    }
    if (const auto* m = current->get_if<value::Box<value::ValueMap>>()) {
      auto it = (*m)->find(part);
      if (it == (*m)->end()) return {};
      current = &it->second;
      continue;
    }
    return {};
  }
  // The result points into a value owned by this event's block.
  return AttributeRef{.kind = AttributeRef::Kind::Stored, .value = current};
}

std::optional<Value> Event::extract_attribute(const AttributeKey& key) const {
  return find_attribute(key).to_value();
}

// Entries go in as the table's own copies, made before they enter it: a
// copy made inside the table would leave it broken should memory run out.
void Event::populate_values(const AttributeName& name, const Value& value, Attributes& out) {
  // insert_or_assign lets a later entry replace an earlier one with the same name.
  const auto put = [&](AttributeName key, Value v) { out.insert_or_assign(std::move(key), std::move(v)); };
  put(name, value);
  // Joins the parent name and the key, so "a" and "b" give "a.b".
  auto dotted = [&](const AttributeName& key) {
    std::string s;
    s.reserve(name.str().size() + 1 + key.str().size());
    s += name.str();
    s += '.';
    s += key.str();
    return AttributeName(std::move(s));
  };
  if (const auto* m = value.get_if<value::MapNum>()) {
    for (const auto& [k, x] : *m) put(dotted(k), Value::Num(x));
  } else if (const auto* m = value.get_if<value::MapStr>()) {
    for (const auto& [k, s] : *m) put(dotted(k), Value::Str(s));
  } else if (const auto* m = value.get_if<value::Box<value::ValueMap>>()) {
    // Nested maps are flattened at every depth, and each map also keeps its own entry.
    for (const auto& [k, v] : **m) populate_values(dotted(k), v, out);
  }
}

Attributes Event::extract_attributes_values() const {
  Attributes out;
  for (const auto& [name, ref] : attrs()) {
    if (ref.kind == AttributeRef::Kind::Stored) {
      populate_values(name, *ref.value, out);
    } else {
      AttributeName key = name;
      // Non-stored entries go in under their own name, with no flattening.
      Value v = *ref.to_value();
      out.insert_or_assign(std::move(key), std::move(v));
    }
  }
  return out;
}

bool operator==(const Event& a, const Event& b) {
  // Covers two empty events and an event compared with itself.
  if (a.block_ == b.block_) return true;
  if (a.event_type_id() != b.event_type_id() || a.event_time() != b.event_time() ||
      a.entities() != b.entities() || a.event_id() != b.event_id() || a.experiment_id() != b.experiment_id() ||
      a.has_attrs() != b.has_attrs() || a.block_->n_attrs != b.block_->n_attrs) {
    return false;
  }
  const Event::AttrEntry* x = a.attr_entries();
  const Event::AttrEntry* y = b.attr_entries();
  for (uint32_t i = 0; i < a.block_->n_attrs; ++i) {
    // Equal name_kind means the same name and the same kind, so switching on x's kind covers both
    // entries.
    if (x[i].name_kind != y[i].name_kind) return false;
    const AttributeRef p = Event::ref_of(x[i], a.texts());
    const AttributeRef q = Event::ref_of(y[i], b.texts());
    switch (x[i].kind()) {
      case Event::AttrKind::None: break;
      case Event::AttrKind::Bool:
        if (p.flag != q.flag) return false;
        break;
      case Event::AttrKind::Num:
        if (!(p.num == q.num)) return false;  // as Value equality: NaN unequal, 0.0 == -0.0
        break;
      case Event::AttrKind::Str:
        if (p.str != q.str) return false;
        break;
      case Event::AttrKind::Heap:
        if (!(*p.value == *q.value)) return false;
        break;
    }
  }
  return true;
}

void debug_append(std::string& out, const Event& e) {
  out += "Event { event_type: ";
  platform::debug_append(out, e.event_type());
  out += ", event_time: ";
  platform::debug_append(out, e.event_time());
  out += ", entities: ";
  platform::debug_append_map(out, e.entities().to_map());
  auto optional_text = [&](std::optional<std::string_view> s) {
    // The view is copied into an owned string to match the printer's optional<string> form.
    platform::debug_append(out, s ? std::optional<std::string>(std::in_place, *s) : std::nullopt);
  };
  out += ", event_id: ";
  optional_text(e.event_id());
  out += ", experiment_id: ";
  optional_text(e.experiment_id());
  out += ", attrs: ";
  if (e.has_attrs()) {
    Attributes attrs;
    // Heap values are copied so that the whole attribute set prints as one map.
    for (const auto& [name, ref] : e.attrs()) attrs.insert_or_assign(name, *ref.to_value());
    out += "Some(";
    platform::debug_append_map(out, attrs);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace veltrane::event
