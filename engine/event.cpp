#include "engine/event.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "engine/datetime_utils.h"
#include "engine/platform/debug.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/json_read.h"
#include "engine/platform/json_writer.h"
#include "engine/platform/line_reader.h"
#include "engine/platform/pool.h"

namespace veltrane::event {

namespace json = platform::json;

// ---------------------------------------------------------------------------
// Entities and attribute keys.

void debug_append(std::string& out, const Entity& e) {
  out += "Entity { entity_type: ";
  platform::debug_append(out, e.entity_type);
  out += ", entity_id: ";
  platform::debug_append(out, e.entity_id);
  out += " }";
}

AttributeKey::AttributeKey(std::vector<std::string> p)
    : parts(std::move(p)), first_id(parts.empty() ? 0 : attribute_names().intern(parts.front())) {}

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
  return sizeof(Header) + size_t(n_attrs) * sizeof(AttrEntry) + size_t(n_entities) * sizeof(EntityEntry) +
         text_size;
}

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
  for (uint32_t i = 0; i < n_attrs; ++i) {
    if (entries[i].kind() != AttrKind::Heap) continue;
    // Freed as nothing if a copy below throws.
    entries[i].name_kind = (entries[i].name_kind >> kKindBits << kKindBits) | uint32_t(AttrKind::None);
    entries[i].payload = {0, 0};
  }
  const AttrEntry* from = o.attr_entries();
  for (uint32_t i = 0; i < n_attrs; ++i) {
    if (from[i].kind() != AttrKind::Heap) continue;
    const auto bits = uint64_t(reinterpret_cast<uintptr_t>(new Value(*from[i].heap())));
    entries[i].payload = {uint32_t(bits), uint32_t(bits >> 32)};
    entries[i].name_kind = from[i].name_kind;
  }
  block_ = std::exchange(copy.block_, empty_block());
}

Event& Event::operator=(const Event& o) {
  if (this != &o) *this = Event(o);
  return *this;
}

Event& Event::operator=(Event&& o) noexcept {
  if (this != &o) {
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
      for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
    }
  } else {
    std::stable_sort(v.begin(), v.end(), less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && !less(v[i], v[i + 1])) continue;  // an equal one follows
    if (kept != i) v[kept] = std::move(v[i]);
    ++kept;
  }
  v.erase(v.begin() + ptrdiff_t(kept), v.end());
}

}  // namespace

uint32_t* Event::Builder::recent(RecentNames& ids, std::string_view text) {
  if (text.empty()) return &ids[0];
  const auto byte = [&](size_t i) { return size_t(static_cast<unsigned char>(text[i])); };
  return &ids[(text.size() * 7 + byte(0) * 3 + byte(text.size() / 2) + byte(text.size() - 1) * 5) % kRecentNames];
}

template <typename Table>
Event::Builder::Name Event::Builder::name_of(Table& table, std::string_view text, RecentNames& recent_ids) {
  if (const std::optional<uint32_t> id = table.find(text, *recent(recent_ids, text))) return Name{*id, 0, 0};
  const Name pending{kPending, append_text(names_, text), uint32_t(text.size())};
  has_pending_ = true;
  return pending;
}

template <typename Table>
void Event::Builder::settle(Table& table, Name& name, RecentNames& recent_ids) {
  if (name.id != kPending) return;
  const std::string_view text = pending_text(name);
  name.id = table.intern(text, *recent(recent_ids, text));
}

Event::Builder::Builder(const Event& e) {
  event_type_ = Name{e.event_type_id(), 0, 0};
  event_time_ = e.event_time();
  for (const auto& [type, id] : e.entities()) entity(type.view(), id);
  event_id(e.event_id());
  experiment_id(e.experiment_id());
  has_attrs_ = e.has_attrs();
  for (const auto& [name, ref] : e.attrs()) {
    switch (ref.kind) {
      case AttributeRef::Kind::Missing:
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
  const uint32_t offset = append_text(texts_, id);
  entities_.push_back(PendingEntity{type_name, offset, uint32_t(id.size())});
  return *this;
}

Event::Builder& Event::Builder::clear_entities() {
  entities_.clear();
  return *this;
}

Event::Builder& Event::Builder::event_id(std::optional<std::string_view> id) {
  event_id_.assign(id.value_or(std::string_view()));
  has_event_id_ = id.has_value();
  return *this;
}

Event::Builder& Event::Builder::experiment_id(std::optional<std::string_view> id) {
  experiment_id_.assign(id.value_or(std::string_view()));
  has_experiment_id_ = id.has_value();
  return *this;
}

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
  const std::optional<uint32_t> id = attribute_names().find(name);
  std::erase_if(attrs_, [&](const PendingAttr& a) {
    return a.name.id == kPending ? pending_text(a.name) == name : a.name.id == id;
  });
  return *this;
}

Event::Builder& Event::Builder::attributes(const Attributes& attrs) {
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
  sort_keep_last(attrs_, [](const PendingAttr& a, const PendingAttr& b) { return a.name.id < b.name.id; });
  sort_keep_last(entities_, [](const PendingEntity& a, const PendingEntity& b) {
    return entity_types().get(a.type.id).view() < entity_types().get(b.type.id).view();
  });
  const size_t id_length = event_id_.size();
  const size_t experiment_length = experiment_id_.size();
  const auto n_attrs = uint32_t(attrs_.size());
  const auto n_entities = uint32_t(entities_.size());
  if (event_type_.id > kMaxEventTypeId) internal_failure("event type table full");
  if (n_attrs != 0 && attrs_.back().name.id > kMaxNameId) internal_failure("attribute name table full");
  // The texts that do not sit in their entry, after the ids and their lengths.
  const uint32_t n_ids = (has_event_id_ ? 1 : 0) + (has_experiment_id_ ? 1 : 0);
  const size_t ids_size = 4 * size_t(n_ids) + id_length + experiment_length;
  size_t text_size = ids_size;
  for (const PendingAttr& a : attrs_) {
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
    if (length > kInlineText) {
      const TextRef ref{uint32_t(next_text - texts), length};
      put(texts_.data() + offset, length);
      return ref;
    }
    uint64_t word = 0;
    if (size_t(offset) + 8 <= texts_.size()) {
      std::memcpy(&word, texts_.data() + offset, 8);
    } else {
      std::memcpy(&word, texts_.data() + offset, length);
    }
    word &= (uint64_t(1) << (8 * length)) - 1;
    word |= uint64_t(kInlineFlag | length) << 56;
    return {uint32_t(word), uint32_t(word >> 32)};
  };
  for (uint32_t i = 0; i < n_attrs; ++i) {
    PendingAttr& a = attrs_[i];
    AttrEntry& entry = attrs[i];
    entry.name_kind = (a.name.id << kKindBits) | uint32_t(a.kind);
    switch (a.kind) {
      case AttrKind::Str: entry.payload = text_ref(uint32_t(a.payload), uint32_t(a.payload >> 32)); break;
      case AttrKind::Heap: {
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
// Reading.

namespace {

enum EventField : size_t { kEventType, kEventTime, kEntities, kEventId, kExperimentId, kAttrs, kFieldCount };

constexpr std::array<json::Field, kFieldCount> kEventFields = {{
    {"event_type", json::FieldRule::Required},
    {"event_time", json::FieldRule::Required},
    {"entities", json::FieldRule::Required},
    {"event_id", json::FieldRule::Optional},
    {"experiment_id", json::FieldRule::Optional},
    {"attrs", json::FieldRule::Optional},
}};

json::ReadResult<std::optional<std::string_view>> read_optional_str(const json::Node& n) {
  if (n.is_null()) return std::nullopt;
  return std::optional<std::string_view>(VT_TRY(json::read_str(n)));
}

json::ReadResult<void> read_entities(const json::Node& n, Event::Builder& out) {
  return json::read_map(n, [&](std::string_view type, const json::Node& id) -> json::ReadResult<void> {
    std::string_view text = VT_TRY(json::read_str(id));
    out.entity(type, text);
    return {};
  });
}

json::ReadResult<void> read_attrs(const json::Node& n, Event::Builder& out) {
  if (n.is_null()) {
    out.attrs_null();
    return {};
  }
  out.attrs_empty();
  return json::read_map(n, [&](std::string_view name, const json::Node& v) -> json::ReadResult<void> {
    json::ReadResult<Value> value = Value::from_json(v);
    if (!value) return json::read_fail(std::move(value).error());
    out.attribute(name, *std::move(value));
    return {};
  });
}

json::ReadResult<Event> read_event(const json::Node& root) {
  Event::Builder b;
  auto on_field = [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
    switch (EventField(field)) {
      case kEventType:
        b.event_type(VT_TRY(json::read_str(v)));
        return {};
      case kEventTime:
        b.event_time(VT_TRY(datetime_utils::deserialize_naive_date_time(v)));
        return {};
      case kEntities:
        b.clear_entities();
        return read_entities(v, b);
      case kEventId:
        b.event_id(VT_TRY(read_optional_str(v)));
        return {};
      case kExperimentId:
        b.experiment_id(VT_TRY(read_optional_str(v)));
        return {};
      case kAttrs:
        return read_attrs(v, b);
      case kFieldCount:
        break;
    }
    internal_failure("event reader: field index out of range");
  };
  VT_TRY(json::read_record(root, "struct Event", kEventFields, on_field));
  return b.build();
}

// The common texts read in one pass straight into the builder: the object
// form, each of the six fields at most once and no other member; strings of
// ASCII from the blank up, without escapes; attribute values null, booleans, numbers
// and strings. Whatever it accepts reads as the full reader reads it; any
// other text (every refused one among them) it leaves to that reader, which
// reads it again for its exact result or message.
class FastEventReader : json::Scanner {
 public:
  FastEventReader(std::string_view text, Event::Builder& b) : json::Scanner(text), b_(b) {}

  bool read() {
    uint32_t seen = 0;
    if (!open('{')) return false;
    if (!close('}')) {
      do {
        std::string_view name;
        if (!string(name) || !colon()) return false;
        const int field = field_of(name);
        if (field < 0 || (seen & (1u << field))) return false;
        seen |= 1u << field;
        if (!read_field(EventField(field))) return false;
      } while (comma());
      if (!close('}')) return false;
    }
    skip_ws();
    return at_end() && (seen & kRequired) == kRequired;
  }

 private:
  static constexpr uint32_t kRequired = [] {
    uint32_t mask = 0;
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kEventFields[i].rule == json::FieldRule::Required) mask |= 1u << i;
    }
    return mask;
  }();

  // Each name compared at its known length, which the compiler makes a
  // few loads rather than a call.
  template <EventField F>
  static bool is(std::string_view name) {
    constexpr std::string_view field = kEventFields[F].name;
    return name.size() == field.size() && std::memcmp(name.data(), field.data(), field.size()) == 0;
  }

  static int field_of(std::string_view name) {
    if (is<kEventType>(name)) return kEventType;
    if (is<kEventTime>(name)) return kEventTime;
    if (is<kEntities>(name)) return kEntities;
    if (is<kAttrs>(name)) return kAttrs;
    if (is<kEventId>(name)) return kEventId;
    if (is<kExperimentId>(name)) return kExperimentId;
    static_assert(kFieldCount == 6, "a field to name here");
    return -1;
  }

  bool read_field(EventField field) {
    std::string_view text;
    switch (field) {
      case kEventType:
        if (!string(text)) return false;
        b_.event_type(text);
        return true;
      case kEventTime: {
        if (!string(text)) return false;
        std::optional<DateTime> t = datetime_utils::parse_naive_date_time(text);
        if (!t) return false;
        b_.event_time(*t);
        return true;
      }
      case kEntities:
        return entities();
      case kEventId:
        return optional_string([&](std::optional<std::string_view> s) { b_.event_id(s); });
      case kExperimentId:
        return optional_string([&](std::optional<std::string_view> s) { b_.experiment_id(s); });
      case kAttrs:
        return attrs();
      case kFieldCount:
        break;
    }
    return false;
  }

  bool entities() {
    if (!open('{')) return false;
    if (close('}')) return true;
    do {
      std::string_view type, id;
      if (!string(type) || !colon() || !string(id)) return false;
      b_.entity(type, id);
    } while (comma());
    return close('}');
  }

  template <typename Set>
  bool optional_string(Set&& set) {
    if (literal("null")) {
      set(std::nullopt);
      return true;
    }
    std::string_view text;
    if (!string(text)) return false;
    set(text);
    return true;
  }

  bool attrs() {
    if (literal("null")) {
      b_.attrs_null();
      return true;
    }
    if (!open('{')) return false;
    b_.attrs_empty();
    if (close('}')) return true;
    do {
      std::string_view name;
      if (!string(name) || !colon() || !scalar(name)) return false;
    } while (comma());
    return close('}');
  }

  bool scalar(std::string_view name) {
    skip_ws();
    if (at_end()) return false;
    switch (rest().front()) {
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        b_.attribute_str(name, text);
        return true;
      }
      case 'n':
        if (!literal("null")) return false;
        b_.attribute_none(name);
        return true;
      case 't':
        if (!literal("true")) return false;
        b_.attribute_bool(name, true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        b_.attribute_bool(name, false);
        return true;
      default:
        return number(name);
    }
  }

  bool number(std::string_view name) {
    const std::string_view text = rest();
    const size_t len = json::number_token_length(text, 0);
    if (len == 0) return false;
    json::Number n;
    if (!json::parse_number(text.substr(0, len), n) || !value::fits_float(n)) return false;
    b_.attribute_num(name, value::to_float(n));
    advance(len);
    return true;
  }

  Event::Builder& b_;
};

}  // namespace

Result<Event> Event::deserialize(std::string_view text) {
  if (std::optional<Event> e = deserialize_one_pass(text)) return *std::move(e);
  return deserialize_full(text);
}

namespace {

// One builder per thread: its buffers outlive the event, so reading
// allocates the event's block alone.
Event::Builder& thread_builder() {
  thread_local Event::Builder builder;
  return builder;
}

// This thread reads for `names` (may be null) while it lives, and forgets
// the ids of the batch's names it kept as it ends.
class BatchReader {
 public:
  explicit BatchReader(platform::NameBatch* names) : reader_(names), names_(names) {}
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;
  ~BatchReader() {
    if (names_ != nullptr) thread_builder().forget_names();
  }

 private:
  platform::NameBatch::Reader reader_;
  platform::NameBatch* names_;
};

}  // namespace

OutsideNameBatch::OutsideNameBatch() {
  if (pause_.paused()) thread_builder().forget_names();
}

std::optional<Event> Event::deserialize_one_pass(std::string_view text) {
  // The full reader refuses texts past its 32-bit offsets.
  if (text.size() > json::kMaxTextSize) return std::nullopt;
  Builder& builder = thread_builder();
  // Left empty on every way out: build() empties it, and a text given up
  // on or a read that threw (memory ran out) must not leave a part of its
  // event to the next one.
  try {
    if (FastEventReader(text, builder).read()) return builder.build();
  } catch (...) {
    builder.clear();
    throw;
  }
  builder.clear();
  return std::nullopt;
}

Result<Event> Event::deserialize_full(std::string_view text) { return json::read<Event>(text, read_event); }

ReadEvents deserialize_events(std::span<const std::string_view> texts, platform::Interrupt* interrupt) {
  ReadEvents read;
  read.events.reserve(texts.size());
  read.failure = read_events(texts, interrupt, [&](std::span<const size_t>, std::vector<Event>& events) {
    std::move(events.begin(), events.end(), std::back_inserter(read.events));
    return std::optional<ItemFailure>();
  });
  if (interrupt != nullptr && interrupt->raised()) read.events.clear();
  return read;
}

std::optional<ItemFailure> read_events(std::span<const std::string_view> texts, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names) {
  // Runs of a few thousand texts: enough to amortise the hand-out, few
  // enough in flight that the first is taken soon and a failure stops the
  // threads soon.
  constexpr size_t kRun = 2048;
  const size_t n = texts.size();
  return read_events(
      (n + kRun - 1) / kRun,
      [&](size_t run, absl::FunctionRef<bool(size_t, std::string_view)> read) {
        for (size_t i = run * kRun; i < std::min(n, (run + 1) * kRun) && read(i, texts[i]); ++i) {
        }
      },
      interrupt, take, names);
}

namespace {

// Where read_batch finds the texts of its runs. Listed: `n_runs` runs, each
// read by whichever thread takes it.
struct ListedRuns {
  static constexpr bool kStreamed = false;
  struct Scratch {};
  size_t n_runs;
  EachText each_text;
  size_t slots() const { return n_runs; }
  // Returns how many items the run's texts span (0: they are named in the
  // whole batch already).
  size_t texts(size_t run, const Scratch&, absl::FunctionRef<bool(size_t, std::string_view)> read) {
    each_text(run, read);
    return 0;
  }
  void taken(size_t, size_t) {}
};

// The texts of a block of lines, each named by its line's number (the
// blank ones skipped); returns how many lines the block holds.
size_t block_texts(const platform::LineBlock& block, absl::FunctionRef<bool(size_t, std::string_view)> read) {
  const std::string_view all = block.text();
  size_t line = block.first_line();
  for (size_t at = 0; at < all.size(); ++line) {
    const size_t end = std::min(all.find('\n', at), all.size());
    const std::string_view text = all.substr(at, end - at);
    at = end + 1;
    if (std::all_of(text.begin(), text.end(), json::is_ws)) continue;
    if (!read(line, text)) break;
  }
  return line - block.first_line();
}

// The failure of a reading of lines, at its line.
std::optional<ItemFailure> line_failure(const platform::LineReader& lines,
                                        const std::optional<platform::LineReader::Failure>& f) {
  using Kind = platform::LineReader::Failure::Kind;
  if (!f || f->kind == Kind::Interrupted) return std::nullopt;
  switch (f->kind) {
    case Kind::System:
      return ItemFailure{f->line, Error(std::strerror(f->error_number))};
    case Kind::Shrank:
      return ItemFailure{f->line, Error("file shrank while it was read (from " + std::to_string(f->size_at_open) +
                                        " to " + std::to_string(f->size_now) + " bytes)")};
    case Kind::LineTooLong:
    case Kind::Interrupted:
      break;
  }
  return ItemFailure{f->line, Error("line longer than the longest event text, " +
                                    std::to_string(lines.limits().longest_line) + " bytes")};
}

// Streamed: the blocks of a file's lines, each filled by the thread that
// then reads its texts, one thread at a time and in run order, at most
// `ahead` runs past the first one not taken.
struct LineRuns {
  static constexpr bool kStreamed = true;
  static constexpr bool kFillsInTurn = true;
  using Scratch = platform::LineBlock;
  platform::LineReader& lines;
  size_t ahead;
  static constexpr size_t n_runs = std::numeric_limits<size_t>::max();  // until the end is met
  size_t slots() const { return ahead; }
  // Whether more runs may follow.
  bool fill(size_t, Scratch& block, platform::Interrupt* interrupt) { return lines.next(block, interrupt); }
  size_t texts(size_t, const Scratch& block, absl::FunctionRef<bool(size_t, std::string_view)> read) {
    block_texts(block, read);
    return 0;  // numbered in the file already
  }
  // What ended the lines early, as the failure of the last run's texts.
  std::optional<ItemFailure> failure(const Scratch&) const { return line_failure(lines, lines.failure()); }
  void taken(size_t, size_t) {}
};

// Ranged: the ranges of a regular file's lines, run r range r, each read
// by the thread that then reads its texts, many at once, at most `ahead`
// runs past the first one not taken. A range's lines are numbered from 0:
// the number of the lines before it is known once the runs before it are
// taken.
struct RangedRuns {
  static constexpr bool kStreamed = true;
  static constexpr bool kFillsInTurn = false;
  struct Scratch {
    platform::LineBlock block;
    std::optional<platform::LineReader::Failure> failure;
  };
  platform::LineReader& lines;
  size_t ahead;
  size_t n_runs;
  size_t slots() const { return ahead; }
  bool fill(size_t run, Scratch& scratch, platform::Interrupt* interrupt) {
    scratch.failure = lines.read_range(run, scratch.block, interrupt);
    return !scratch.failure;
  }
  size_t texts(size_t, const Scratch& scratch, absl::FunctionRef<bool(size_t, std::string_view)> read) {
    return block_texts(scratch.block, read);
  }
  std::optional<ItemFailure> failure(const Scratch& scratch) const { return line_failure(lines, scratch.failure); }
  void taken(size_t run, size_t lines_before) { lines.settle_range(run, lines_before); }
};

template <typename Runs>
std::optional<ItemFailure> read_batch(Runs& source, platform::Interrupt* interrupt, TakeEvents take,
                                       platform::NameBatch* names) {
  struct Run {
    std::vector<Event> events;
    std::vector<size_t> items;           // of the events' texts
    std::optional<ItemFailure> failure;  // of the text that ended the run early
    size_t span = 0;                     // items the texts span, when named from the run's start
    std::atomic<bool> read{false};
  };
  constexpr bool kStreamed = Runs::kStreamed;
  const size_t n_runs = source.n_runs;
  // A stream's runs take their slots in turn: run r the slot r % n_slots.
  const size_t n_slots = source.slots();
  const std::unique_ptr<Run[]> runs(new Run[n_slots]);
  auto run_at = [&](size_t r) -> Run& { return runs[kStreamed ? r % n_slots : r]; };
  // Runs are read in order of this counter, so they come ready about in the
  // order they are taken. None from `end_run` on is read: a failure (or a
  // stop) lies before it.
  std::atomic<size_t> next_run{0};
  std::atomic<size_t> end_run{n_runs};
  auto stop_reading_from = [&](size_t r) {
    size_t end = end_run.load(std::memory_order_relaxed);
    while (r < end && !end_run.compare_exchange_weak(end, r, std::memory_order_relaxed)) {
    }
  };
  // The runs go to `take` under `taking`, by whichever thread finds it free
  // with the next run read: the others read on meanwhile.
  std::mutex taking;
  std::atomic<size_t> next_taken{0};
  std::atomic<bool> stopped{false};
  std::optional<ItemFailure> failure;  // guarded by `taking`
  size_t items_before = 0;             // of the runs taken, guarded by `taking`
  // A stream's runs are claimed in order: a thread takes the turn to fill
  // the next run once that run's slot is free (and, for a source that fills
  // in turn, once no other thread fills one), and waits for `turned` (a run
  // claimed, filled or taken) until then.
  std::mutex turns;
  std::condition_variable turned;
  bool filling = false;  // guarded by `turns`
  // Threads waiting for a turn, guarded by `turns`. A turn frees one thread
  // at a time, so each fill or take wakes one of them, and none when none
  // waits: waking them all for each run cost more than the reading saved.
  size_t waiting = 0;
  auto wake_one = [&](std::unique_lock<std::mutex>& turn) {
    const bool wake = waiting > 0;
    turn.unlock();
    if (wake) turned.notify_one();
  };
  auto take_runs = [&] {
    for (;;) {
      {
        std::unique_lock lock(taking, std::try_to_lock);
        if (!lock.owns_lock()) return;
        for (size_t r = next_taken.load(std::memory_order_relaxed);
             r < n_runs && !stopped.load(std::memory_order_relaxed) && run_at(r).read.load(std::memory_order_acquire);
             ++r) {
          // The calling thread asks the check here too: it may take runs
          // for as long as the reading lasts.
          if (interrupt != nullptr && interrupt->poll()) break;
          Run& run = run_at(r);
          if (items_before > 0) {
            for (size_t& item : run.items) item += items_before;
            if (run.failure) run.failure->item += items_before;
          }
          source.taken(r, items_before);
          items_before += run.span;
          if (!run.events.empty()) failure = take(run.items, run.events);
          if (!failure && run.failure) failure = std::move(run.failure);
          std::vector<Event>().swap(run.events);  // what `take` left
          if constexpr (kStreamed) {
            run.items.clear();  // its room serves the slot's next run
          } else {
            std::vector<size_t>().swap(run.items);
          }
          run.failure.reset();
          run.span = 0;
          run.read.store(false, std::memory_order_relaxed);  // the slot is free
          next_taken.store(r + 1, std::memory_order_seq_cst);
          if constexpr (kStreamed) {
            std::unique_lock turn(turns);
            wake_one(turn);
          }
          if (failure) {
            stopped.store(true, std::memory_order_relaxed);
            stop_reading_from(0);
          }
        }
      }
      // A reader that finished the next run while the lock was held gave up
      // on it: it is taken here, now that the lock is free, or by a thread
      // that takes the lock after this test.
      const size_t r = next_taken.load(std::memory_order_seq_cst);
      if (r >= n_runs || stopped.load(std::memory_order_relaxed) || !run_at(r).read.load(std::memory_order_seq_cst)) {
        return;
      }
      if (interrupt != nullptr && interrupt->raised()) return;
    }
  };
  // Whether a thread that waits for run r's turn should give up: the
  // reading stops before r, or is interrupted. Polled between slices of its
  // wait, so that the calling thread sees Ctrl-C while it waits.
  const std::chrono::milliseconds slice{platform::LineReader::kWaitSliceMs};
  auto give_up = [&](size_t r) {
    return r >= end_run.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed) ||
           (interrupt != nullptr && interrupt->poll());
  };
  auto read_runs = [&](size_t, size_t) {
    const BatchReader reader(names);
    try {
      [[maybe_unused]] typename Runs::Scratch scratch;
      for (;;) {
        size_t r;
        bool last = false;
        if constexpr (kStreamed) {
          std::unique_lock turn(turns);
          auto my_turn = [&] {
            return (!Runs::kFillsInTurn || !filling) &&
                   next_run.load(std::memory_order_relaxed) < next_taken.load(std::memory_order_seq_cst) + n_slots;
          };
          ++waiting;
          while (!turned.wait_for(turn, slice, my_turn)) {
            turn.unlock();
            const bool stop = give_up(next_run.load(std::memory_order_relaxed));
            turn.lock();
            if (stop) {
              --waiting;
              return;
            }
          }
          --waiting;
          r = next_run.load(std::memory_order_relaxed);
          if (r >= end_run.load(std::memory_order_relaxed)) {
            // The others waiting find the end at once too.
            turn.unlock();
            turned.notify_all();
            return;
          }
          bool fill_interrupted;
          if constexpr (Runs::kFillsInTurn) {
            filling = true;
            turn.unlock();
            // A fill that throws leaves `filling` set: the other threads stop.
            last = !source.fill(r, scratch, interrupt);
            fill_interrupted = last && interrupt != nullptr && interrupt->raised();
            if (last) stop_reading_from(fill_interrupted ? 0 : r + 1);  // before the next turn
            turn.lock();
            filling = false;
            next_run.store(r + 1, std::memory_order_relaxed);
            wake_one(turn);
          } else {
            // The run is this thread's: the next is another's turn, if its
            // slot is free.
            next_run.store(r + 1, std::memory_order_relaxed);
            if (my_turn()) {
              wake_one(turn);
            } else {
              turn.unlock();
            }
            last = !source.fill(r, scratch, interrupt);
            fill_interrupted = last && interrupt != nullptr && interrupt->raised();
            if (last) stop_reading_from(fill_interrupted ? 0 : r + 1);
          }
          if (fill_interrupted) return;
        } else {
          r = next_run.fetch_add(1, std::memory_order_relaxed);
          if (r >= end_run.load(std::memory_order_relaxed)) return;
        }
        Run& run = run_at(r);
        // About as many events as the slot's run before: grown once.
        run.events.reserve(run.items.capacity());
        bool interrupted = false;
        run.span = source.texts(r, scratch, [&](size_t item, std::string_view text) {
          if (interrupt != nullptr && interrupt->poll()) {
            interrupted = true;
            return false;
          }
          Result<Event> event = Event::deserialize(text);
          if (!event) {
            run.failure.emplace(ItemFailure{item, std::move(event).error()});
            stop_reading_from(r + 1);
            return false;
          }
          run.events.push_back(std::move(*event));
          run.items.push_back(item);
          return true;
        });
        if (interrupted) {
          stop_reading_from(0);
          return;
        }
        if constexpr (kStreamed) {
          if (last && !run.failure) run.failure = source.failure(scratch);
        }
        run.read.store(true, std::memory_order_seq_cst);
        take_runs();
      }
    } catch (...) {
      // Memory ran out, or `take` threw: the other threads stop soon.
      stopped.store(true, std::memory_order_relaxed);
      stop_reading_from(0);
      throw;
    }
  };
  platform::pool::run(platform::pool::thread_count(), 1, read_runs, [&] {
    if (interrupt != nullptr) (void)interrupt->check();
  });
  // Every thread has ended: what no thread took is taken here.
  {
    const BatchReader reader(names);
    take_runs();
  }
  if (interrupt != nullptr && interrupt->raised()) return ItemFailure{0, platform::interrupted()};
  return failure;
}

}  // namespace

std::optional<ItemFailure> read_events(size_t n_runs, EachText each_text, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names) {
  ListedRuns runs{n_runs, each_text};
  return read_batch(runs, interrupt, take, names);
}

std::optional<ItemFailure> read_events(platform::LineReader& lines, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names) {
  // Four runs a thread: enough that a thread finds its next one ready to
  // fill while the one before it waits to be taken.
  const size_t ahead = 4 * platform::pool::thread_count();
  if (lines.ranged()) {
    RangedRuns runs{lines, ahead, lines.range_count()};
    return read_batch(runs, interrupt, take, names);
  }
  LineRuns runs{lines, ahead};
  return read_batch(runs, interrupt, take, names);
}

// ---------------------------------------------------------------------------
// Writing.

std::string Event::serialize() const {
  json::Writer w;
  auto optional_str = [&](const std::optional<std::string_view>& s) {
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  };
  w.start_object();
  w.key("event_type");
  w.string(event_type().view());
  w.key("event_time");
  w.string(platform::format_datetime(event_time(), 'T'));
  w.key("entities");
  w.start_object();
  for (const auto& [type, id] : entities()) {
    w.key(type.view());
    w.string(id);
  }
  w.end_object();
  w.key("event_id");
  optional_str(event_id());
  w.key("experiment_id");
  optional_str(experiment_id());
  w.key("attrs");
  if (has_attrs()) {
    w.start_object();
    for (const auto& [name, ref] : attrs()) {
      w.key(name.view());
      switch (ref.kind) {
        case AttributeRef::Kind::Missing:
        case AttributeRef::Kind::None: w.null(); break;
        case AttributeRef::Kind::Bool: w.boolean(ref.flag); break;
        case AttributeRef::Kind::Num: Value::Num(ref.num).write_json(w); break;
        case AttributeRef::Kind::Str: w.string(ref.str); break;
        case AttributeRef::Kind::Stored: ref.value->write_json_read_back(w); break;
      }
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------------------
// Entities.

std::optional<std::string_view> Event::EntitiesView::find(std::string_view type) const {
  for (const auto& [t, id] : *this) {
    if (t.view() == type) return id;
  }
  return std::nullopt;
}

Entities Event::EntitiesView::to_map() const {
  Entities out;
  for (const auto& [t, id] : *this) out.emplace_hint(out.end(), t, EntityID(id));
  return out;
}

bool operator==(const Event::EntitiesView& a, const Event::EntitiesView& b) {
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
  internal_failure("AttributeRef: no kind of a missing attribute");
}

AttributeRef Event::find_attribute(const AttributeKey& key) const {
  if (key.parts.empty()) return {};
  const AttributeRef top = find_attribute(key.first_id);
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
  return AttributeRef{.kind = AttributeRef::Kind::Stored, .value = current};
}

std::optional<Value> Event::extract_attribute(const AttributeKey& key) const {
  return find_attribute(key).to_value();
}

// Entries go in as the table's own copies, made before they enter it: a
// copy made inside the table would leave it broken should memory run out.
void Event::populate_values(const AttributeName& name, const Value& value, Attributes& out) {
  const auto put = [&](AttributeName key, Value v) { out.insert_or_assign(std::move(key), std::move(v)); };
  put(name, value);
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
      Value v = *ref.to_value();
      out.insert_or_assign(std::move(key), std::move(v));
    }
  }
  return out;
}

bool operator==(const Event& a, const Event& b) {
  if (a.block_ == b.block_) return true;
  if (a.event_type_id() != b.event_type_id() || a.event_time() != b.event_time() ||
      a.entities() != b.entities() || a.event_id() != b.event_id() || a.experiment_id() != b.experiment_id() ||
      a.has_attrs() != b.has_attrs() || a.block_->n_attrs != b.block_->n_attrs) {
    return false;
  }
  const Event::AttrEntry* x = a.attr_entries();
  const Event::AttrEntry* y = b.attr_entries();
  for (uint32_t i = 0; i < a.block_->n_attrs; ++i) {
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
    platform::debug_append(out, s ? std::optional<std::string>(std::in_place, *s) : std::nullopt);
  };
  out += ", event_id: ";
  optional_text(e.event_id());
  out += ", experiment_id: ";
  optional_text(e.experiment_id());
  out += ", attrs: ";
  if (e.has_attrs()) {
    Attributes attrs;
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
