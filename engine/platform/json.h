// JSON reading, first stage: a text read into a positioned tree.
//
// `Document::parse` reads a text into a tree of `Node`s: every node knows
// the byte offsets where it starts and ends (and, for an object member, where
// its key ends), object members keep their order and their duplicates,
// numbers keep the token as written. The typed readers (json_read.h) then
// walk the tree and report errors as a streaming reader would: each error
// carries the number of bytes such a reader would have consumed when it
// raised it, which `Document::to_error` turns into the suffix " at line L
// column C" (line 1-based; column = bytes consumed on that line, so 0 is
// possible).
//
// Where the errors stand (what a streaming reader would have consumed):
//  1. Syntax errors: through the offending character; at the end of the text
//     for a text cut short.
//  2. Invalid type of a scalar: after the scalar's token. Of an array or an
//     object: before its opening bracket.
//  3. Errors raised over a completed value (missing field, invalid length, a
//     message of a custom reader such as the untagged value reader): after the
//     value, then after the whitespace that follows it and after the
//     enclosing container's closing bracket when that is the next character
//     (for an array, a following "," and the whitespace after it instead).
//     The container helpers (`read_record`, `read_map`, `read_seq`) place
//     such errors when a callback returns an unplaced `ReadError`.
//  4. A syntax error after a value that a typed reader already refused does
//     not show: typed reading walks a tree that a failed parse leaves
//     incomplete, and meets the syntax error only where the text broke off.
//
// Invariants of a parsed Document:
//  1. Nodes lie in one array in document order; a container's children follow
//     it, each child's subtree contiguous.
//  2. Nesting deeper than kMaxDepth levels is refused (a syntax error at the
//     bracket that opens level kMaxDepth + 1), so no reader recurses without
//     bound.
//  3. A node is complete unless the parse broke off inside it; only
//     containers can be incomplete. The typed helpers return the document's
//     syntax error when they reach the point where an incomplete container
//     broke off.
//
// Thread safety: a Document is a handle used by one thread at a time; its
// Nodes may be read concurrently once parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/error.h"

namespace veltrane::platform::json {

inline constexpr int kMaxDepth = 128;
// The longest text Document::parse reads: its offsets are 32-bit.
inline constexpr size_t kMaxTextSize = std::numeric_limits<uint32_t>::max() - 1;

class Document;

// The JSON type of a node.
enum class Kind : uint8_t {
  Null,
  Bool,
  Number,
  String,
  Array,
  Object,
};

// A number token, classified as a streaming reader classifies it: a token
// without fraction and exponent is U64 when non-negative and I64 when
// negative, if it fits ("-0" and integers out of range are F64); every other
// token is F64 (correctly rounded; beyond the double range the parse fails
// with "number out of range").
struct Number {
  enum class Type : uint8_t { U64, I64, F64 };
  Type type = Type::U64;
  union {
    uint64_t u64;
    int64_t i64;
    double f64 = 0;
  };
  // The value as a double (U64 and I64 rounded to nearest).
  double as_f64() const;
};

// Reads a number token as Document::parse does; false when it lies beyond
// the double range. REQUIRES: `token` is a whole JSON number token.
bool parse_number(std::string_view token, Number& out);
// The length of the JSON number token at text[p] (-?int frac? exp?), or 0
// when none stands there in full.
size_t number_token_length(std::string_view text, size_t p);
// Whether c is JSON whitespace (blank, tab, line feed, carriage return).
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// The offset of the first byte at or after text[p] that is not JSON
// whitespace; text.size() if none.
inline size_t skip_ws(std::string_view text, size_t p) {
  while (p < text.size() && is_ws(text[p])) ++p;
  return p;
}

// One JSON value inside a Document. Valid as long as its Document is, until
// the Document parses another text.
class Node {
 public:
  class Iterator;
  struct Range;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_container() const { return kind_ == Kind::Array || kind_ == Kind::Object; }
  // False only for a container inside which the parse broke off (invariant 3).
  bool complete() const { return complete_; }

  // REQUIRES: kind() == Bool.
  bool boolean() const { return bool_; }
  // REQUIRES: kind() == Number.
  const Number& number() const { return number_; }
  // String: the text with escapes resolved. Number: the token as written.
  // REQUIRES: kind() is String or Number.
  std::string_view text() const { return {text_, text_len_}; }

  // Arrays: elements; objects: members (duplicates included), in text order.
  uint32_t size() const { return size_; }
  Range children() const;
  // REQUIRES: this node is the value of an object member.
  std::string_view key() const { return {key_, key_len_}; }

  // Byte offsets in the text: the first byte of the value, one past its last
  // byte, and (members) one past the key's closing quote. The ends of strings
  // and keys are found when asked for (only errors ask), not while parsing.
  size_t begin_offset() const { return begin_; }
  size_t end_offset() const;
  size_t key_end_offset() const;

  const Document& document() const { return *doc_; }

 private:
  friend class Document;
  friend class Iterator;
  friend struct DocumentBuilder;

  const Document* doc_ = nullptr;
  const char* key_ = nullptr;
  const char* text_ = nullptr;
  Number number_;
  uint32_t key_len_ = 0;
  uint32_t text_len_ = 0;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;        // containers, numbers and literals
  uint32_t key_begin_ = 0;  // members: the first byte after the key's opening quote
  uint32_t subtree_ = 1;  // nodes in this subtree, this one included
  uint32_t size_ = 0;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool complete_ = true;
};

class Node::Iterator {
 public:
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  Iterator() = default;
  explicit Iterator(const Node* p) : p_(p) {}
  const Node& operator*() const { return *p_; }
  const Node* operator->() const { return p_; }
  Iterator& operator++() {
    p_ += p_->subtree_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(Iterator, Iterator) = default;

 private:
  const Node* p_ = nullptr;
};

struct Node::Range {
  Iterator first;
  Iterator last;
  Iterator begin() const { return first; }
  Iterator end() const { return last; }
};

inline Node::Range Node::children() const {
  return Range{Iterator(this + 1), Iterator(this + subtree_)};
}

// An error of a typed reader. `pos` is the number of bytes a streaming reader
// would have consumed when raising it, or kUnplaced until a container helper
// (or Document::to_error, at the top) places it.
struct ReadError {
  static constexpr size_t kUnplaced = std::numeric_limits<size_t>::max();
  std::string message;
  size_t pos = kUnplaced;
  bool placed() const { return pos != kUnplaced; }
};
template <typename T>
using ReadResult = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_fail(std::string message, size_t pos = ReadError::kUnplaced) {
  return std::unexpected<ReadError>(ReadError{std::move(message), pos});
}
inline std::unexpected<ReadError> read_fail(ReadError e) {
  return std::unexpected<ReadError>(std::move(e));
}

// The offset of the first byte that is not valid UTF-8 (overlong forms,
// surrogates and code points past U+10FFFF included), or npos: the test the
// reader applies to a text. Runs of ASCII are skipped eight bytes at a time.
size_t invalid_utf8(std::string_view s);

// A parsed text. A handle: not copyable. Reusable: `parse` keeps the buffers.
// It reads its own NUL-terminated copy of the text, unescaping strings in
// place, so `text()` and `key()` of its nodes point into that copy; offsets
// and positions refer to the original text. Text that is not valid UTF-8 is
// a syntax error ("invalid unicode code point").
class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Reads `text` into the tree. Returns false when the parse broke off; the
  // tree then holds what was read before the break (root() may still be
  // null) and syntax_error() says why. Trailing characters after the root
  // value are such a break too (the root stays complete).
  // REQUIRES: `text` outlives every use of this Document's nodes.
  bool parse(std::string_view text);

  // The root value, or null when the text broke off before a value began.
  const Node* root() const { return nodes_.empty() ? nullptr : &nodes_.front(); }
  std::string_view text() const { return text_; }
  bool ok() const { return !failed_; }
  // REQUIRES: !ok().
  const ReadError& syntax_error() const { return syntax_error_; }

  // 1-based line and byte column of the position after `pos` bytes.
  std::pair<size_t, size_t> line_column(size_t pos) const;
  // The error's message with " at line L column C"; an unplaced error is
  // placed after the root value.
  Error to_error(const ReadError& e) const;

  // Gives back buffers grown past `keep_bytes` by a large text, so that a
  // long-lived Document does not hold the largest text it ever read.
  void trim(size_t keep_bytes);

  // The position rule 3 of this header: after the value ending at
  // `value_end` inside `container` (whitespace, then the closing bracket, or
  // for an array "," and whitespace).
  size_t settle(size_t value_end, const Node& container) const;

  // One past the closing quote of the string whose content starts at
  // `content_begin`. REQUIRES: that string was read in full.
  size_t string_end(size_t content_begin) const;

 private:
  friend struct DocumentBuilder;
  std::string_view text_;
  std::vector<Node> nodes_;
  std::string buffer_;  // the text, NUL-terminated, strings unescaped in place
  ReadError syntax_error_;
  bool failed_ = false;
};

inline size_t Node::end_offset() const {
  return kind_ == Kind::String ? doc_->string_end(begin_ + 1) : end_;
}
inline size_t Node::key_end_offset() const { return doc_->string_end(key_begin_); }

}  // namespace veltrane::platform::json
