#include "engine/platform/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "rapidjson/error/error.h"
#include "rapidjson/reader.h"

namespace veltrane::platform::json {

size_t invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

namespace {

// Magnitude of a decimal token as the exponent of its leading digit; only
// asked for tokens that are out of the double range, to tell overflow from
// underflow.
int64_t decimal_magnitude(std::string_view tok) {
  size_t i = tok[0] == '-' ? 1 : 0;
  int64_t int_digits = 0;
  int64_t first_nonzero = INT64_MIN;  // exponent of the first non-zero digit
  int64_t pos = 0;                    // digits before the point so far
  for (; i < tok.size() && tok[i] >= '0' && tok[i] <= '9'; ++i, ++int_digits) {
    if (first_nonzero == INT64_MIN && tok[i] != '0') first_nonzero = pos;
    ++pos;
  }
  int64_t frac_index = 0;
  int64_t first_frac_nonzero = INT64_MIN;
  if (i < tok.size() && tok[i] == '.') {
    for (++i; i < tok.size() && tok[i] >= '0' && tok[i] <= '9'; ++i, ++frac_index) {
      if (first_frac_nonzero == INT64_MIN && tok[i] != '0') first_frac_nonzero = frac_index;
    }
  }
  int64_t exp = 0;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
    for (; i < tok.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (tok[i] - '0');
    }
    if (neg) exp = -exp;
  }
  if (first_nonzero != INT64_MIN) return (int_digits - first_nonzero - 1) + exp;
  if (first_frac_nonzero != INT64_MIN) return -(first_frac_nonzero + 1) + exp;
  return INT64_MIN;
}

}  // namespace

bool parse_number(std::string_view tok, Number& out) {
  const bool neg = tok[0] == '-';
  // Fast path: up to 19 digits always fit in 64 bits.
  if (tok.size() - neg <= 19) {
    uint64_t u = 0;
    size_t i = neg;
    while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') u = u * 10 + uint64_t(tok[i++] - '0');
    if (i == tok.size()) {
      if (!neg) {
        out.type = Number::Type::U64;
        out.u64 = u;
        return true;
      }
      if (u != 0 && u <= uint64_t{1} << 63) {
        out.type = Number::Type::I64;
        out.i64 = int64_t(0 - u);  // 2^63 wraps to the least i64
        return true;
      }
    } else if (tok[i] == '.' && tok.size() - neg - 1 <= 15) {
      // A decimal of at most 15 digits, as most written amounts are: its
      // digits as an integer and the power of ten below them are both
      // exact doubles, so one division rounds as from_chars rounds the text.
      static constexpr std::array<double, 16> kPowers = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      const size_t point = i++;
      while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') u = u * 10 + uint64_t(tok[i++] - '0');
      if (i == tok.size()) {
        const double d = double(u) / kPowers[i - point - 1];
        out.type = Number::Type::F64;
        out.f64 = neg ? -d : d;
        return true;
      }
    }
  }
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    std::string_view digits = neg ? tok.substr(1) : tok;
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
      if (!neg) {
        out.type = Number::Type::U64;
        out.u64 = u;
        return true;
      }
      if (u != 0 && u <= uint64_t{1} << 63) {
        out.type = Number::Type::I64;
        out.i64 = u == uint64_t{1} << 63 ? INT64_MIN : -int64_t(u);
        return true;
      }
      // "-0" and integers below i64 read as floats.
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(tok) >= 0) return false;
    d = neg ? -0.0 : 0.0;
  }
  out.type = Number::Type::F64;
  out.f64 = d;
  return true;
}

size_t number_token_length(std::string_view text, size_t p) {
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = p;
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    if (!digit(++i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i - p;
}

namespace {

// RapidJSON refuses some valid numbers on its own (an exponent past its
// range, as in 0e400, or a long integer part, as in 1 and 400 zeros e-300)
// before the engine's reading sees them. This overwrites every complete
// number token outside strings in `buffer` (a copy of `text`) with "0" and
// spaces, so that RapidJSON only checks the syntax; the tokens are then
// read from `text`. It stops at the first malformed number, where RapidJSON
// stops too: blanking a valid number right after a stray "-" or exponent
// ("--4", "1e--5") would join the two into a number the text does not hold.
void blank_numbers(std::string_view text, std::string& buffer) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const size_t len = number_token_length(text, i);
    if (len == 0) return;  // malformed: RapidJSON reports it
    buffer[i] = '0';
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i + 1),
              buffer.begin() + static_cast<std::ptrdiff_t>(i + len), ' ');
    i += len - 1;
  }
}

// The offset of the first escape of a lone low surrogate (\uDC00 to \uDFFF
// not preceded by a high one) in the string whose content starts at
// text[begin]; npos when there is none.
size_t lone_low_surrogate(std::string_view text, size_t begin) {
  auto hex4 = [&](size_t p) -> int {
    if (p + 4 > text.size()) return -1;
    int v = 0;
    for (size_t k = p; k < p + 4; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  for (size_t i = begin; i < text.size() && text[i] != '"';) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      const int v = hex4(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) return i;
      // A high surrogate comes with its low half: skip both.
      i += v >= 0xD800 && v <= 0xDBFF ? 12 : 6;
    } else {
      i += 2;
    }
  }
  return std::string_view::npos;
}

// Whether an unescaped text holds a surrogate in UTF-8 form (ED A0..BF): the
// text was valid UTF-8, so only an escape can have put one there.
bool has_encoded_surrogate(const char* s, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (const void* hit = std::memchr(p, 0xED, len); hit != nullptr;) {
    const auto* at = static_cast<const unsigned char*>(hit);
    const size_t i = size_t(at - p);
    if (i + 1 < len && p[i + 1] >= 0xA0) return true;
    hit = i + 1 < len ? std::memchr(at + 1, 0xED, len - i - 1) : nullptr;
  }
  return false;
}

std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text, size_t offset) {
  const bool at_end = offset >= text.size();
  switch (code) {
    case rapidjson::kParseErrorNone:
      return "syntax error";
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid:
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return at_end ? "EOF while parsing a value" : "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return at_end ? "EOF while parsing an object" : "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (!at_end && static_cast<unsigned char>(text[offset]) < 0x20) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "lone leading surrogate in hex escape";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return at_end ? "EOF while parsing a string"
                    : "control character (\\u0000-\\u001F) found while parsing a string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid unicode code point";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return at_end ? "EOF while parsing a value" : "invalid number";
    case rapidjson::kParseErrorTermination:
    case rapidjson::kParseErrorUnspecificSyntaxError:
      return "syntax error";
  }
  return "syntax error";
}

}  // namespace

double Number::as_f64() const {
  switch (type) {
    case Type::U64:
      return double(u64);
    case Type::I64:
      return double(i64);
    case Type::F64:
      return f64;
  }
  return f64;
}

// ---------------------------------------------------------------------------
// Building the tree: RapidJSON's SAX events append nodes in document order.

struct DocumentBuilder {
  Document& doc;
  rapidjson::InsituStringStream& is;
  uint32_t open[kMaxDepth];  // indexes of the open containers (the first `depth`)
  int depth = 0;
  const char* key = nullptr;
  uint32_t key_len = 0;
  bool failed = false;            // our own refusal (depth, number range, surrogates)
  ReadError error;
  // The number tokens were blanked in the buffer (blank_numbers): read them
  // from the text.
  bool numbers_from_text = false;

  DocumentBuilder(Document& d, rapidjson::InsituStringStream& s) : doc(d), is(s) {}

  Node& push(Kind kind, uint32_t begin) {
    Node& n = doc.nodes_.emplace_back();
    n.doc_ = &doc;
    n.kind_ = kind;
    n.begin_ = begin;
    if (depth > 0) {
      Node& parent = doc.nodes_[open[depth - 1]];
      ++parent.size_;
      if (parent.kind_ == Kind::Object) {
        n.key_ = key;
        n.key_len_ = key_len;
        n.key_begin_ = uint32_t(key - doc.buffer_.data());
      }
    }
    return n;
  }

  // null, true, false: the stream stands right after the `len` letters.
  Node& literal(Kind kind, uint32_t len) {
    uint32_t end = uint32_t(is.Tell());
    Node& n = push(kind, end - len);
    n.end_ = end;
    return n;
  }

  bool Null() {
    literal(Kind::Null, 4);
    return true;
  }
  bool Bool(bool b) {
    literal(Kind::Bool, b ? 4 : 5).bool_ = b;
    return true;
  }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // Inside string and number events RapidJSON reads a local copy of the
  // stream, so their positions come from the text pointer it hands over,
  // which points into the in-place buffer (at the same offset as in the text).
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    uint32_t begin = uint32_t(str - doc.buffer_.data());
    Node& n = push(Kind::Number, begin);
    if (numbers_from_text) {
      len = rapidjson::SizeType(number_token_length(doc.text_, begin));
      str = doc.text_.data() + begin;
      // blank_numbers leaves no number here that the text does not hold;
      // were it to, the text's own token is malformed, never read empty.
      if (len == 0) {
        failed = true;
        error = ReadError{"invalid number", begin + 1};
        return false;
      }
    }
    n.end_ = begin + len;
    n.text_ = str;
    n.text_len_ = len;
    if (!parse_number(n.text(), n.number_)) {
      failed = true;
      error = ReadError{"number out of range", begin + 1};
      return false;
    }
    return true;
  }
  // A lone low surrogate escape would be stored as bytes that are not UTF-8
  // (a lone high one RapidJSON refuses itself): refused the same way.
  bool refuse_lone_surrogate(const char* str, rapidjson::SizeType len) {
    if (!has_encoded_surrogate(str, len)) return false;
    const size_t at = lone_low_surrogate(doc.text_, size_t(str - doc.buffer_.data()));
    failed = true;
    error = ReadError{"lone leading surrogate in hex escape", at + 1};
    return true;
  }

  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (refuse_lone_surrogate(str, len)) return false;
    // Unescaped in place: the text starts right after the opening quote.
    Node& n = push(Kind::String, uint32_t(str - doc.buffer_.data()) - 1);
    n.text_ = str;
    n.text_len_ = len;
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (refuse_lone_surrogate(str, len)) return false;
    key = str;
    key_len = len;
    return true;
  }
  bool start(Kind kind) {
    uint32_t begin = uint32_t(is.Tell() - 1);
    if (depth == kMaxDepth) {
      failed = true;
      error = ReadError{"recursion limit exceeded", begin + 1};
      return false;
    }
    uint32_t index = uint32_t(doc.nodes_.size());
    push(kind, begin);
    open[depth++] = index;
    return true;
  }
  bool end() {
    Node& n = doc.nodes_[open[--depth]];
    n.end_ = uint32_t(is.Tell());
    n.subtree_ = uint32_t(doc.nodes_.size()) - uint32_t(&n - doc.nodes_.data());
    return true;
  }
  bool StartObject() { return start(Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool StartArray() { return start(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  // After a break: the open containers end where the text does.
  void close_open() {
    while (depth > 0) {
      Node& n = doc.nodes_[open[--depth]];
      n.end_ = uint32_t(doc.text_.size());
      n.subtree_ = uint32_t(doc.nodes_.size()) - uint32_t(&n - doc.nodes_.data());
      n.complete_ = false;
    }
  }
};

Document::Document() = default;
Document::~Document() = default;

bool Document::parse(std::string_view text) {
  text_ = text;
  nodes_.clear();
  failed_ = false;
  syntax_error_ = ReadError{};
  if (text.size() > kMaxTextSize) {
    failed_ = true;
    syntax_error_ = ReadError{"input too long", 0};
    return false;
  }
  if (size_t bad = invalid_utf8(text); bad != std::string_view::npos) {
    failed_ = true;
    syntax_error_ = ReadError{"invalid unicode code point", bad + 1};
    return false;
  }
  // RapidJSON reads a NUL-terminated copy in place: strings are unescaped
  // inside the copy, so nodes point into it without further copies.
  buffer_.assign(text);
  rapidjson::InsituStringStream is(buffer_.data());
  std::optional<DocumentBuilder> builder(std::in_place, *this, is);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, *builder);
  if (r.IsError() && !builder->failed && r.Code() == rapidjson::kParseErrorNumberTooBig) {
    // A valid number RapidJSON cannot scan: once more with the numbers
    // blanked, so that only the engine's reading judges them.
    nodes_.clear();
    buffer_.assign(text);
    blank_numbers(text, buffer_);
    is = rapidjson::InsituStringStream(buffer_.data());
    builder.emplace(*this, is);
    builder->numbers_from_text = true;
    r = reader.Parse<kFlags>(is, *builder);
  }
  if (r.IsError()) {
    builder->close_open();
    failed_ = true;
    if (builder->failed) {
      syntax_error_ = std::move(builder->error);
    } else {
      size_t offset = r.Offset();
      syntax_error_ = ReadError{syntax_message(r.Code(), text, offset),
                                offset < text.size() ? offset + 1 : text.size()};
    }
    return false;
  }
  size_t rest = skip_ws(text, is.Tell());
  if (rest < text.size()) {
    failed_ = true;
    syntax_error_ = ReadError{"trailing characters", rest + 1};
    return false;
  }
  return true;
}

std::pair<size_t, size_t> Document::line_column(size_t pos) const {
  pos = std::min(pos, text_.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, pos - line_start};
}

Error Document::to_error(const ReadError& e) const {
  size_t pos = e.pos;
  if (!e.placed()) pos = root() != nullptr ? root()->end_offset() : 0;
  auto [line, column] = line_column(pos);
  return Error(e.message + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

void Document::trim(size_t keep_bytes) {
  if (buffer_.capacity() > keep_bytes) std::string().swap(buffer_);
  if (nodes_.capacity() * sizeof(Node) > keep_bytes) std::vector<Node>().swap(nodes_);
}

size_t Document::string_end(size_t content_begin) const {
  size_t p = content_begin;
  while (p < text_.size() && text_[p] != '"') p += text_[p] == '\\' ? 2 : 1;
  return std::min(p + 1, text_.size());
}

size_t Document::settle(size_t value_end, const Node& container) const {
  size_t p = skip_ws(text_, value_end);
  if (p >= text_.size()) return p;
  const bool array = container.kind() == Kind::Array;
  if (text_[p] == (array ? ']' : '}')) return p + 1;
  if (array && text_[p] == ',') return skip_ws(text_, p + 1);
  return p;
}

}  // namespace veltrane::platform::json
