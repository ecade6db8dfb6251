#include "engine/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "engine/platform/debug.h"
#include "engine/platform/float_format.h"
#include "engine/platform/hash_room.h"
#include "engine/value_parts.h"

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

}  // namespace veltrane::value
