// Value: the engine's one dynamic value, and ValueType, the kind of a value.
//
// Attribute values of events, literals, intermediate results of evaluation,
// feature results and the cells of the result table are all Values.
//
// Invariants:
//  1. The alternatives of Value::Repr stand in the declaration order of
//     Value::Kind; `kind()` is the variant index. The JSON reader tries the
//     alternatives in that order.
//  2. Every payload is owned: a copy is deep (maps, lists, nested values and
//     the alias are copied; nothing is shared).
//  3. Equal values hash alike (0.0 and -0.0; maps with equal entries in
//     another iteration order).
//
// Thread safety: plain data; const methods may be called concurrently.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/first_seen_map.h"
#include "engine/platform/json.h"
#include "engine/platform/json_writer.h"
#include "engine/platform/typed_text.h"

namespace veltrane::value {

using platform::Date;
using platform::DateTime;

struct AttributeNameTag {
  static constexpr std::string_view name = "AttributeName";
};
// The name of an attribute (keys of event attributes and of map values).
using AttributeName = platform::TypedText<AttributeNameTag>;

// The kinds of Value, one row each, in the order of Value's alternatives
// (Value::Repr), which is the order the JSON reader tries them in. Every fact
// of a kind that code would otherwise restate in a switch is a column here:
//   kind          Value::Kind's enumerator, and the variant's debug name.
//                 None is missing data, Wildcard the "*" argument,
//                 NotCalculatedYet a result not computed yet; a DateTime is
//                 zone-less, to the nanosecond.
//   payload       the alternative's type (spelt in full: it is expanded
//                 inside Value, whose factories are named like the kinds).
//   type          its ValueType (VecStr is VecCat). The aliased value has its
//                 inner value's kind: its row is `ALIASED`, not `X`, and its
//                 type, rank and text columns are placeholders.
//   rank          the ValueType's place in ValueType's own order.
//   text          the ValueType's text form; its debug and JSON form is the
//                 name of `type`.
//   ordered       whether two values of the kind are ordered (partial_cmp;
//                 cmp but for the tolerance between numbers).
//   map           whether the kind is a map from attribute names (hashed by
//                 its entries; the schema records its entries as attributes).
//   list, state   the number a whole-list aggregation and a running state
//                 read from a value of the kind (NumberRule, NumberReading).
#define VELTRANE_VALUE_KINDS(X, ALIASED)                                                                      \
  /* kind             payload                   type              rank text        ordered map    list     state */ \
  X(None,             NoneT,                    None,             13,  "None",     false, false, Zero,    Refused) \
  X(Wildcard,         WildcardT,                Wildcard,         14,  "Wildcard", false, false, NaN,     One)     \
  X(Bool,             bool,                     Bool,             0,   "Bool",     true,  false, Own,     Own)     \
  X(Num,              float,                    Num,              1,   "Num",      true,  false, Own,     Own)     \
  X(Int,              int32_t,                  Int,              2,   "Int",      true,  false, Own,     Own)     \
  X(Str,              std::string,              Str,              5,   "Str",      true,  false, Zero,    Refused) \
  X(MapNum,           MapNum,                   MapNum,           3,   "MapNum",   false, true,  Refused, Refused) \
  X(MapStr,           MapStr,                   MapStr,           4,   "MapStr",   false, true,  Refused, Refused) \
  X(VecBool,          std::vector<bool>,        VecBool,          11,  "VecBool",  false, false, Refused, Refused) \
  X(VecNum,           std::vector<float>,       VecNum,           9,   "VecNum",   false, false, Refused, Refused) \
  X(VecInt,           std::vector<int32_t>,     VecInt,           10,  "VecInt",   false, false, Refused, Refused) \
  X(VecStr,           std::vector<std::string>, VecCat,           8,   "VecCat",   false, false, Refused, Refused) \
  X(Date,             platform::Date,           Date,             6,   "Date",     true,  false, Zero,    Refused) \
  X(DateTime,         platform::DateTime,       DateTime,         7,   "DateTime", true,  false, Zero,    Refused) \
  X(Map,              Box<ValueMap>,            Map,              12,  "Map",      false, true,  Zero,    Refused) \
  ALIASED(ValueWithAlias, Box<ValueWithAlias>,  -,                -1,  "",         false, false, Inner,   Refused) \
  X(NotCalculatedYet, NotCalculatedYetT,        NotCalculatedYet, 15,  "?",        false, false, Refused, Refused)

// Expands a table row to nothing: for the aliased row where a column is a
// placeholder.
#define VELTRANE_VALUE_KIND_SKIP(...)

// The kind of a value; the enumerators stand in the table's order, each with
// its rank as its value, so ValueType keeps an order of its own.
enum class ValueType : uint8_t {
#define VELTRANE_VALUE_TYPE_ENUMERATOR(kind, payload, type, rank, ...) type = rank,
  VELTRANE_VALUE_KINDS(VELTRANE_VALUE_TYPE_ENUMERATOR, VELTRANE_VALUE_KIND_SKIP)
#undef VELTRANE_VALUE_TYPE_ENUMERATOR
};
inline constexpr int kValueTypeCount = 0
#define VELTRANE_VALUE_TYPE_COUNT(...) +1
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_TYPE_COUNT, VELTRANE_VALUE_KIND_SKIP)
#undef VELTRANE_VALUE_TYPE_COUNT
    ;
static_assert(kValueTypeCount == 16);

// "Bool", ..., "?" for NotCalculatedYet.
std::string_view to_string(ValueType t);
// The name in full ("NotCalculatedYet").
std::string_view debug_name(ValueType t);
void debug_append(std::string& out, ValueType t);

// Owns one T on the heap and copies it deeply; lets Value nest in itself.
// A moved-from Box holds nothing and reads as a default T (an empty map, a
// value without alias), so a moved-from Value stays valid to copy, compare,
// hash and print; moving stays free of allocation.
template <typename T>
class Box {
 public:
  // Defined in value.cpp for the two boxed kinds: inline, a Value's copy and
  // destruction would expand a map's in every file that copies a Value.
  Box();
  explicit Box(T x);
  Box(const Box& o);
  Box& operator=(const Box& o);
  Box(Box&&) noexcept;
  Box& operator=(Box&&) noexcept;
  ~Box();
  T& operator*();
  const T& operator*() const { return p_ ? *p_ : empty(); }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }
  // Compares the boxed values.
  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  static const T& empty();

  std::unique_ptr<T> p_;  // null only in a moved-from Box
};

class Value;
struct ValueWithAlias;

// The payloads of the kinds that carry nothing; each equals itself.
struct NoneT {
  friend bool operator==(NoneT, NoneT) = default;
};
struct WildcardT {
  friend bool operator==(WildcardT, WildcardT) = default;
};
struct NotCalculatedYetT {
  friend bool operator==(NotCalculatedYetT, NotCalculatedYetT) = default;
};
// The payload of MapNum and MapStr: the hash map from attribute names, its
// copies and destruction defined in value.cpp (as Box's are) rather than
// expanded in every file that copies or destroys a Value.
template <typename V>
class NameMap : public platform::TypedTextMap<AttributeNameTag, V> {
 public:
  using Base = platform::TypedTextMap<AttributeNameTag, V>;
  using Base::Base;
  NameMap() = default;
  NameMap(const NameMap& o);
  NameMap(NameMap&& o) noexcept;
  NameMap& operator=(const NameMap& o);
  NameMap& operator=(NameMap&& o) noexcept;
  ~NameMap();
};

// Looked up by AttributeName or by the bare name (std::string_view).
using MapNum = NameMap<float>;
using MapStr = NameMap<std::string>;
// The payload of Map (and an event's attributes): in insertion order, so a
// map reads the same on every path and in every run.
using ValueMap = platform::FirstSeenMap<AttributeName, Value, platform::TypedTextHash, platform::TypedTextEq>;

namespace detail {
// std::variant of Ts; the leading void lets a table expand each row to
// ", payload".
template <typename Void, typename... Ts>
struct VariantOfImpl {
  using type = std::variant<Ts...>;
};
template <typename... Ts>
using VariantOf = typename VariantOfImpl<Ts...>::type;
}  // namespace detail

// Intentionally copyable (deep).
class Value {
 public:
  // The kinds in the order of the table; `kind()` is the variant index.
  enum class Kind : uint8_t {
#define VELTRANE_VALUE_KIND_ENUMERATOR(kind, ...) kind,
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_ENUMERATOR, VELTRANE_VALUE_KIND_ENUMERATOR)
#undef VELTRANE_VALUE_KIND_ENUMERATOR
  };

#define VELTRANE_VALUE_KIND_PAYLOAD(kind, payload, ...) , payload
  using Repr = detail::VariantOf<void VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_PAYLOAD, VELTRANE_VALUE_KIND_PAYLOAD)>;
#undef VELTRANE_VALUE_KIND_PAYLOAD

  Value() : repr_(NoneT{}) {}
  explicit Value(Repr repr) : repr_(std::move(repr)) {}

  static Value None() { return Value(); }
  static Value Wildcard() { return Value(Repr(WildcardT{})); }
  static Value NotCalculatedYet() { return Value(Repr(NotCalculatedYetT{})); }
  static Value Bool(bool b) { return Value(Repr(b)); }
  static Value Num(float x) { return Value(Repr(x)); }
  static Value Int(int32_t n) { return Value(Repr(n)); }
  static Value Str(std::string s) { return Value(Repr(std::move(s))); }
  static Value Date(platform::Date d) { return Value(Repr(d)); }
  static Value DateTime(platform::DateTime t) { return Value(Repr(t)); }
  static Value Map(ValueMap m);
  static Value WithAlias(std::optional<std::string> alias, Value v);

  Kind kind() const { return Kind(repr_.index()); }
  // The kind of the value; an aliased value has its inner value's kind.
  ValueType type() const;

  const Repr& repr() const { return repr_; }
  Repr& repr() { return repr_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(repr_); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&repr_); }
  bool is_none() const { return kind() == Kind::None; }

  // The text form ("" for None, "1" for Num 1.0, "a,b" for a list, ...).
  std::string to_string() const;
  void append_text(std::string& out) const;

  // Structural equality: same variant, equal payloads; floats by IEEE
  // equality (NaN unequal to itself, 0.0 == -0.0); maps regardless of order.
  friend bool operator==(const Value& a, const Value& b);

  // Less, equal, greater or unordered (numbers, ints mixed with floats,
  // texts, booleans, dates, date-times).
  std::partial_ordering partial_cmp(const Value& other) const;
  // The having clause's total order; fails with
  // "internal error: entered unreachable code" for an unordered pair.
  Result<std::strong_ordering> cmp(const Value& other) const;

  // Date, DateTime (its date), or a Str that one of the six patterns reads.
  std::optional<platform::Date> to_date() const;

  // JSON writer: the untagged JSON form. None, Wildcard, NotCalculatedYet
  // and non-finite floats are null; Int a JSON integer; Date and DateTime
  // strings ("2023-01-05", "2023-01-05T10:00:00.500"); an aliased value the
  // object {"alias": ..., "value": ...}. Maps follow their iteration order.
  void write_json(platform::json::Writer& w) const;
  // As write_json, but an aliased value in a form the reader takes back as
  // that aliased value (the object form reads as a map): the pair
  // [alias, value], or, where the pair would read as a list of texts (a text
  // alias over a text), the object form with a member the reader cannot take
  // as a value, so that it is not a map. The events dump writes this form.
  void write_json_read_back(platform::json::Writer& w) const;
  // The compact JSON text of write_json.
  std::string to_json() const;
  // The compact text of write_json_read_back, with non-finite numbers as
  // NaN, Infinity and -Infinity (not JSON, but read by Python's json and
  // many other readers) instead of null: no value loses its kind or number.
  std::string to_json_exact() const;

  // JSON reader: tries the variants in declaration order against an already
  // read JSON value, the first that accepts it winning (so every number is a
  // Num and every string a Str; see value_json.cpp). Fails with "data did not
  // match any variant of untagged enum Value", unplaced (the container
  // helpers of json.h place it), with "number out of range" at the first
  // number beyond the float range, or with the document's syntax error when
  // the parse broke off inside `node`. A name given twice in an object keeps
  // its last value, and only that value counts towards the object's kind.
  // Reads each node once: linear in the size of `node`.
  static platform::json::ReadResult<Value> from_json(const platform::json::Node& node);
  // Reads a whole JSON text; errors end with " at line L column C".
  static Result<Value> from_json_text(std::string_view json);

  template <typename H>
  friend H AbslHashValue(H h, const Value& v) {
    return H::combine(std::move(h), v.hash());
  }
  // Consistent with ==; derived from the text form, with 0.0/-0.0 and map
  // iteration order normalised.
  size_t hash() const;

 private:
  Repr repr_;
};

struct ValueWithAlias {
  std::optional<std::string> alias;
  Value value;
  friend bool operator==(const ValueWithAlias&, const ValueWithAlias&) = default;
};

// An aggregation input: a value and the date-time of the event it came from.
struct ValueWithTimestamp {
  Value value;
  DateTime timestamp;
};

inline Value Value::Map(ValueMap m) { return Value(Repr(Box<ValueMap>(std::move(m)))); }
inline Value Value::WithAlias(std::optional<std::string> alias, Value v) {
  return Value(Repr(Box<ValueWithAlias>(ValueWithAlias{std::move(alias), std::move(v)})));
}

// Debug forms: "Num(1.0)", "Str(\"a\")", "ValueWithAlias(ValueWithAlias { alias: Some(\"x\"), value: Num(1.0) })".
void debug_append(std::string& out, const Value& v);
void debug_append(std::string& out, const ValueWithAlias& v);

// Whether the value is Bool true; every other kind is not.
inline bool is_true(const Value& v) {
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}

// The number of a Num (itself) or an Int (rounded to the nearest float);
// absent for every other kind.
inline std::optional<float> number_of(const Value& v) {
  if (const float* x = v.get_if<float>()) return *x;
  if (const int32_t* n = v.get_if<int32_t>()) return float(*n);
  return std::nullopt;
}

// The refusal of a value an aggregation cannot read as a number:
// "Cannot convert <debug form> to FLOAT TYPE".
std::unexpected<Error> cannot_convert_to_float(const Value& v);

// Whether values of kind `k` are maps from attribute names (the table's
// `map` column).
constexpr bool is_map_kind(Value::Kind k);

// How an aggregation reads a value as a number: the table's `list` and
// `state` columns hold one rule per kind.
enum class NumberRule : uint8_t {
  Own,      // the number it holds: Num itself, Int to the nearest float, Bool 1 or 0
  Zero,     // 0
  NaN,      // not a number
  One,      // 1
  Inner,    // the aliased value's inner value, read by the same reading
  Refused,  // cannot_convert_to_float
};

// The two readings of a value as a number. They differ because their
// aggregations treat rows differently:
//  - WholeList (the `list` column): the whole-list functions
//    (naive_aggregate_funcs: min, max, median, values, ... of a window's
//    values taken whole) count every row in n, so a row without a number
//    still gives one: missing data, texts, dates and maps read as 0, a
//    wildcard as NaN, an aliased value as its inner value.
//  - RunningState (the `state` column): the running states of the sliding
//    path (partial_agg), and the same aggregations computed from a whole
//    window, which must agree with them, hold numbers only: every other kind
//    is refused, and a wildcard reads as 1, so that sum(*) counts rows.
enum class NumberReading : uint8_t { WholeList, RunningState };

// The number reading R gives for `v`, or the refusal of cannot_convert_to_float.
template <NumberReading R>
[[nodiscard]] Result<float> read_number(const Value& v);

// ---------------------------------------------------------------------------
// Implementation

constexpr bool is_map_kind(Value::Kind k) {
  switch (k) {
#define VELTRANE_VALUE_KIND_IS_MAP(kind, payload, type, rank, text, ordered, map, ...) \
  case Value::Kind::kind:                                                            \
    return map;
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_IS_MAP, VELTRANE_VALUE_KIND_IS_MAP)
#undef VELTRANE_VALUE_KIND_IS_MAP
  }
  return false;
}

namespace detail {

template <NumberReading R, NumberRule Rule, typename Payload>
Result<float> read_number_by(const Value& v, const Payload& payload) {
  if constexpr (Rule == NumberRule::Own) {
    static_assert(std::is_same_v<Payload, bool> || std::is_same_v<Payload, float> ||
                  std::is_same_v<Payload, int32_t>);
    if constexpr (std::is_same_v<Payload, bool>) {
      return payload ? 1.0f : 0.0f;
    } else {
      return float(payload);
    }
  } else if constexpr (Rule == NumberRule::Zero) {
    return 0.0f;
  } else if constexpr (Rule == NumberRule::NaN) {
    return std::numeric_limits<float>::quiet_NaN();
  } else if constexpr (Rule == NumberRule::One) {
    return 1.0f;
  } else if constexpr (Rule == NumberRule::Inner) {
    return read_number<R>(payload->value);
  } else {
    static_assert(Rule == NumberRule::Refused);
    return cannot_convert_to_float(v);
  }
}

}  // namespace detail

template <NumberReading R>
Result<float> read_number(const Value& v) {
  constexpr bool kList = R == NumberReading::WholeList;
  switch (v.kind()) {
#define VELTRANE_VALUE_KIND_NUMBER(kind, payload, type, rank, text, ordered, map, list, state) \
  case Value::Kind::kind:                                                                      \
    return detail::read_number_by<R, kList ? NumberRule::list : NumberRule::state>(            \
        v, std::get<size_t(Value::Kind::kind)>(v.repr()));
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_NUMBER, VELTRANE_VALUE_KIND_NUMBER)
#undef VELTRANE_VALUE_KIND_NUMBER
  }
  return cannot_convert_to_float(v);
}

}  // namespace veltrane::value
