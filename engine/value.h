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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/json.h"
#include "engine/platform/typed_text.h"

namespace veltrane::value {

using platform::Date;
using platform::DateTime;

struct AttributeNameTag {
  static constexpr std::string_view name = "AttributeName";
};
// The name of an attribute (keys of event attributes and of map values).
using AttributeName = platform::TypedText<AttributeNameTag>;

// The kinds of a value, in declaration order (which differs from
// Value::Kind). VecCat is the kind of Value::VecStr; NotCalculatedYet has
// the text form "?" and the debug form "NotCalculatedYet".
#define VELTRANE_VALUE_TYPES(X)                                                                 \
  X(Bool) X(Num) X(Int) X(MapNum) X(MapStr) X(Str) X(Date) X(DateTime) X(VecCat) X(VecNum)      \
  X(VecInt) X(VecBool) X(Map) X(None) X(Wildcard) X(NotCalculatedYet)

enum class ValueType : uint8_t {
#define VELTRANE_VALUE_TYPE_ENUMERATOR(kind) kind,
  VELTRANE_VALUE_TYPES(VELTRANE_VALUE_TYPE_ENUMERATOR)
#undef VELTRANE_VALUE_TYPE_ENUMERATOR
};
inline constexpr int kValueTypeCount = 0
#define VELTRANE_VALUE_TYPE_COUNT(kind) +1
    VELTRANE_VALUE_TYPES(VELTRANE_VALUE_TYPE_COUNT)
#undef VELTRANE_VALUE_TYPE_COUNT
    ;
static_assert(kValueTypeCount == 16);

// "Bool", ..., "?" for NotCalculatedYet.
std::string_view to_string(ValueType t);
// The name in full ("NotCalculatedYet").
std::string_view debug_name(ValueType t);
void debug_append(std::string& out, ValueType t);
// The kind as a JSON string: its name in full ("NotCalculatedYet").
void write_json(platform::json::Writer& w, ValueType t);

// A JSON number as an attribute value reads it: integers (64-bit) and
// floats (double) are each rounded once to the nearest float; beyond the
// float range, infinity.
float to_float(const platform::json::Number& n);
// Whether to_float gives a finite float. The reader refuses the others, as
// the JSON reader refuses numbers beyond a double: an infinity would be
// written back as null and read back as None.
bool fits_float(const platform::json::Number& n);

// Owns one T on the heap and copies it deeply; lets Value nest in itself.
// A moved-from Box holds nothing and reads as a default T (an empty map, a
// value without alias), so a moved-from Value stays valid to copy, compare,
// hash and print; moving stays free of allocation.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T x) : p_(std::make_unique<T>(std::move(x))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o)) {}
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o);
    return *this;
  }
  // Defined below ValueWithAlias: freeing a T needs the complete type, and
  // clang instantiates unique_ptr's (constexpr) deleter where it is first used.
  Box(Box&&) noexcept;
  Box& operator=(Box&&) noexcept;
  ~Box();
  T& operator*() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  const T& operator*() const { return p_ ? *p_ : empty(); }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> p_;  // null only in a moved-from Box
};

class Value;
struct ValueWithAlias;

struct NoneT {};
struct WildcardT {};
struct NotCalculatedYetT {};
// Looked up by AttributeName or by the bare name (std::string_view).
using MapNum = platform::TypedTextMap<AttributeNameTag, float>;
using MapStr = platform::TypedTextMap<AttributeNameTag, std::string>;
using ValueMap = platform::TypedTextMap<AttributeNameTag, Value>;

// The kinds of Value, in the order of its alternatives (Value::Repr).
#define VELTRANE_VALUE_KINDS(X)                                                     \
  X(None)             /* missing data */                                           \
  X(Wildcard)         /* the "*" argument */                                       \
  X(Bool)                                                                          \
  X(Num)              /* 32-bit float */                                           \
  X(Int)              /* 32-bit signed integer */                                  \
  X(Str)                                                                           \
  X(MapNum)                                                                        \
  X(MapStr)                                                                        \
  X(VecBool)                                                                       \
  X(VecNum)                                                                        \
  X(VecInt)                                                                        \
  X(VecStr)                                                                        \
  X(Date)                                                                          \
  X(DateTime)         /* zone-less, to the nanosecond */                           \
  X(Map)              /* attribute name -> nested value */                         \
  X(ValueWithAlias)                                                                \
  X(NotCalculatedYet) /* a result not computed yet */

// Intentionally copyable (deep).
class Value {
 public:
  enum class Kind : uint8_t {
#define VELTRANE_VALUE_KIND_ENUMERATOR(kind) kind,
    VELTRANE_VALUE_KINDS(VELTRANE_VALUE_KIND_ENUMERATOR)
#undef VELTRANE_VALUE_KIND_ENUMERATOR
  };

  using Repr = std::variant<NoneT, WildcardT, bool, float, int32_t, std::string, MapNum, MapStr,
                            std::vector<bool>, std::vector<float>, std::vector<int32_t>,
                            std::vector<std::string>, platform::Date, platform::DateTime, Box<ValueMap>,
                            Box<ValueWithAlias>, NotCalculatedYetT>;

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

  // JSON reader: tries the variants in declaration order against an already
  // read JSON value, the first that accepts it winning (so every number is a
  // Num and every string a Str; see value.cpp). Fails with "data did not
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

template <typename T>
Box<T>::Box(Box&&) noexcept = default;
template <typename T>
Box<T>& Box<T>::operator=(Box&&) noexcept = default;
template <typename T>
Box<T>::~Box() = default;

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

}  // namespace veltrane::value
