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

#include "absl/hash/hash.h"

namespace veltrane::platform {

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

  // Heterogeneous lookup: hash like the bare text.
  template <typename H>
  friend H AbslHashValue(H h, const TypedText& t) {
    return H::combine(std::move(h), std::string_view(t.text_));
  }

 private:
  std::string text_;
};

}  // namespace veltrane::platform
