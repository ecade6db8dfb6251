#include "engine/value_json.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/float_format.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/json_read.h"
#include "engine/value_parts.h"

namespace veltrane::value {

// ---------------------------------------------------------------------------
// JSON

void write_json(platform::json::Writer& w, ValueType t) { w.string(debug_name(t)); }

namespace {

namespace json = platform::json;

// Which JSON form write_value writes: the plain one, the one the reader
// takes back, or that one with non-finite numbers kept.
enum class Form : uint8_t { Plain, ReadBack, Exact };

void write_float(json::Writer& w, float x, Form form) {
  if (!std::isfinite(x)) {
    if (form != Form::Exact) {
      w.null();
    } else {
      w.raw_number(std::isnan(x) ? "NaN" : x < 0 ? "-Infinity" : "Infinity");
    }
    return;
  }
  std::string token;
  platform::append_float_json(token, x);
  w.raw_number(token);
}

}  // namespace

float to_float(const json::Number& n) {
  switch (n.type) {
    case json::Number::Type::U64: return float(n.u64);
    case json::Number::Type::I64: return float(n.i64);
    case json::Number::Type::F64: return float(n.f64);
  }
  return 0.0f;
}

bool fits_float(const json::Number& n) { return std::isfinite(to_float(n)); }

namespace {

bool all_children_are(const json::Node& n, json::Kind kind) {
  for (const json::Node& child : n.children()) {
    if (child.kind() != kind) return false;
  }
  return true;
}

// The alias of the aliased form: a string or null.
std::optional<std::optional<std::string>> read_alias(const json::Node& n) {
  if (n.is_null()) return std::optional<std::string>();
  if (n.kind() == json::Kind::String) return std::optional<std::string>(std::string(n.text()));
  return std::nullopt;
}

// The untagged reading of a complete node into `out` (a fresh None); false
// when no variant accepts it. Variants are tried in declaration order: None
// (null), Bool, Num (any number), Str (any string), MapNum, MapStr, VecBool,
// VecNum, VecStr, Map, ValueWithAlias. Int, VecInt, Date, DateTime, Wildcard
// and NotCalculatedYet are never reached: an earlier variant takes
// everything they would accept. Payloads are built in place in `out`.
bool read_untagged(const json::Node& n, Value& out);

bool read_array(const json::Node& n, Value& out) {
  if (all_children_are(n, json::Kind::Bool)) {  // the empty array too
    auto& xs = out.repr().emplace<std::vector<bool>>();
    xs.reserve(n.size());
    for (const json::Node& c : n.children()) xs.push_back(c.boolean());
    return true;
  }
  if (all_children_are(n, json::Kind::Number)) {
    auto& xs = out.repr().emplace<std::vector<float>>();
    xs.reserve(n.size());
    for (const json::Node& c : n.children()) xs.push_back(to_float(c.number()));
    return true;
  }
  if (all_children_are(n, json::Kind::String)) {
    auto& xs = out.repr().emplace<std::vector<std::string>>();
    xs.reserve(n.size());
    for (const json::Node& c : n.children()) xs.emplace_back(c.text());
    return true;
  }
  // The aliased form as a pair: [alias, value].
  if (n.size() != 2) return false;
  auto it = n.children().begin();
  std::optional<std::optional<std::string>> alias = read_alias(*it);
  if (!alias) return false;
  Value inner;
  if (!read_untagged(*++it, inner)) return false;
  out = Value::WithAlias(std::move(*alias), std::move(inner));
  return true;
}

// The map whose values are all numbers or all texts as MapNum or MapStr.
// Needed only where a name was given twice: the dropped values do not decide
// the kind, so {"a": "x", "a": 1} is the MapNum that writing it gives back.
void narrow_map(ValueMap& m, Value& out) {
  auto all_of = [&](Kind k) {
    for (const auto& [name, v] : m) {
      if (v.kind() != k) return false;
    }
    return true;
  };
  if (all_of(Kind::Num)) {
    auto narrowed = platform::hash_with_room<MapNum>(m.size());
    for (auto& [name, v] : m) {
      AttributeName key = name;
      narrowed.insert_or_assign(std::move(key), std::get<float>(v.repr()));
    }
    out.repr().emplace<MapNum>(std::move(narrowed));
  } else if (all_of(Kind::Str)) {
    auto narrowed = platform::hash_with_room<MapStr>(m.size());
    for (auto& [name, v] : m) {
      AttributeName key = name;
      narrowed.insert_or_assign(std::move(key), std::move(std::get<std::string>(v.repr())));
    }
    out.repr().emplace<MapStr>(std::move(narrowed));
  } else {
    out = Value::Map(std::move(m));
  }
}

bool read_object(const json::Node& n, Value& out) {
  // Duplicate names keep their last value in every map variant.
  if (all_children_are(n, json::Kind::Number)) {  // the empty object too
    // Sized before the first entry goes in: reserve() on an empty table,
    // or growth, would leave it broken should memory run out.
    auto m = platform::hash_with_room<MapNum>(n.size());
    for (const json::Node& c : n.children()) m.insert_or_assign(AttributeName(c.key()), to_float(c.number()));
    out.repr().emplace<MapNum>(std::move(m));
    return true;
  }
  if (all_children_are(n, json::Kind::String)) {
    auto m = platform::hash_with_room<MapStr>(n.size());
    for (const json::Node& c : n.children()) {
      AttributeName key(c.key());
      std::string text(c.text());
      m.insert_or_assign(std::move(key), std::move(text));
    }
    out.repr().emplace<MapStr>(std::move(m));
    return true;
  }
  // Map of values, and failing that the aliased form as an object. Each
  // member is read once: the map keeps the last value of each name (the
  // member "value" included, which the aliased form takes from there), so
  // the whole reading stays linear (reading "value" again for the second
  // attempt would double the work at each level of {"value": {"value": ...}}
  // nesting). A value no variant accepts stands as NotCalculatedYet, which
  // no JSON value reads as.
  ValueMap m;
  m.reserve(n.size());
  size_t unreadable = 0;  // names whose last value is unreadable
  const json::Node* alias_member = nullptr;
  int value_count = 0;
  int alias_count = 0;
  for (const json::Node& c : n.children()) {
    const std::string_view key = c.key();
    if (key == "value") ++value_count;
    if (key == "alias") {
      ++alias_count;
      alias_member = &c;
    }
    Value v;
    if (!read_untagged(c, v)) v = Value::NotCalculatedYet();
    const bool bad = v.kind() == Kind::NotCalculatedYet;
    auto [it, fresh] = m.try_emplace(AttributeName(key));
    if (!fresh && it->second.kind() == Kind::NotCalculatedYet) --unreadable;
    if (bad) ++unreadable;
    it->second = std::move(v);
  }
  if (unreadable == 0) {
    if (m.size() < n.size()) {
      narrow_map(m, out);
    } else {
      out = Value::Map(std::move(m));
    }
    return true;
  }
  // {"value": v} with an optional "alias"; other members are skipped, but
  // neither of the two may be given twice.
  if (value_count != 1 || alias_count > 1) return false;
  const auto value_member = m.find(std::string_view("value"));
  if (value_member == m.end() || value_member->second.kind() == Kind::NotCalculatedYet) return false;
  std::optional<std::string> alias;
  if (alias_member != nullptr) {
    std::optional<std::optional<std::string>> a = read_alias(*alias_member);
    if (!a) return false;
    alias = std::move(*a);
  }
  out = Value::WithAlias(std::move(alias), std::move(value_member->second));
  return true;
}

bool read_untagged(const json::Node& n, Value& out) {
  switch (n.kind()) {
    case json::Kind::Null:
      return true;  // `out` is None already
    case json::Kind::Bool:
      out.repr().emplace<bool>(n.boolean());
      return true;
    case json::Kind::Number:
      out.repr().emplace<float>(to_float(n.number()));
      return true;
    case json::Kind::String:
      out.repr().emplace<std::string>(n.text());
      return true;
    case json::Kind::Array:
      return read_array(n, out);
    case json::Kind::Object:
      return read_object(n, out);
  }
  return false;
}

}  // namespace

namespace {

void write_value(const Value& value, json::Writer& w, Form form) {
  const bool read_back = form != Form::Plain;
  switch (value.kind()) {
    case Kind::None:
    case Kind::Wildcard:
    case Kind::NotCalculatedYet:
      w.null();
      return;
    case Kind::Bool:
      w.boolean(get<Kind::Bool>(value));
      return;
    case Kind::Num:
      write_float(w, get<Kind::Num>(value), form);
      return;
    case Kind::Int:
      w.int64(get<Kind::Int>(value));
      return;
    case Kind::Str:
      w.string(get<Kind::Str>(value));
      return;
    case Kind::MapNum:
      w.start_object();
      for (const auto& [k, x] : get<Kind::MapNum>(value)) {
        w.key(k.view());
        write_float(w, x, form);
      }
      w.end_object();
      return;
    case Kind::MapStr:
      w.start_object();
      for (const auto& [k, x] : get<Kind::MapStr>(value)) {
        w.key(k.view());
        w.string(x);
      }
      w.end_object();
      return;
    case Kind::VecBool:
      w.start_array();
      for (bool b : get<Kind::VecBool>(value)) w.boolean(b);
      w.end_array();
      return;
    case Kind::VecNum:
      w.start_array();
      for (float x : get<Kind::VecNum>(value)) write_float(w, x, form);
      w.end_array();
      return;
    case Kind::VecInt:
      w.start_array();
      for (int32_t x : get<Kind::VecInt>(value)) w.int64(x);
      w.end_array();
      return;
    case Kind::VecStr:
      w.start_array();
      for (const std::string& x : get<Kind::VecStr>(value)) w.string(x);
      w.end_array();
      return;
    case Kind::Date:
      w.string(platform::format_date(get<Kind::Date>(value)));
      return;
    case Kind::DateTime:
      w.string(platform::format_datetime(get<Kind::DateTime>(value), 'T'));
      return;
    case Kind::Map:
      w.start_object();
      for (const auto& [k, x] : *get<Kind::Map>(value)) {
        w.key(k.view());
        write_value(x, w, form);
      }
      w.end_object();
      return;
    case Kind::ValueWithAlias: {
      const ValueWithAlias& a = *get<Kind::ValueWithAlias>(value);
      auto write_alias = [&] {
        if (a.alias) {
          w.string(*a.alias);
        } else {
          w.null();
        }
      };
      const Kind inner = a.value.kind();
      const bool text_inner = inner == Kind::Str || inner == Kind::Date || inner == Kind::DateTime;
      if (read_back && !(a.alias && text_inner)) {
        w.start_array();
        write_alias();
        write_value(a.value, w, form);
        w.end_array();
        return;
      }
      w.start_object();
      w.key("alias");
      write_alias();
      w.key("value");
      write_value(a.value, w, form);
      if (read_back) {
        // No variant reads [null]: the object is no map of values.
        w.key("not_a_map");
        w.start_array();
        w.null();
        w.end_array();
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

void Value::write_json(json::Writer& w) const { write_value(*this, w, Form::Plain); }

void Value::write_json_read_back(json::Writer& w) const { write_value(*this, w, Form::ReadBack); }

std::string Value::to_json_exact() const {
  json::Writer w;
  write_value(*this, w, Form::Exact);
  return w.take();
}

std::string Value::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

namespace {

// The first number in `n` that no float holds, or none.
const json::Node* number_beyond_float(const json::Node& n) {
  if (n.kind() == json::Kind::Number) return fits_float(n.number()) ? nullptr : &n;
  if (!n.is_container()) return nullptr;
  for (const json::Node& c : n.children()) {
    if (const json::Node* found = number_beyond_float(c)) return found;
  }
  return nullptr;
}

}  // namespace

json::ReadResult<Value> Value::from_json(const json::Node& node) {
  // A value broken off by a syntax error is that error, not a mismatch: the
  // whole value is read before any variant is tried.
  VT_TRY(json::require_complete(node));
  // Refused where it stands, as the JSON reader refuses a number beyond a
  // double, before any variant is tried.
  if (const json::Node* big = number_beyond_float(node)) {
    return json::read_fail("number out of range", big->begin_offset() + 1);
  }
  json::ReadResult<Value> v(std::in_place);
  if (!read_untagged(node, *v)) return json::read_fail("data did not match any variant of untagged enum Value");
  return v;
}

Result<Value> Value::from_json_text(std::string_view text) {
  return json::read<Value>(text, [](const json::Node& root) { return from_json(root); });
}

}  // namespace veltrane::value
