#include "engine/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "engine/platform/debug.h"
#include "engine/platform/float_format.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/json_read.h"
#include "engine/platform/json_writer.h"

namespace veltrane::value {

namespace {
// A copy of a boxed value (a ValueMap's copy leaves nothing broken behind
// when memory runs out).
ValueMap copy_boxed(const ValueMap& m) { return m; }
ValueWithAlias copy_boxed(const ValueWithAlias& a) { return a; }
}  // namespace

template <typename T>
Box<T>::Box() : p_(std::make_unique<T>()) {}
template <typename T>
Box<T>::Box(T x) : p_(std::make_unique<T>(std::move(x))) {}
template <typename T>
Box<T>::Box(const Box& o) : p_(std::make_unique<T>(copy_boxed(*o))) {}
template <typename T>
Box<T>& Box<T>::operator=(const Box& o) {
  if (this != &o) p_ = std::make_unique<T>(copy_boxed(*o));
  return *this;
}
template <typename T>
Box<T>::Box(Box&&) noexcept = default;
template <typename T>
Box<T>& Box<T>::operator=(Box&&) noexcept = default;
template <typename T>
Box<T>::~Box() = default;
template <typename T>
T& Box<T>::operator*() {
  if (!p_) p_ = std::make_unique<T>();
  return *p_;
}
template <typename T>
const T& Box<T>::empty() {
  static const T value{};
  return value;
}

template class Box<ValueMap>;
template class Box<ValueWithAlias>;

template <typename V>
NameMap<V>::NameMap(const NameMap& o) : Base(platform::copy_hash_table(static_cast<const Base&>(o))) {}
template <typename V>
NameMap<V>::NameMap(NameMap&& o) noexcept = default;
template <typename V>
NameMap<V>& NameMap<V>::operator=(const NameMap& o) {
  if (this != &o) *this = NameMap(o);
  return *this;
}
template <typename V>
NameMap<V>& NameMap<V>::operator=(NameMap&& o) noexcept = default;
template <typename V>
NameMap<V>::~NameMap() = default;

template class NameMap<float>;
template class NameMap<std::string>;

namespace {

using Kind = Value::Kind;

// The payload of `v`, which must hold alternative K.
template <Kind K>
const auto& get(const Value& v) {
  return std::get<size_t(K)>(v.repr());
}

// The name and text form of each ValueType, at its rank.
struct TypeNames {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<TypeNames, kValueTypeCount> kTypeNames = [] {
  std::array<TypeNames, kValueTypeCount> names{};
#define VELTRANE_VALUE_TYPE_NAMES(kind, payload, type, rank, text, ...) names[rank] = {#type, text};
  VELTRANE_VALUE_KINDS(VELTRANE_VALUE_TYPE_NAMES, VELTRANE_VALUE_KIND_SKIP)
#undef VELTRANE_VALUE_TYPE_NAMES
  return names;
}();
// The ranks are 0 to kValueTypeCount - 1, each once.
static_assert(std::ranges::none_of(kTypeNames, [](const TypeNames& n) { return n.name.empty(); }));

// Each kind's ValueType; the aliased value's is its inner value's, looked up
// apart.
constexpr std::array<ValueType, std::variant_size_v<Value::Repr>> kKindTypes = {
#define VELTRANE_VALUE_KIND_TYPE(kind, payload, type, ...) ValueType::type,
#define VELTRANE_VALUE_KIND_NO_TYPE(...) ValueType{},
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_TYPE, VELTRANE_VALUE_KIND_NO_TYPE)
#undef VELTRANE_VALUE_KIND_NO_TYPE
#undef VELTRANE_VALUE_KIND_TYPE
};

constexpr std::array<std::string_view, std::variant_size_v<Value::Repr>> kKindNames = {
#define VELTRANE_VALUE_KIND_NAME(kind, ...) #kind,
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_NAME, VELTRANE_VALUE_KIND_NAME)
#undef VELTRANE_VALUE_KIND_NAME
};

void append_int(std::string& out, int32_t n) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

// Text forms. `for_hash` writes negative zero as "0", so that the two zeros,
// which are equal, hash alike.
void append_float(std::string& out, float x, bool for_hash) {
  platform::append_float_text(out, for_hash && x == 0.0f ? 0.0f : x);
}

void append_text(std::string& out, const Value& v, bool for_hash);

template <typename Map, typename AppendValue>
void append_map_text(std::string& out, const Map& m, AppendValue append_value) {
  out += '{';
  bool first = true;
  for (const auto& [name, x] : m) {
    if (!first) out += ", ";
    first = false;
    out += name.view();
    out += ": ";
    append_value(x);
  }
  out += '}';
}

template <typename Vec, typename AppendElement>
void append_list_text(std::string& out, const Vec& xs, AppendElement append_element) {
  bool first = true;
  for (const auto& x : xs) {
    if (!first) out += ',';
    first = false;
    append_element(x);
  }
}

void append_text(std::string& out, const Value& v, bool for_hash) {
  switch (v.kind()) {
    case Kind::None:
      return;
    case Kind::Wildcard:
      out += '*';
      return;
    case Kind::Bool:
      out += get<Kind::Bool>(v) ? "true" : "false";
      return;
    case Kind::Num:
      append_float(out, get<Kind::Num>(v), for_hash);
      return;
    case Kind::Int:
      append_int(out, get<Kind::Int>(v));
      return;
    case Kind::Str:
      out += get<Kind::Str>(v);
      return;
    case Kind::MapNum:
      append_map_text(out, get<Kind::MapNum>(v), [&](float x) { append_float(out, x, for_hash); });
      return;
    case Kind::MapStr:
      append_map_text(out, get<Kind::MapStr>(v), [&](const std::string& s) { out += s; });
      return;
    case Kind::VecBool:
      append_list_text(out, get<Kind::VecBool>(v), [&](bool b) { out += b ? "true" : "false"; });
      return;
    case Kind::VecNum:
      append_list_text(out, get<Kind::VecNum>(v), [&](float x) { append_float(out, x, for_hash); });
      return;
    case Kind::VecInt:
      append_list_text(out, get<Kind::VecInt>(v), [&](int32_t n) { append_int(out, n); });
      return;
    case Kind::VecStr:
      append_list_text(out, get<Kind::VecStr>(v), [&](const std::string& s) { out += s; });
      return;
    case Kind::Date:
      platform::append_date(out, get<Kind::Date>(v));
      return;
    case Kind::DateTime:
      platform::append_datetime(out, get<Kind::DateTime>(v), ' ');
      return;
    case Kind::Map:
      append_map_text(out, *get<Kind::Map>(v), [&](const Value& x) { append_text(out, x, for_hash); });
      return;
    case Kind::ValueWithAlias:
      append_text(out, get<Kind::ValueWithAlias>(v)->value, for_hash);
      return;
    case Kind::NotCalculatedYet:
      out += '?';
      return;
  }
}

// The table's `ordered` column.
constexpr std::array<bool, std::variant_size_v<Value::Repr>> kOrderedKinds = {
#define VELTRANE_VALUE_KIND_ORDERED(kind, payload, type, rank, text, ordered, ...) ordered,
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_ORDERED, VELTRANE_VALUE_KIND_ORDERED)
#undef VELTRANE_VALUE_KIND_ORDERED
};

// The partial order of two values of kind K. Texts compare through
// char_traits<char>::compare, which is memcmp: unsigned bytes, a proper
// prefix first.
template <Kind K>
std::partial_ordering order_same_kind(const Value& a, const Value& b) {
  if constexpr (kOrderedKinds[size_t(K)]) {
    return get<K>(a) <=> get<K>(b);
  } else {
    return std::partial_ordering::unordered;
  }
}

// The total order of two values of kind K; none where the having clause has
// no order for them. Numbers are not ordered here: the tolerance between them
// applies first.
template <Kind K>
std::optional<std::strong_ordering> total_order_same_kind(const Value& a, const Value& b) {
  using Payload = std::remove_cvref_t<decltype(get<K>(a))>;
  if constexpr (kOrderedKinds[size_t(K)] && !std::is_floating_point_v<Payload>) {
    return get<K>(a) <=> get<K>(b);
  } else {
    return std::nullopt;
  }
}

// Hash of the text form, except that a map hashes as the sum of its entries'
// hashes: its text follows the iteration order, which two equal maps need not
// share. Map kinds whose text forms agree entry by entry hash alike.
uint64_t text_hash(std::string_view text) { return absl::HashOf(platform::hash_view(text)); }

template <typename Map, typename EntryHash>
uint64_t map_hash(const Map& m, EntryHash entry_hash) {
  uint64_t sum = 0;
  for (const auto& [name, x] : m) sum += absl::HashOf(platform::hash_view(name.view()), entry_hash(x));
  return absl::HashOf(absl::string_view("{}"), sum);
}

uint64_t hash_value(const Value& v, std::string& scratch) {
  if (const MapNum* m = v.get_if<MapNum>()) {
    return map_hash(*m, [&](float x) {
      scratch.clear();
      append_float(scratch, x, /*for_hash=*/true);
      return text_hash(scratch);
    });
  }
  if (const MapStr* m = v.get_if<MapStr>()) {
    return map_hash(*m, [](const std::string& s) { return text_hash(s); });
  }
  if (const auto* m = v.get_if<Box<ValueMap>>()) {
    return map_hash(**m, [&](const Value& x) { return hash_value(x, scratch); });
  }
  if (const auto* a = v.get_if<Box<ValueWithAlias>>()) return hash_value((*a)->value, scratch);
  if (const std::string* s = v.get_if<std::string>()) return text_hash(*s);
  scratch.clear();
  append_text(scratch, v, /*for_hash=*/true);
  return text_hash(scratch);
}

}  // namespace

// ---------------------------------------------------------------------------
// Kinds

std::string_view to_string(ValueType t) { return kTypeNames[size_t(t)].text; }

std::string_view debug_name(ValueType t) { return kTypeNames[size_t(t)].name; }

void debug_append(std::string& out, ValueType t) { out += debug_name(t); }

void write_json(platform::json::Writer& w, ValueType t) { w.string(debug_name(t)); }

ValueType Value::type() const {
  if (kind() == Kind::ValueWithAlias) return get<Kind::ValueWithAlias>(*this)->value.type();
  return kKindTypes[repr_.index()];
}

// ---------------------------------------------------------------------------
// Text form, hash

std::string Value::to_string() const {
  std::string out;
  append_text(out);
  return out;
}

void Value::append_text(std::string& out) const { value::append_text(out, *this, /*for_hash=*/false); }

size_t Value::hash() const {
  std::string scratch;
  return size_t(hash_value(*this, scratch));
}

// ---------------------------------------------------------------------------
// Debug form

std::unexpected<Error> cannot_convert_to_float(const Value& v) {
  std::string msg = "Cannot convert ";
  debug_append(msg, v);
  msg += " to FLOAT TYPE";
  return fail(std::move(msg));
}

namespace {

// The payload's debug form in parentheses; nothing for a kind without one.
void debug_append_payload(std::string&, NoneT) {}
void debug_append_payload(std::string&, WildcardT) {}
void debug_append_payload(std::string&, NotCalculatedYetT) {}
template <typename T>
void debug_append_payload(std::string& out, const T& x) {
  out += '(';
  platform::debug_append(out, x);
  out += ')';
}
template <typename T>
void debug_append_payload(std::string& out, const platform::TypedTextMap<AttributeNameTag, T>& m) {
  out += '(';
  platform::debug_append_map(out, m);
  out += ')';
}
void debug_append_payload(std::string& out, const ValueMap& m) {
  out += '(';
  platform::debug_append_map(out, m);
  out += ')';
}
template <typename T>
void debug_append_payload(std::string& out, const NameMap<T>& m) {
  debug_append_payload(out, static_cast<const typename NameMap<T>::Base&>(m));
}
void debug_append_payload(std::string& out, const Box<ValueMap>& m) { debug_append_payload(out, *m); }
void debug_append_payload(std::string& out, const Box<ValueWithAlias>& a) {
  out += '(';
  debug_append(out, *a);
  out += ')';
}

}  // namespace

void debug_append(std::string& out, const Value& v) {
  out += kKindNames[v.repr().index()];
  std::visit([&](const auto& payload) { debug_append_payload(out, payload); }, v.repr());
}

void debug_append(std::string& out, const ValueWithAlias& v) {
  out += "ValueWithAlias { alias: ";
  platform::debug_append(out, v.alias);
  out += ", value: ";
  debug_append(out, v.value);
  out += " }";
}

// ---------------------------------------------------------------------------
// Equality and orders

// Same alternative, equal payloads: floats by IEEE equality; the hash maps
// entry by entry through lookups, whatever their iteration order; boxes by
// what they hold.
bool operator==(const Value& a, const Value& b) { return a.repr() == b.repr(); }

std::partial_ordering Value::partial_cmp(const Value& other) const {
  const Value& a = *this;
  const Value& b = other;
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  if (ka == Kind::Num && kb == Kind::Int) return get<Kind::Num>(a) <=> float(get<Kind::Int>(b));
  if (ka == Kind::Int && kb == Kind::Num) return float(get<Kind::Int>(a)) <=> get<Kind::Num>(b);
  if (ka != kb) return std::partial_ordering::unordered;
  switch (ka) {
#define VELTRANE_VALUE_KIND_PARTIAL_ORDER(kind, ...) \
  case Kind::kind:                                 \
    return order_same_kind<Kind::kind>(a, b);
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_PARTIAL_ORDER, VELTRANE_VALUE_KIND_PARTIAL_ORDER)
#undef VELTRANE_VALUE_KIND_PARTIAL_ORDER
  }
  return std::partial_ordering::unordered;
}

Result<std::strong_ordering> Value::cmp(const Value& other) const {
  const Value& a = *this;
  const Value& b = other;
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  const std::optional<float> x = number_of(a);
  const std::optional<float> y = number_of(b);
  if (x && y && (ka == Kind::Num || kb == Kind::Num)) {
    // A tolerance makes the having clause treat near-equal aggregates as
    // ties; anything unordered (NaN) counts as less, whichever side it is on.
    if (std::fabs(*x - *y) < 1e-6f) return std::strong_ordering::equal;
    if (*x > *y) return std::strong_ordering::greater;
    return std::strong_ordering::less;
  }
  if (ka == Kind::None && kb == Kind::None) return std::strong_ordering::equal;
  if (ka == kb) {
    switch (ka) {
#define VELTRANE_VALUE_KIND_TOTAL_ORDER(kind, ...)                                \
  case Kind::kind:                                                              \
    if (const std::optional<std::strong_ordering> o = total_order_same_kind<Kind::kind>(a, b)) return *o; \
    break;
      VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_TOTAL_ORDER, VELTRANE_VALUE_KIND_TOTAL_ORDER)
#undef VELTRANE_VALUE_KIND_TOTAL_ORDER
    }
  }
  return fail("internal error: entered unreachable code");
}

// ---------------------------------------------------------------------------
// Date conversion

std::optional<platform::Date> Value::to_date() const {
  // Day first before month first: "05/04/2023" is the 5th of April.
  static constexpr std::string_view kPatterns[] = {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y",
                                                   "%d-%m-%Y", "%d %b %Y", "%d %B %Y"};
  if (const platform::Date* d = get_if<platform::Date>()) return *d;
  if (const platform::DateTime* t = get_if<platform::DateTime>()) return t->date();
  if (const std::string* s = get_if<std::string>()) {
    for (std::string_view pattern : kPatterns) {
      if (auto d = platform::parse_date(*s, pattern)) return d;
    }
  }
  // No other kind has a date; an aliased value's is not looked through.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// JSON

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
