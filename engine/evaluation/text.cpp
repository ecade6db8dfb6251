#include "engine/evaluation/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/evaluation/call_args.h"

namespace veltrane::evaluation::text {

namespace {

using ast::core::Expr;
using value::Value;
using call_args::eval_args;
using call_args::kind_list;
using call_args::refuse_one;
using call_args::refuse_two;
using call_args::refuse_typed;

// A text argument, taken out of its value so it can be changed in place.
std::string* text_of(Value& v) { return std::get_if<std::string>(&v.repr()); }

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// UTF-8 continuation bytes are 10xxxxxx; every other byte starts a character.
bool is_char_boundary(std::string_view s, size_t pos) {
  return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// One-text kinds: evaluate, test the kind, hand the text (owned) on.
template <typename F>
Result<Value> with_one_text(std::string_view name, const event::Event* event, const eval::EvalContext& ctx,
                            const event_index::VariableValues& vars, std::span<const Expr> args, F&& f) {
  auto values = VT_TRY(eval_args<1>(event, ctx, vars, args));
  std::string* s = text_of(values[0]);
  if (s == nullptr) return refuse_one(name, values[0]);
  return f(std::move(*s));
}

// Two-text predicates.
template <typename F>
Result<Value> with_two_texts(std::string_view name, const event::Event* event, const eval::EvalContext& ctx,
                             const event_index::VariableValues& vars, std::span<const Expr> args, F&& f) {
  auto values = VT_TRY(eval_args<2>(event, ctx, vars, args));
  const std::string* a = text_of(values[0]);
  const std::string* b = text_of(values[1]);
  if (a == nullptr || b == nullptr) return refuse_two(name, values);
  return f(*a, *b);
}

enum class Case : uint8_t { Lower, Upper };

std::string map_case(std::string s, Case c) {
  if (is_ascii(s)) {
    // The common case needs no Unicode tables: ASCII maps one byte to one byte.
    for (char& ch : s) {
      switch (c) {
        case Case::Lower:
          if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
          break;
        case Case::Upper:
          if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
          break;
      }
    }
    return s;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece src(s.data(), int32_t(s.size()));
  // "" is the root locale: language-neutral mappings, the same on every machine.
  switch (c) {
    case Case::Lower: icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, status); break;
    case Case::Upper: icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, status); break;
  }
  if (U_FAILURE(status)) internal_failure(std::string("case mapping failed: ") + u_errorName(status));
  return out;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string trim(std::string s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = int32_t(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(p, next, n, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(p, begin, prev, c);
    if (!is_white_space(c)) break;
    end = prev;
  }
  s.erase(size_t(end));
  s.erase(0, size_t(begin));
  return s;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Every character boundary, both ends included; characters stay whole.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    out += to;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = int32_t(s.size());
    int32_t i = 0;
    while (i < n) {
      const int32_t start = i;
      U8_FWD_1(p, i, n);
      out.append(s.substr(size_t(start), size_t(i - start)));
      out += to;
    }
    return out;
  }
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
    out.append(s.substr(pos, hit - pos));
    out += to;
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

Result<Value> eval_len(const event::Event* event, const eval::EvalContext& ctx,
                       const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one_text("len", event, ctx, vars, args, [](std::string s) -> Result<Value> {
    // An Int cannot count more; saying so beats wrapping to a negative length.
    if (s.size() > size_t(INT32_MAX)) return fail("Text too long for len");
    return Value::Int(int32_t(s.size()));
  });
}

Result<Value> eval_substr(const event::Event* event, const eval::EvalContext& ctx,
                          const event_index::VariableValues& vars, std::span<const Expr> args) {
  auto values = VT_TRY(eval_args<3>(event, ctx, vars, args));
  std::string* s = text_of(values[0]);
  const int32_t* start = values[1].get_if<int32_t>();
  const int32_t* length = values[2].get_if<int32_t>();
  if (s == nullptr || start == nullptr || length == nullptr) {
    return refuse_typed("substr", "Str, Int, Int", kind_list(values));
  }
  if (*start < 0 || *length < 0 || int64_t(*start) + *length > int64_t(s->size())) {
    return fail("Substring out of bounds");
  }
  const size_t begin = size_t(*start);
  const size_t end = begin + size_t(*length);
  // Data decides the bounds, so a cut through a character is the caller's
  // error, not a broken invariant.
  if (!is_char_boundary(*s, begin) || !is_char_boundary(*s, end)) {
    return fail("Substring bounds fall inside a UTF-8 character");
  }
  s->erase(end);
  s->erase(0, begin);
  return Value::Str(std::move(*s));
}

Result<Value> eval_concat(const event::Event* event, const eval::EvalContext& ctx,
                          const event_index::VariableValues& vars, std::span<const Expr> args) {
  auto values = VT_TRY(eval_args<2>(event, ctx, vars, args));
  std::string* a = text_of(values[0]);
  const std::string* b = text_of(values[1]);
  if (a == nullptr || b == nullptr) return refuse_two("concat", values);
  *a += *b;
  return Value::Str(std::move(*a));
}

Result<Value> eval_trim(const event::Event* event, const eval::EvalContext& ctx,
                        const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one_text("trim", event, ctx, vars, args,
                       [](std::string s) -> Result<Value> { return Value::Str(trim(std::move(s))); });
}

Result<Value> eval_lower(const event::Event* event, const eval::EvalContext& ctx,
                         const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one_text("lower", event, ctx, vars, args, [](std::string s) -> Result<Value> {
    return Value::Str(map_case(std::move(s), Case::Lower));
  });
}

Result<Value> eval_upper(const event::Event* event, const eval::EvalContext& ctx,
                         const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one_text("upper", event, ctx, vars, args, [](std::string s) -> Result<Value> {
    return Value::Str(map_case(std::move(s), Case::Upper));
  });
}

Result<Value> eval_replace(const event::Event* event, const eval::EvalContext& ctx,
                           const event_index::VariableValues& vars, std::span<const Expr> args) {
  auto values = VT_TRY(eval_args<3>(event, ctx, vars, args));
  const std::string* s = text_of(values[0]);
  const std::string* from = text_of(values[1]);
  const std::string* to = text_of(values[2]);
  if (s == nullptr || from == nullptr || to == nullptr) {
    return refuse_typed("replace", "Str, Str, Str", kind_list(values));
  }
  return Value::Str(replace_all(*s, *from, *to));
}

Result<Value> eval_starts_with(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_two_texts("starts_with", event, ctx, vars, args,
                        [](std::string_view s, std::string_view p) -> Result<Value> {
                          return Value::Bool(s.starts_with(p));
                        });
}

Result<Value> eval_ends_with(const event::Event* event, const eval::EvalContext& ctx,
                             const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_two_texts("ends_with", event, ctx, vars, args,
                        [](std::string_view s, std::string_view p) -> Result<Value> {
                          return Value::Bool(s.ends_with(p));
                        });
}

Result<Value> eval_contains(const event::Event* event, const eval::EvalContext& ctx,
                            const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_two_texts("contains", event, ctx, vars, args,
                        [](std::string_view s, std::string_view p) -> Result<Value> {
                          return Value::Bool(s.find(p) != std::string_view::npos);
                        });
}

}  // namespace veltrane::evaluation::text
