#include "engine/evaluation/regex.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "engine/evaluation/call_args.h"
#include "engine/platform/hash_room.h"

namespace veltrane::evaluation::regex {

namespace {

using ast::core::Expr;
using value::Value;

// An evaluated argument. A text literal (the usual pattern) is borrowed from
// the tree instead of being copied into a Value at every event: evaluating
// it could only give that text.
struct Arg {
  Value value;                           // unused when `literal` is set
  const std::string* literal = nullptr;  // owned by the tree

  const std::string* text() const { return literal != nullptr ? literal : value.get_if<std::string>(); }
  value::ValueType type() const { return literal != nullptr ? value::ValueType::Str : value.type(); }
};

// Evaluates the N arguments in call order into `out`; the first error ends
// the call. (Filled in place: the arguments are read once per event.) Then
// polls the interrupt: a regex call may take long, and calls nested in its
// arguments have done their work by now, so a poll comes between the work
// of any two.
template <size_t N>
Result<void> eval_args(const event::Event* event, const eval::EvalContext& ctx,
                       const event_index::VariableValues& vars, std::span<const Expr> args,
                       std::array<Arg, N>& out) {
  for (size_t i = 0; i < N; ++i) {
    if (args[i].kind() == Expr::Kind::LitStr) {
      out[i].literal = &args[i].text();
    } else {
      out[i].value = VT_TRY(eval::eval_simple_expr(args[i], event, ctx, vars));
    }
  }
  if (ctx.interrupted()) return fail(platform::interrupted());
  return {};
}

// The texts of all N arguments, or the refusal naming every argument's kind.
template <size_t N>
Result<std::array<std::string_view, N>> texts_of(std::string_view name, const std::array<Arg, N>& values) {
  std::array<std::string_view, N> out;
  bool ok = true;
  for (size_t i = 0; i < N; ++i) {
    const std::string* s = values[i].text();
    if (s == nullptr) {
      ok = false;
    } else {
      out[i] = *s;
    }
  }
  if (ok) return out;
  std::string provided;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) provided += ", ";
    provided += value::to_string(values[i].type());
  }
  return call_args::refuse_typed(name, N == 3 ? "Str, Str, Str" : "Str, Str", provided);
}

// Whether an accepted pattern holds "\C", RE2's escape for any single
// byte: a match could then end inside a character, and the texts built from
// it would not be UTF-8. Escapes are read in pairs, and "\Q...\E" quotes
// everything up to the first "\E" (as RE2 reads it); inside a class RE2
// refuses "\C" itself, so no class needs tracking here.
bool matches_single_bytes(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    const char escaped = pattern[++i];
    if (escaped == 'C') return true;
    if (escaped == 'Q') {
      const size_t end = pattern.find("\\E", i + 1);
      if (end == std::string_view::npos) return false;
      i = end + 1;
    }
  }
  return false;
}

// A compiled pattern, or why it is refused.
struct Compiled {
  std::unique_ptr<RE2> re;
  std::string error;  // empty when usable
};

Compiled compile_afresh(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // refusals are reported as values, not on stderr
  Compiled c{std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options), {}};
  if (!c.re->ok()) {
    c.error = c.re->error();
  } else if (matches_single_bytes(pattern)) {
    c.error = "invalid escape sequence: \\C";  // RE2's words for it inside a class
  }
  return c;
}

// Compiled patterns of this thread, by pattern text. Patterns usually come
// from the query text, so a query meets few; those read from data may be
// many, hence the bound. A refused pattern is kept too, with the reason:
// compiling it again per event would cost as much as a good one.
class PatternCache {
 public:
  static constexpr size_t kMaxPatterns = 64;

  const Compiled& get(std::string_view pattern) {
    // Most calls repeat the previous pattern: one comparison, no hashing.
    if (last_ != nullptr && pattern == last_->re->pattern()) return *last_;
    const absl::string_view key(pattern.data(), pattern.size());
    auto it = compiled_.find(key);
    if (it == compiled_.end()) {
      if (compiled_.size() >= kMaxPatterns) {
        compiled_.clear();
        last_ = nullptr;
      }
      it = platform::try_emplace_with_room(compiled_, key, std::make_unique<Compiled>(compile_afresh(pattern))).first;
    }
    last_ = it->second.get();
    return *last_;
  }

 private:
  // Entries apart: `last_` points at one, which must not move when others
  // are added.
  absl::flat_hash_map<std::string, std::unique_ptr<Compiled>> compiled_;
  const Compiled* last_ = nullptr;  // owned by compiled_
};

Result<const RE2*> compile(std::string_view pattern) {
  thread_local PatternCache cache;
  const Compiled& c = cache.get(pattern);
  if (!c.error.empty()) return fail("Invalid regex pattern. Full traceback:\n\n" + c.error);
  return c.re.get();
}

std::string_view view(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

// The position one character after `pos` (UTF-8 continuation bytes skipped).
size_t next_char(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Calls on_match(groups) for each successive match, groups[0] the whole
// match and groups[1..nsub) the capture groups (empty and null when a group
// took no part).
template <typename F>
void for_each_match(const RE2& re, std::string_view text, re2::StringPiece* groups, int nsub, F&& on_match) {
  const re2::StringPiece subject(text.data(), text.size());
  size_t pos = 0;
  bool matched_before = false;
  size_t last_end = 0;
  while (pos <= text.size()) {
    if (!re.Match(subject, pos, text.size(), RE2::UNANCHORED, groups, nsub)) return;
    const size_t begin = size_t(groups[0].data() - text.data());
    const size_t end = begin + groups[0].size();
    if (begin == end && matched_before && end == last_end) {
      // An empty match where the previous one ended would repeat forever;
      // look again from the next character.
      if (pos >= text.size()) return;
      pos = next_char(text, pos);
      continue;
    }
    on_match(groups);
    matched_before = true;
    last_end = end;
    pos = end;
  }
}

// One piece of a replacement text: literal bytes, or a group reference
// (group < 0: a group that does not exist, which stands for nothing).
struct Piece {
  std::string_view literal;
  int group = -1;
  bool is_group = false;
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int resolve_group(const RE2& re, std::string_view ref) {
  size_t number = 0;
  const auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), number);
  if (!ref.empty() && ec == std::errc() && end == ref.data() + ref.size()) {
    return number <= size_t(re.NumberOfCapturingGroups()) ? int(number) : -1;
  }
  if (ec == std::errc::result_out_of_range) return -1;  // digits only, beyond any group
  const auto& names = re.NamedCapturingGroups();
  const auto it = names.find(std::string(ref));
  return it == names.end() ? -1 : it->second;
}

// The replacement text cut into literal runs and group references, once per call.
std::vector<Piece> parse_replacement(const RE2& re, std::string_view rep) {
  std::vector<Piece> pieces;
  size_t lit_start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > lit_start) pieces.push_back(Piece{rep.substr(lit_start, upto - lit_start)});
  };
  while (i < rep.size()) {
    if (rep[i] != '$' || i + 1 >= rep.size()) {
      ++i;
      continue;
    }
    if (rep[i + 1] == '$') {
      flush(i + 1);  // keep the first "$", drop the second
      i += 2;
      lit_start = i;
      continue;
    }
    std::string_view ref;
    size_t after = 0;
    if (rep[i + 1] == '{') {
      const size_t close = rep.find('}', i + 2);
      if (close == std::string_view::npos) {
        ++i;  // no closing brace: the "$" is literal
        continue;
      }
      ref = rep.substr(i + 2, close - (i + 2));
      after = close + 1;
    } else {
      size_t j = i + 1;
      while (j < rep.size() && is_name_char(rep[j])) ++j;
      if (j == i + 1) {
        ++i;  // "$" begins no reference
        continue;
      }
      ref = rep.substr(i + 1, j - (i + 1));
      after = j;
    }
    flush(i);
    pieces.push_back(Piece{{}, resolve_group(re, ref), true});
    i = after;
    lit_start = i;
  }
  flush(rep.size());
  return pieces;
}

std::string replace_all(const RE2& re, std::string_view text, std::string_view rep) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  auto copy_gap = [&](const re2::StringPiece* groups) {
    const size_t begin = size_t(groups[0].data() - text.data());
    out.append(text.substr(copied, begin - copied));
    copied = begin + groups[0].size();
  };
  if (rep.find('$') == std::string_view::npos) {
    re2::StringPiece whole;
    for_each_match(re, text, &whole, 1, [&](const re2::StringPiece* groups) {
      copy_gap(groups);
      out.append(rep);
    });
  } else {
    const std::vector<Piece> pieces = parse_replacement(re, rep);
    std::vector<re2::StringPiece> groups(size_t(re.NumberOfCapturingGroups()) + 1);
    for_each_match(re, text, groups.data(), int(groups.size()), [&](const re2::StringPiece* g) {
      copy_gap(g);
      for (const Piece& p : pieces) {
        if (!p.is_group) {
          out.append(p.literal);
        } else if (p.group >= 0) {
          out.append(view(g[p.group]));
        }
      }
    });
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<Value> eval_regex_match(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const Expr> args) {
  std::array<Arg, 2> values;
  VT_TRY(eval_args(event, ctx, vars, args, values));
  const auto [text, pattern] = VT_TRY(texts_of("regex_match", values));
  const RE2* re = VT_TRY(compile(pattern));
  return Value::Bool(re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                               nullptr, 0));
}

Result<Value> eval_regex_extract(const event::Event* event, const eval::EvalContext& ctx,
                                 const event_index::VariableValues& vars, std::span<const Expr> args) {
  std::array<Arg, 2> values;
  VT_TRY(eval_args(event, ctx, vars, args, values));
  const auto [text, pattern] = VT_TRY(texts_of("regex_extract", values));
  const RE2* re = VT_TRY(compile(pattern));
  re2::StringPiece whole;
  if (!re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &whole, 1)) {
    return Value::None();
  }
  return Value::Str(std::string(view(whole)));
}

Result<Value> eval_regex_replace(const event::Event* event, const eval::EvalContext& ctx,
                                 const event_index::VariableValues& vars, std::span<const Expr> args) {
  std::array<Arg, 3> values;
  VT_TRY(eval_args(event, ctx, vars, args, values));
  const auto [text, pattern, rep] = VT_TRY(texts_of("regex_replace", values));
  const RE2* re = VT_TRY(compile(pattern));
  return Value::Str(replace_all(*re, text, rep));
}

Result<Value> eval_regex_split(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const Expr> args) {
  std::array<Arg, 2> values;
  VT_TRY(eval_args(event, ctx, vars, args, values));
  const auto [text, pattern] = VT_TRY(texts_of("regex_split", values));
  const RE2* re = VT_TRY(compile(pattern));
  std::vector<std::string> pieces;
  size_t copied = 0;
  re2::StringPiece whole;
  for_each_match(*re, text, &whole, 1, [&](const re2::StringPiece* groups) {
    const size_t begin = size_t(groups[0].data() - text.data());
    pieces.emplace_back(text.substr(copied, begin - copied));
    copied = begin + groups[0].size();
  });
  pieces.emplace_back(text.substr(copied));
  return Value(Value::Repr(std::move(pieces)));
}

Result<Value> eval_regex_count(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const Expr> args) {
  std::array<Arg, 2> values;
  VT_TRY(eval_args(event, ctx, vars, args, values));
  const auto [text, pattern] = VT_TRY(texts_of("regex_count", values));
  const RE2* re = VT_TRY(compile(pattern));
  int64_t count = 0;
  re2::StringPiece whole;
  for_each_match(*re, text, &whole, 1, [&](const re2::StringPiece*) { ++count; });
  // Only a text beyond 2 GiB could get here; an Int cannot say it.
  if (count > INT32_MAX) return fail("Too many matches for regex_count");
  return Value::Int(int32_t(count));
}

}  // namespace veltrane::evaluation::regex
