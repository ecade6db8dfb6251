/*
 * Supplies the typed readers' error builders and scalar readers, and lends each thread one
 * reusable Document. Type and value refusals are placed at once by rule 2, while field, length and
 * variant-name errors stay unplaced for the container helpers to place by rule 3. Integer readers
 * reject float tokens as an invalid type and out-of-range integers as an invalid value.
 * DocumentLease hands the thread's Document to one read at a time and gives a nested read its own.
 */
#include "engine/platform/json_read.h"

#include <string>

#include "engine/platform/debug.h"
#include "engine/platform/float_format.h"

namespace veltrane::platform::json {

namespace {

// Appends how a refusal message names the node; I64 prints with its sign, strings go through
// debug_append, and a container is named by kind only, never by content.
void append_unexpected(std::string& out, const Node& n) {
  switch (n.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += n.boolean() ? "boolean `true`" : "boolean `false`";
      return;
    case Kind::Number: {
      const Number& num = n.number();
      switch (num.type) {
        case Number::Type::U64:
          out += "integer `" + std::to_string(num.u64) + "`";
          return;
        case Number::Type::I64:
          out += "integer `" + std::to_string(num.i64) + "`";
          return;
        case Number::Type::F64:
          out += "floating point `";
          append_double_display(out, num.f64);
          out += '`';
          return;
      }
      return;
    }
    case Kind::String:
      out += "string ";
      debug_append(out, n.text());
      return;
    case Kind::Array:
      out += "sequence";
      return;
    case Kind::Object:
      out += "map";
      return;
  }
}

// Where a streaming reader stands after refusing the node's type (rule 2).
size_t type_error_pos(const Node& n) { return n.is_container() ? n.begin_offset() : n.end_offset(); }

// "<refusal>: <what the node is>, expected <expected>", placed by rule 2.
ReadError refuse_node(std::string_view refusal, const Node& n, std::string_view expected) {
  std::string m(refusal);
  m += ": ";
  append_unexpected(m, n);
  m += ", expected ";
  m += expected;
  return ReadError{std::move(m), type_error_pos(n)};
}

}  // namespace

// Shares refuse_node with invalid_value, so both land after a scalar's token or before a
// container's opening bracket.
ReadError invalid_type(const Node& n, std::string_view expected) { return refuse_node("invalid type", n, expected); }

ReadError invalid_value(const Node& n, std::string_view expected) { return refuse_node("invalid value", n, expected); }

// Unplaced. For example, 2 and "struct P with 3 elements" give "invalid length 2, expected struct
// P with 3 elements".
ReadError invalid_length(size_t n, std::string_view expected) {
  return ReadError{"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}

ReadError missing_field(std::string_view name) {
  return ReadError{"missing field `" + std::string(name) + "`"};
}

ReadError duplicate_field(std::string_view name) {
  return ReadError{"duplicate field `" + std::string(name) + "`"};
}

// The wording follows the count: none gives "there are no variants", two join with " or ", three
// or more are listed after "expected one of ".
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `" + std::string(name) + "`, ";
  auto quoted = [&](std::string_view s) {
    m += '`';
    m += s;
    m += '`';
  };
  switch (expected.size()) {
    case 0:
      m += "there are no variants";
      break;
    case 1:
      m += "expected ";
      quoted(expected[0]);
      break;
    case 2:
      m += "expected ";
      quoted(expected[0]);
      m += " or ";
      quoted(expected[1]);
      break;
    default:
      m += "expected one of ";
      for (size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) m += ", ";
        quoted(expected[i]);
      }
  }
  return ReadError{std::move(m)};
}

// Passes on the document's syntax error, which already carries the position where the parse broke
// off.
ReadResult<void> require_complete(const Node& n) {
  if (n.complete()) return {};
  return read_fail(n.document().syntax_error());
}

ReadResult<std::string_view> read_str(const Node& n) {
  if (n.kind() != Kind::String) return read_fail(invalid_type(n, "a string"));
  return n.text();
}

ReadResult<bool> read_bool(const Node& n) {
  if (n.kind() != Kind::Bool) return read_fail(invalid_type(n, "a boolean"));
  return n.boolean();
}

ReadResult<double> read_f64(const Node& n) {
  if (n.kind() != Kind::Number) return read_fail(invalid_type(n, "f64"));
  return n.number().as_f64();
}

// Converts each stored type straight to float, so an integer is rounded once instead of first to a
// double and then to a float.
ReadResult<float> read_f32(const Node& n) {
  if (n.kind() != Kind::Number) return read_fail(invalid_type(n, "f32"));
  const Number& num = n.number();
  switch (num.type) {
    case Number::Type::U64:
      return float(num.u64);
    case Number::Type::I64:
      return float(num.i64);
    case Number::Type::F64:
      return float(num.f64);
  }
  return float(num.f64);
}

namespace detail {

// Placed one past the extra element's first byte, which is through the offending character, as for
// a syntax error.
ReadError trailing_element(const Node& extra) {
  return ReadError{"trailing characters", extra.begin_offset() + 1};
}

// An error already placed by a nested helper keeps its inner position; only an unplaced one is
// settled after this value.
ReadError place(ReadError e, size_t value_end, const Node& container) {
  if (!e.placed()) e.pos = container.document().settle(value_end, container);
  return e;
}

// For example, ("struct P", 1) gives "struct P with 1 element".
std::string with_elements(std::string_view expected, size_t n) {
  return std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// An I64 token is always negative, so it only needs the lower bound, and a U64 one only the upper.
// For i8, 200 exceeds 127 and -129 is below -128; both are invalid values.
ReadResult<int64_t> read_integer(const Node& n, std::string_view expected, int64_t lo, int64_t hi) {
  if (n.kind() != Kind::Number || n.number().type == Number::Type::F64) {
    return read_fail(invalid_type(n, expected));
  }
  const Number& num = n.number();
  if (num.type == Number::Type::U64) {
    if (num.u64 > uint64_t(hi)) return read_fail(invalid_value(n, expected));
    return int64_t(num.u64);
  }
  if (num.i64 < lo) return read_fail(invalid_value(n, expected));
  return num.i64;
}

ReadResult<uint64_t> read_unsigned(const Node& n, std::string_view expected, uint64_t hi) {
  if (n.kind() != Kind::Number || n.number().type == Number::Type::F64) {
    return read_fail(invalid_type(n, expected));
  }
  const Number& num = n.number();
  // Any I64 token is negative, so every unsigned target refuses it.
  if (num.type == Number::Type::I64 || num.u64 > hi) return read_fail(invalid_value(n, expected));
  return num.u64;
}

ReadError variant_shape_mismatch(VariantShape shape) {
  std::string_view what;
  switch (shape) {
    case VariantShape::Unit:
      what = "unit variant";
      break;
    case VariantShape::Newtype:
      what = "newtype variant";
      break;
    case VariantShape::Struct:
      what = "struct variant";
      break;
    case VariantShape::Tuple:
      what = "tuple variant";
      break;
  }
  // Raised only for the string form, which always reads as a unit variant, so only the expected
  // shape changes.
  return ReadError{"invalid type: unit variant, expected " + std::string(what)};
}

ReadError expected_value(size_t pos) { return ReadError{"expected value", pos}; }

ReadError expected_value_after(const Node& n) {
  return expected_value(skip_ws(n.document().text(), n.end_offset()));
}

namespace {
struct ThreadDocument {
  Document doc;
  bool in_use = false;
};
// Each thread has its own Document; in_use marks whether a lease currently holds it.
thread_local ThreadDocument t_document;
// Enough for any event; a large configuration text is not kept after use.
constexpr size_t kKeepBytes = size_t{1} << 20;
}  // namespace

// The first lease on a thread takes the shared Document; a lease made while that is held, as in a
// nested read, owns a fresh one that dies with it.
DocumentLease::DocumentLease() {
  if (t_document.in_use) {
    own_ = std::make_unique<Document>();
    doc_ = own_.get();
  } else {
    t_document.in_use = true;
    doc_ = &t_document.doc;
  }
}

DocumentLease::~DocumentLease() {
  if (own_) return;
  // Trims before releasing, so the next lease never finds buffers beyond kKeepBytes left by a
  // large text.
  t_document.doc.trim(kKeepBytes);
  t_document.in_use = false;
}

}  // namespace detail

}  // namespace veltrane::platform::json
