// JSON reading, second stage: typed results. The typed readers walk a
// Document's tree (json.h) with the helpers below (scalars, records, maps,
// sequences, externally tagged unions), placing their errors by the rules of
// json.h; `read` parses a text and runs one over its root. `Scanner` serves
// the one-pass readers, which read the common texts straight into their
// results without a tree and leave any other text to the typed readers.
//
// Thread safety: stateless; `read` uses a per-thread Document.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/platform/error.h"
#include "engine/platform/json.h"

namespace veltrane::platform::json {

// Parses `text` and runs `read_root(const Node& root) -> ReadResult<T>` over
// its root value; positions every error. Uses a per-thread Document, so the
// nodes must not escape `read_root`.
template <typename T, typename F>
Result<T> read(std::string_view text, F&& read_root);

// ---------------------------------------------------------------------------
// Typed helpers. `expected` texts name what the caller wanted, in the form
// the messages show: "a string", "a boolean", "i32", "struct Event", "a map".

// "invalid type: <what the node is>, expected <expected>", placed by rule 2.
// What a node is: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"a\"", "sequence", "map".
ReadError invalid_type(const Node& n, std::string_view expected);
// "invalid value: <what>, expected <expected>" for a scalar, placed as
// invalid_type (integers out of the target's range).
ReadError invalid_value(const Node& n, std::string_view expected);
// "invalid length <n>, expected <expected>", unplaced.
ReadError invalid_length(size_t n, std::string_view expected);
// "missing field `<name>`" / "duplicate field `<name>`", unplaced.
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
// "unknown variant `<name>`, expected `A`" / "`A` or `B`" / "one of `A`,
// `B`, `C`" ("there are no variants" when the list is empty), unplaced.
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// Fails with the document's syntax error when the node is incomplete; what
// skipping an unknown member's value costs.
ReadResult<void> require_complete(const Node& n);

ReadResult<std::string_view> read_str(const Node& n);  // "a string"
ReadResult<bool> read_bool(const Node& n);             // "a boolean"
ReadResult<double> read_f64(const Node& n);            // "f64"; any number
ReadResult<float> read_f32(const Node& n);             // "f32"; nearest float
// Integers: "i32", "u64", ...; a float token is an invalid type, an integer
// out of range an invalid value.
template <std::integral T>
ReadResult<T> read_int(const Node& n);

// Records: a struct read from an object, or from an array of its fields in
// declaration order.
enum class FieldRule : uint8_t {
  Required,  // object: "missing field"; array: an element is needed
  Optional,  // object: may be absent; array: an element is still needed
  Default,   // may be absent in both forms
};
struct Field {
  std::string_view name;
  FieldRule rule = FieldRule::Required;
};
// Object form: calls `on_field(size_t index, const Node& value)` for each
// member whose key names a field, in text order; other members are skipped;
// a field given twice fails with "duplicate field" (placed after its key).
// After the members, the first absent Required field fails with "missing
// field". Array form: calls on_field for the first fields.size() elements;
// too few for a field that is not Default fails with "invalid length n,
// expected <expected> with N elements"; more fail with "trailing characters"
// at the first extra element. Returns the indexes of the fields seen as a bit
// set (fields.size() <= 64). Any other node: invalid_type(expected).
// `on_field` returns ReadResult<void>; unplaced errors are placed by rule 3.
template <typename F>
ReadResult<uint64_t> read_record(const Node& n, std::string_view expected,
                                 std::span<const Field> fields, F&& on_field);

// Maps: an object; calls `on_entry(std::string_view key, const Node& value)`
// for every member in text order, duplicates included (callers keep the last
// by inserting over). Anything else: invalid_type("a map").
template <typename F>
ReadResult<void> read_map(const Node& n, F&& on_entry);

// Sequences: an array; calls `on_element(size_t index, const Node& value)`.
// Anything else: invalid_type("a sequence").
template <typename F>
ReadResult<void> read_seq(const Node& n, F&& on_element);

// Externally tagged unions (enum `name`, its variants in declaration order).
enum class VariantShape : uint8_t {
  Unit,     // a string "A", or {"A": null}
  Newtype,  // {"A": value}
  Struct,   // {"A": {...}} (or an array of the fields)
  Tuple,    // {"A": [...]}
};
struct Variant {
  std::string_view name;
  VariantShape shape = VariantShape::Unit;
};
// A string naming a Unit variant, or an object of one member whose key names
// a variant. Calls `on_variant(size_t index, const Node* payload)` with the
// member's value, or null for the string form (and for {"A": null} of a Unit
// variant). Errors: "unknown variant" (placed after the name's closing
// quote), "invalid type: unit variant, expected struct variant" (a string
// naming a non-Unit variant), "expected value" (neither a string nor an
// object, an empty object, or a second member).
template <typename F>
ReadResult<void> read_variant(const Node& n, std::span<const Variant> variants, F&& on_variant);

// A cursor over a JSON text for the one-pass readers, which read the common
// texts straight into their results and leave any other text to the full
// reader: each step consumes what it matches and reports whether it did; a
// reader gives up at the first false. Strings are only the plain kind,
// bytes 0x20-0x7f but quote and backslash, so that their text is the
// string's value as it stands.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // A plain string after blanks; its text, unquoted.
  bool string(std::string_view& out);
  // The longest run of plain bytes from here (possibly empty); always true.
  bool plain_run(std::string_view& out);
  // Consumes `word` when it comes next (no blanks skipped).
  bool take(std::string_view word);
  // The same after blanks.
  bool literal(std::string_view word);
  // Consumes `c` when it comes next after blanks.
  bool open(char c);
  bool close(char c) { return open(c); }
  bool comma() { return open(','); }
  bool colon() { return open(':'); }
  void skip_ws();

  bool at_end() const { return p_ == end_; }
  // The text not yet consumed.
  std::string_view rest() const { return std::string_view(p_, size_t(end_ - p_)); }
  // REQUIRES: n <= rest().size().
  void advance(size_t n) { p_ += n; }

 private:
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
  // Whether any byte of `w` is not plain. May flag a plain byte that
  // follows one that is not (the byte loop then decides), never misses one.
  static bool has_special(uint64_t w);

  const char* p_;
  const char* end_;
};

// ---------------------------------------------------------------------------
// Inline implementation.

inline bool Scanner::has_special(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) != 0;
}

inline bool Scanner::plain_run(std::string_view& out) {
  const char* begin = p_;
#if defined(__SSE2__)
  // Sixteen bytes at a time, most strings in one step: a byte is plain
  // unless it is a quote or a backslash, or below the blank as a signed
  // byte (a control byte, or one of 0x80 and up).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), blank = _mm_set1_epi8(0x20);
  while (end_ - p_ >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, blank));
    if (const auto mask = uint32_t(_mm_movemask_epi8(special)); mask != 0) {
      p_ += std::countr_zero(mask);
      out = std::string_view(begin, size_t(p_ - begin));
      return true;
    }
    p_ += 16;
  }
#endif
  // Eight plain bytes at a time, then byte by byte from the first that may
  // not be plain.
  while (end_ - p_ >= 8) {
    uint64_t w;
    std::memcpy(&w, p_, sizeof w);
    if (has_special(w)) break;
    p_ += 8;
  }
  while (p_ != end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
  out = std::string_view(begin, size_t(p_ - begin));
  return true;
}

inline bool Scanner::string(std::string_view& out) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  plain_run(out);
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  return true;
}

inline bool Scanner::take(std::string_view word) {
  if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

inline bool Scanner::literal(std::string_view word) {
  skip_ws();
  return take(word);
}

inline bool Scanner::open(char c) {
  skip_ws();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

inline void Scanner::skip_ws() {
  while (p_ != end_ && is_ws(*p_)) ++p_;
}

namespace detail {
// The per-thread Document for read(); a nested read() gets a fresh one.
class DocumentLease {
 public:
  DocumentLease();
  ~DocumentLease();
  DocumentLease(const DocumentLease&) = delete;
  DocumentLease& operator=(const DocumentLease&) = delete;
  Document& operator*() { return *doc_; }

 private:
  Document* doc_;
  std::unique_ptr<Document> own_;
};
ReadError trailing_element(const Node& extra);
ReadError place(ReadError e, size_t value_end, const Node& container);
std::string with_elements(std::string_view expected, size_t n);
ReadResult<int64_t> read_integer(const Node& n, std::string_view expected, int64_t lo, int64_t hi);
ReadResult<uint64_t> read_unsigned(const Node& n, std::string_view expected, uint64_t hi);
ReadError variant_shape_mismatch(VariantShape shape);
ReadError expected_value(size_t pos);
// "expected value" after the node and the whitespace that follows it.
ReadError expected_value_after(const Node& n);
}  // namespace detail

template <typename T, typename F>
Result<T> read(std::string_view text, F&& read_root) {
  detail::DocumentLease lease;
  Document& doc = *lease;
  doc.parse(text);
  const Node* root = doc.root();
  if (root == nullptr) return fail(doc.to_error(doc.syntax_error()));
  ReadResult<T> r = read_root(*root);
  if (!r) return fail(doc.to_error(r.error()));
  // Trailing characters, or a part the reader did not walk.
  if (!doc.ok()) return fail(doc.to_error(doc.syntax_error()));
  return std::move(*r);
}

template <std::integral T>
ReadResult<T> read_int(const Node& n) {
  constexpr std::string_view name = [] {
    if constexpr (std::is_same_v<T, int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else return std::is_signed_v<T> ? "isize" : "usize";
  }();
  if constexpr (std::is_signed_v<T>) {
    auto v = detail::read_integer(n, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return read_fail(std::move(v).error());
    return T(*v);
  } else {
    auto v = detail::read_unsigned(n, name, std::numeric_limits<T>::max());
    if (!v) return read_fail(std::move(v).error());
    return T(*v);
  }
}

template <typename F>
ReadResult<uint64_t> read_record(const Node& n, std::string_view expected,
                                 std::span<const Field> fields, F&& on_field) {
  uint64_t seen = 0;
  if (n.kind() == Kind::Object) {
    for (const Node& member : n.children()) {
      std::string_view key = member.key();
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        VT_TRY(require_complete(member));
        continue;
      }
      if (seen & (uint64_t{1} << index)) {
        return read_fail(detail::place(duplicate_field(key), member.key_end_offset(), n));
      }
      seen |= uint64_t{1} << index;
      ReadResult<void> r = on_field(index, member);
      if (!r) return read_fail(detail::place(std::move(r).error(), member.end_offset(), n));
    }
    VT_TRY(require_complete(n));
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].rule == FieldRule::Required && !(seen & (uint64_t{1} << i))) {
        return read_fail(missing_field(fields[i].name).message, n.end_offset());
      }
    }
    return seen;
  }
  if (n.kind() == Kind::Array) {
    size_t index = 0;
    for (const Node& element : n.children()) {
      if (index == fields.size()) return read_fail(detail::trailing_element(element));
      seen |= uint64_t{1} << index;
      ReadResult<void> r = on_field(index, element);
      if (!r) return read_fail(detail::place(std::move(r).error(), element.end_offset(), n));
      ++index;
    }
    VT_TRY(require_complete(n));
    for (size_t i = index; i < fields.size(); ++i) {
      if (fields[i].rule != FieldRule::Default) {
        return read_fail(invalid_length(index, detail::with_elements(expected, fields.size())).message,
                         n.end_offset());
      }
    }
    return seen;
  }
  return read_fail(invalid_type(n, expected));
}

template <typename F>
ReadResult<void> read_map(const Node& n, F&& on_entry) {
  if (n.kind() != Kind::Object) return read_fail(invalid_type(n, "a map"));
  for (const Node& member : n.children()) {
    ReadResult<void> r = on_entry(member.key(), member);
    if (!r) return read_fail(detail::place(std::move(r).error(), member.end_offset(), n));
  }
  return require_complete(n);
}

template <typename F>
ReadResult<void> read_seq(const Node& n, F&& on_element) {
  if (n.kind() != Kind::Array) return read_fail(invalid_type(n, "a sequence"));
  size_t index = 0;
  for (const Node& element : n.children()) {
    ReadResult<void> r = on_element(index++, element);
    if (!r) return read_fail(detail::place(std::move(r).error(), element.end_offset(), n));
  }
  return require_complete(n);
}

template <typename F>
ReadResult<void> read_variant(const Node& n, std::span<const Variant> variants, F&& on_variant) {
  auto find = [&](std::string_view name) -> size_t {
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name == name) return i;
    }
    return variants.size();
  };
  auto names = [&] {
    std::vector<std::string_view> out;
    out.reserve(variants.size());
    for (const Variant& v : variants) out.push_back(v.name);
    return out;
  };
  if (n.kind() == Kind::String) {
    size_t index = find(n.text());
    if (index == variants.size()) {
      ReadError e = unknown_variant(n.text(), names());
      e.pos = n.end_offset();
      return read_fail(std::move(e));
    }
    if (variants[index].shape != VariantShape::Unit) {
      return read_fail(detail::variant_shape_mismatch(variants[index].shape));
    }
    return on_variant(index, static_cast<const Node*>(nullptr));
  }
  if (n.kind() != Kind::Object) return read_fail(detail::expected_value(n.begin_offset() + 1));
  auto it = n.children().begin();
  if (it == n.children().end()) {
    VT_TRY(require_complete(n));
    return read_fail(detail::expected_value(n.end_offset()));
  }
  const Node& member = *it;
  size_t index = find(member.key());
  if (index == variants.size()) {
    ReadError e = unknown_variant(member.key(), names());
    e.pos = member.key_end_offset();
    return read_fail(std::move(e));
  }
  const Node* payload = &member;
  if (variants[index].shape == VariantShape::Unit) {
    if (!member.is_null()) return read_fail(invalid_type(member, "unit"));
    payload = nullptr;
  }
  VT_TRY(on_variant(index, payload));
  if (++it != n.children().end()) return read_fail(detail::expected_value_after(member));
  return require_complete(n);
}

}  // namespace veltrane::platform::json
