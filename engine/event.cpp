#include "engine/event.h"

#include <array>
#include <cstdint>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "engine/datetime_utils.h"
#include "engine/platform/debug.h"
#include "engine/platform/json.h"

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

Result<AttributeKey> AttributeKey::from_str(std::string_view text) {
  AttributeKey key;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      key.parts.emplace_back(text.substr(start));
      return key;
    }
    key.parts.emplace_back(text.substr(start, dot - start));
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

json::ReadResult<std::optional<std::string>> read_optional_str(const json::Node& n) {
  if (n.is_null()) return std::nullopt;
  std::string_view s = VT_TRY(json::read_str(n));
  return std::optional<std::string>(std::in_place, s);
}

json::ReadResult<void> read_entities(const json::Node& n, Entities& out) {
  return json::read_map(n, [&](std::string_view type, const json::Node& id) -> json::ReadResult<void> {
    std::string_view text = VT_TRY(json::read_str(id));
    out.insert_or_assign(EntityType(type), EntityID(text));
    return {};
  });
}

json::ReadResult<void> read_attrs(const json::Node& n, std::optional<Attributes>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  Attributes attrs;
  if (n.kind() == json::Kind::Object) attrs.reserve(n.size());
  VT_TRY(json::read_map(n, [&](std::string_view name, const json::Node& v) -> json::ReadResult<void> {
    json::ReadResult<Value> value = Value::from_json(v);
    if (!value) return json::read_fail(std::move(value).error());
    attrs.insert_or_assign(AttributeName(name), *std::move(value));
    return {};
  }));
  out = std::move(attrs);
  return {};
}

json::ReadResult<Event> read_event(const json::Node& root) {
  Event e;
  auto on_field = [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
    switch (EventField(field)) {
      case kEventType:
        e.event_type = EventType(VT_TRY(json::read_str(v)));
        return {};
      case kEventTime:
        e.event_time = VT_TRY(datetime_utils::deserialize_naive_date_time(v));
        return {};
      case kEntities:
        e.entities.clear();
        return read_entities(v, e.entities);
      case kEventId:
        e.event_id = VT_TRY(read_optional_str(v));
        return {};
      case kExperimentId:
        e.experiment_id = VT_TRY(read_optional_str(v));
        return {};
      case kAttrs:
        return read_attrs(v, e.attrs);
      case kFieldCount:
        break;
    }
    internal_failure("event reader: field index out of range");
  };
  VT_TRY(json::read_record(root, "struct Event", kEventFields, on_field));
  return e;
}

// The common texts read in one pass straight into the event: the object
// form, each of the six fields at most once and no other member; strings of
// printable ASCII without escapes; attribute values null, booleans, numbers
// and strings. Whatever it accepts reads as the full reader reads it; any
// other text (every refused one among them) it leaves to that reader, which
// reads it again for its exact result or message.
class FastEventReader {
 public:
  explicit FastEventReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(Event& e) {
    uint32_t seen = 0;
    if (!open('{')) return false;
    if (!close('}')) {
      do {
        std::string_view name;
        if (!string(name) || !colon()) return false;
        const int field = field_of(name);
        if (field < 0 || (seen & (1u << field))) return false;
        seen |= 1u << field;
        if (!read_field(EventField(field), e)) return false;
      } while (comma());
      if (!close('}')) return false;
    }
    skip_ws();
    return p_ == end_ && (seen & kRequired) == kRequired;
  }

 private:
  static constexpr uint32_t kRequired = [] {
    uint32_t mask = 0;
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kEventFields[i].rule == json::FieldRule::Required) mask |= 1u << i;
    }
    return mask;
  }();

  static int field_of(std::string_view name) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kEventFields[i].name == name) return int(i);
    }
    return -1;
  }

  bool read_field(EventField field, Event& e) {
    std::string_view text;
    switch (field) {
      case kEventType:
        if (!string(text)) return false;
        e.event_type = EventType(text);
        return true;
      case kEventTime: {
        if (!string(text)) return false;
        std::optional<DateTime> t = datetime_utils::parse_naive_date_time(text);
        if (!t) return false;
        e.event_time = *t;
        return true;
      }
      case kEntities:
        return entities(e.entities);
      case kEventId:
        return optional_string(e.event_id);
      case kExperimentId:
        return optional_string(e.experiment_id);
      case kAttrs:
        return attrs(e.attrs);
      case kFieldCount:
        break;
    }
    return false;
  }

  bool entities(Entities& out) {
    if (!open('{')) return false;
    if (close('}')) return true;
    do {
      std::string_view type, id;
      if (!string(type) || !colon() || !string(id)) return false;
      out.insert_or_assign(EntityType(type), EntityID(id));
    } while (comma());
    return close('}');
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    std::string_view text;
    if (!string(text)) return false;
    out.emplace(text);
    return true;
  }

  bool attrs(std::optional<Attributes>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    if (!open('{')) return false;
    Attributes& a = out.emplace();
    if (close('}')) return true;
    // Gathered first, so that the map is sized once, as the full reader
    // sizes it.
    absl::InlinedVector<std::pair<std::string_view, Value>, 8> read;
    do {
      std::string_view name;
      Value v;
      if (!string(name) || !colon() || !scalar(v)) return false;
      read.emplace_back(name, std::move(v));
    } while (comma());
    if (!close('}')) return false;
    a.reserve(read.size());
    for (auto& [name, v] : read) a.insert_or_assign(AttributeName(name), std::move(v));
    return true;
  }

  bool scalar(Value& out) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        out = Value::Str(std::string(text));
        return true;
      }
      case 'n':
        return literal("null");  // `out` is None already
      case 't':
        out = Value::Bool(true);
        return literal("true");
      case 'f':
        out = Value::Bool(false);
        return literal("false");
      default:
        return number(out);
    }
  }

  bool number(Value& out) {
    const std::string_view rest(p_, size_t(end_ - p_));
    const size_t len = json::number_token_length(rest, 0);
    if (len == 0) return false;
    json::Number n;
    if (!json::parse_number(rest.substr(0, len), n)) return false;
    out = Value::Num(value::to_float(n));
    p_ += len;
    return true;
  }

  // A string of printable ASCII without escapes; its text, unquoted.
  bool string(std::string_view& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') return false;
    const char* begin = ++p_;
    for (; p_ != end_; ++p_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(begin, size_t(p_ - begin));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  bool literal(std::string_view word) {
    skip_ws();
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool open(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Consumes `c` when it comes next.
  bool close(char c) { return open(c); }
  bool comma() { return open(','); }
  bool colon() { return open(':'); }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<Event> Event::deserialize(std::string_view text) {
  // The full reader refuses texts past its 32-bit offsets.
  if (text.size() < std::numeric_limits<uint32_t>::max()) {
    Result<Event> e(std::in_place);
    if (FastEventReader(text).read(*e)) return e;
  }
  return deserialize_full(text);
}

Result<Event> Event::deserialize_full(std::string_view text) { return json::read<Event>(text, read_event); }

// ---------------------------------------------------------------------------
// Writing.

std::string Event::serialize() const {
  json::Writer w;
  auto optional_str = [&](const std::optional<std::string>& s) {
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  };
  w.start_object();
  w.key("event_type");
  w.string(event_type.view());
  w.key("event_time");
  w.string(platform::format_datetime(event_time, 'T'));
  w.key("entities");
  w.start_object();
  for (const auto& [type, id] : entities) {
    w.key(type.view());
    w.string(id.view());
  }
  w.end_object();
  w.key("event_id");
  optional_str(event_id);
  w.key("experiment_id");
  optional_str(experiment_id);
  w.key("attrs");
  if (attrs) {
    w.start_object();
    for (const auto& [name, value] : *attrs) {
      w.key(name.view());
      value.write_json(w);
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------------------
// Attribute access.

std::vector<Entity> Event::entity_list() const {
  std::vector<Entity> out;
  out.reserve(entities.size());
  for (const auto& [type, id] : entities) out.push_back(Entity{type, id});
  return out;
}

std::optional<Value> AttributeRef::to_value() const {
  switch (kind) {
    case Kind::Missing: return std::nullopt;
    case Kind::Stored: return *value;
    case Kind::Num: return Value::Num(num);
    case Kind::Str: return Value::Str(*str);
  }
  internal_failure("AttributeRef: kind out of range");
}

AttributeRef Event::find_attribute(const AttributeKey& key) const {
  if (!attrs || key.parts.empty()) return {};
  auto top = attrs->find(key.parts.front());
  if (top == attrs->end()) return {};
  const Value* current = &top->second;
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
      return AttributeRef{.kind = AttributeRef::Kind::Str, .str = &it->second};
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

void Event::populate_values(const AttributeName& name, const Value& value, Attributes& out) {
  out.insert_or_assign(name, value);
  auto dotted = [&](const AttributeName& key) {
    std::string s;
    s.reserve(name.str().size() + 1 + key.str().size());
    s += name.str();
    s += '.';
    s += key.str();
    return AttributeName(std::move(s));
  };
  if (const auto* m = value.get_if<value::MapNum>()) {
    for (const auto& [k, x] : *m) out.insert_or_assign(dotted(k), Value::Num(x));
  } else if (const auto* m = value.get_if<value::MapStr>()) {
    for (const auto& [k, s] : *m) out.insert_or_assign(dotted(k), Value::Str(s));
  } else if (const auto* m = value.get_if<value::Box<value::ValueMap>>()) {
    for (const auto& [k, v] : **m) populate_values(dotted(k), v, out);
  }
}

Attributes Event::extract_attributes_values() const {
  Attributes out;
  if (!attrs) return out;
  for (const auto& [name, value] : *attrs) populate_values(name, value, out);
  return out;
}

bool operator==(const Event& a, const Event& b) {
  if (&a == &b) return true;
  return a.event_type == b.event_type && a.event_time == b.event_time && a.entities == b.entities &&
         a.event_id == b.event_id && a.experiment_id == b.experiment_id && a.attrs == b.attrs;
}

void debug_append(std::string& out, const Event& e) {
  out += "Event { event_type: ";
  platform::debug_append(out, e.event_type);
  out += ", event_time: ";
  platform::debug_append(out, e.event_time);
  out += ", entities: ";
  platform::debug_append_map(out, e.entities);
  out += ", event_id: ";
  platform::debug_append(out, e.event_id);
  out += ", experiment_id: ";
  platform::debug_append(out, e.experiment_id);
  out += ", attrs: ";
  if (e.attrs) {
    out += "Some(";
    platform::debug_append_map(out, *e.attrs);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace veltrane::event
