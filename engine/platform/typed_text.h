// A text with a type of its own (event types, entity types and ids, attribute
// names): the same text in two roles must not be mixed up by the compiler.
//
// Intentionally copyable. Equality, order (byte order) and hash are those of
// the text. The debug form is the type's name and the quoted text:
// `AttributeName("price")`.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace veltrane::platform {

// The text as abseil's own string view. This abseil is built with a
// string_view type of its own, and hashes a std::string_view through the
// std::hash fallback, several times slower than its string hash: every text
// hashed with absl goes through this view.
inline absl::string_view hash_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Tag: a struct with `static constexpr std::string_view name`.
template <typename Tag>
class TypedText {
 public:
  TypedText() = default;
  explicit TypedText(std::string text) : text_(std::move(text)) {}
  explicit TypedText(std::string_view text) : text_(text) {}
  explicit TypedText(const char* text) : text_(text) {}

  // `AttributeName::new`: a copy of the text.
  static TypedText make(std::string_view text) { return TypedText(text); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  friend bool operator==(const TypedText&, const TypedText&) = default;
  friend std::strong_ordering operator<=>(const TypedText& a, const TypedText& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

  // Hashes like the bare text, so that TypedTextHash may take either.
  template <typename H>
  friend H AbslHashValue(H h, const TypedText& t) {
    return H::combine(std::move(h), hash_view(t.text_));
  }

 private:
  std::string text_;
};

// Hash and equality for hash maps keyed by a TypedText that also take the
// bare text (std::string_view, std::string, const char*) in lookups: finding
// an attribute by name must not copy the name. Both agree with the
// TypedText's own hash and equality.
struct TypedTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<absl::string_view>{}(hash_view(s)); }
  template <typename Tag>
  size_t operator()(const TypedText<Tag>& t) const {
    return (*this)(t.view());
  }
};

struct TypedTextEq {
  using is_transparent = void;
  static std::string_view view_of(std::string_view s) { return s; }
  template <typename Tag>
  static std::string_view view_of(const TypedText<Tag>& t) {
    return t.view();
  }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return view_of(a) == view_of(b);
  }
};

// A hash map keyed by TypedText<Tag>, looked up by TypedText or bare text.
template <typename Tag, typename V>
using TypedTextMap = absl::flat_hash_map<TypedText<Tag>, V, TypedTextHash, TypedTextEq>;

}  // namespace veltrane::platform
