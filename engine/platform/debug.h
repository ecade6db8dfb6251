// Debug forms: the single-line renderings that messages quote ("{:?}").
//
// Convention for every type of the engine that has a debug form: a free
// function `void debug_append(std::string& out, const T& x)` in the type's own
// namespace (found by argument-dependent lookup). `debug_string(x)` builds a
// fresh text from it. Composite forms (lists, optionals, maps) are written
// here once, in terms of their elements' debug_append.
//
// The forms:
//   text       "a\"b" (quotes; \" \\ \t \r \n \0 escaped; other non-printable
//              characters and combining marks as \u{hex}, lower-case, no
//              leading zeros)
//   bool       true / false
//   integers   decimal
//   float      shortest round-trip digits with at least one fractional digit
//              ("1.0", "-0.0"), exponent form at magnitude >= 1e16 or
//              non-zero below 1e-4 ("1e16", "1.5e-5"), "NaN", "inf", "-inf"
//   optional   None / Some(x)
//   list       [a, b]
//   map        {k: v, k2: v2} in the map's iteration order
//   Date       2023-01-05;  DateTime 2023-01-05T10:00:00.500
//   TypedText  Name("text")
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::platform {

// Declared only: a form is written where its type is known whole.
class Date;
class DateTime;
template <typename Tag>
class TypedText;

void debug_append(std::string& out, std::string_view text);
inline void debug_append(std::string& out, const std::string& text) {
  debug_append(out, std::string_view(text));
}
inline void debug_append(std::string& out, const char* text) {
  debug_append(out, std::string_view(text));
}
void debug_append(std::string& out, bool b);
void debug_append(std::string& out, int32_t n);
void debug_append(std::string& out, int64_t n);
void debug_append(std::string& out, uint32_t n);
void debug_append(std::string& out, uint64_t n);
void debug_append(std::string& out, float x);
void debug_append(std::string& out, Date d);
void debug_append(std::string& out, DateTime t);

template <typename Tag>
void debug_append(std::string& out, const TypedText<Tag>& t) {
  out += Tag::name;
  out += '(';
  debug_append(out, t.view());
  out += ')';
}

template <typename T>
void debug_append(std::string& out, const std::optional<T>& x);
template <typename T, typename A>
void debug_append(std::string& out, const std::vector<T, A>& xs);

// A map in its iteration order.
template <typename Map>
void debug_append_map(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, k);
    out += ": ";
    debug_append(out, v);
  }
  out += '}';
}

// An optional held by pointer (an owned child that may be missing): None or
// Some(x), as std::optional.
template <typename T>
void debug_append_nullable(std::string& out, const T* x) {
  if (!x) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_append(out, *x);
  out += ')';
}

template <typename T>
void debug_append(std::string& out, const std::optional<T>& x) {
  debug_append_nullable(out, x ? &*x : static_cast<const T*>(nullptr));
}

template <typename T, typename A>
void debug_append(std::string& out, const std::vector<T, A>& xs) {
  out += '[';
  bool first = true;
  for (const auto& x : xs) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_same_v<T, bool>) {
      debug_append(out, bool(x));
    } else {
      debug_append(out, x);
    }
  }
  out += ']';
}

template <typename T>
std::string debug_string(const T& x) {
  std::string out;
  debug_append(out, x);
  return out;
}

}  // namespace veltrane::platform
