#include "engine/platform/peg.h"

#include <absl/container/flat_hash_map.h>

#include "engine/platform/hash_room.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace veltrane::platform::peg {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(unsigned char c) { return is_digit(c) || is_alpha(c); }
unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Bytes of the UTF-8 character that begins at text[pos] (REQUIRES pos <
// size). A malformed or cut-off sequence counts as one byte, so ANY always
// moves forward.
size_t utf8_length(std::string_view text, size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t n = 1;
  if (lead >= 0xF0 && lead <= 0xF7) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  if (n > text.size() - pos) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::bitset<256> byte_set(bool (*member)(unsigned char)) {
  std::bitset<256> bytes;
  for (size_t c = 0; c < 256; ++c) bytes[c] = member(static_cast<unsigned char>(c));
  return bytes;
}

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_alnum(u) || c == '_' || c == '-';
}

}  // namespace

// ---------------------------------------------------------------------------
// Compiling the grammar text.

class Compiler {
 public:
  Compiler(std::string_view text, std::span<const std::string_view> names) : text_(text), names_(names) {}

  Result<Grammar> compile() {
    for (size_t i = 0; i < names_.size(); ++i) rule_ids_.emplace(names_[i], static_cast<RuleId>(i));
    if (names_.size() > std::numeric_limits<RuleId>::max()) return fail("grammar: too many rules");
    g_.rules_.resize(names_.size());
    VT_TRY(read_entries());
    if (next_rule_ != names_.size()) {
      return fail("grammar: rule " + std::string(names_[next_rule_]) + " is not defined");
    }
    for (const auto& [name, line] : pending_whitespace_) {
      auto it = rule_ids_.find(name);
      if (it == rule_ids_.end()) return error_at(line, "unknown white-space rule " + name);
      g_.has_whitespace_ = true;
      g_.whitespace_ = it->second;
    }
    mark_memoized_rules();
    if (g_.has_whitespace_) fill_whitespace_first();
    return std::move(g_);
  }

 private:
  enum class Tok : uint8_t { Name, Text, TextI, Slash, Star, Plus, Question, Bang, Open, Close, End };
  struct Token {
    Tok kind;
    std::string_view text;
  };

  std::unexpected<Error> error_at(size_t line, const std::string& message) const {
    return fail("grammar line " + std::to_string(line) + ": " + message);
  }

  // Splits the text into entries: a line that begins with a non-blank
  // character opens one, indented lines continue it.
  Result<void> read_entries() {
    std::string entry;
    size_t entry_line = 0;
    size_t line_no = 0;
    size_t pos = 0;
    while (pos <= text_.size()) {
      size_t eol = text_.find('\n', pos);
      if (eol == std::string_view::npos) eol = text_.size();
      std::string_view line = strip_comment(text_.substr(pos, eol - pos));
      ++line_no;
      pos = eol + 1;
      const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
      if (blank) continue;
      if (line.front() == ' ' || line.front() == '\t') {
        if (entry.empty()) return error_at(line_no, "continuation line without a rule");
        entry += ' ';
        entry += line;
        continue;
      }
      if (!entry.empty()) VT_TRY(read_entry(entry, entry_line));
      entry.assign(line);
      entry_line = line_no;
    }
    if (!entry.empty()) VT_TRY(read_entry(entry, entry_line));
    return {};
  }

  static std::string_view strip_comment(std::string_view line) {
    bool in_text = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') in_text = !in_text;
      if (line[i] == '#' && !in_text) return line.substr(0, i);
    }
    return line;
  }

  Result<void> read_entry(std::string_view entry, size_t line) {
    line_ = line;
    VT_TRY(tokenize(entry));
    if (tokens_.size() < 2 || tokens_[0].kind != Tok::Name) return error_at(line, "expected a rule name");
    if (tokens_[0].text == "%whitespace") {
      if (tokens_.size() != 3 || tokens_[1].kind != Tok::Name) {
        return error_at(line, "expected %whitespace NAME");
      }
      pending_whitespace_.emplace_back(std::string(tokens_[1].text), line);
      return {};
    }
    const std::string_view name = tokens_[0].text;
    if (next_rule_ >= names_.size() || names_[next_rule_] != name) {
      return error_at(line, "rule " + std::string(name) + " is unknown, repeated or out of order" +
                                (next_rule_ < names_.size()
                                     ? " (expected " + std::string(names_[next_rule_]) + ")"
                                     : std::string()));
    }
    if (tokens_[1].kind != Tok::Name) return error_at(line, "expected the kind of " + std::string(name));
    const std::optional<RuleKind> kind = parse_kind(tokens_[1].text);
    if (!kind) return error_at(line, "unknown rule kind " + std::string(tokens_[1].text));
    at_ = 2;
    const uint32_t body = VT_TRY(parse_choice());
    if (tokens_[at_].kind != Tok::End) {
      return error_at(line, "unexpected " + std::string(tokens_[at_].text) + " in " + std::string(name));
    }
    g_.rules_[next_rule_] = Grammar::RuleDef{*kind, body, false, Grammar::kNoSlot};
    ++next_rule_;
    return {};
  }

  static std::optional<RuleKind> parse_kind(std::string_view word) {
    if (word == "ordinary") return RuleKind::Ordinary;
    if (word == "silent") return RuleKind::Silent;
    if (word == "atomic") return RuleKind::Atomic;
    if (word == "compound-atomic") return RuleKind::CompoundAtomic;
    if (word == "silent-atomic") return RuleKind::SilentAtomic;
    return std::nullopt;
  }

  Result<void> tokenize(std::string_view s) {
    tokens_.clear();
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '"') {
        const size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos) return error_at(line_, "unterminated text");
        const std::string_view body = s.substr(i + 1, close - i - 1);
        i = close + 1;
        if (i < s.size() && s[i] == 'i' && (i + 1 == s.size() || !is_name_char(s[i + 1]))) {
          tokens_.push_back({Tok::TextI, body});
          ++i;
        } else {
          tokens_.push_back({Tok::Text, body});
        }
        continue;
      }
      if (is_name_char(c) || c == '%') {
        size_t j = i + 1;
        while (j < s.size() && is_name_char(s[j])) ++j;
        tokens_.push_back({Tok::Name, s.substr(i, j - i)});
        i = j;
        continue;
      }
      Tok kind = Tok::End;
      switch (c) {
        case '/': kind = Tok::Slash; break;
        case '*': kind = Tok::Star; break;
        case '+': kind = Tok::Plus; break;
        case '?': kind = Tok::Question; break;
        case '!': kind = Tok::Bang; break;
        case '(': kind = Tok::Open; break;
        case ')': kind = Tok::Close; break;
        default: return error_at(line_, std::string("unexpected character ") + c);
      }
      tokens_.push_back({kind, s.substr(i, 1)});
      ++i;
    }
    tokens_.push_back({Tok::End, "end of definition"});
    return {};
  }

  uint32_t add(Grammar::Op op, uint32_t a = 0, uint32_t b = 0) {
    g_.exprs_.push_back(Grammar::Expr{op, a, b});
    return static_cast<uint32_t>(g_.exprs_.size() - 1);
  }

  uint32_t add_class(const std::bitset<256>& bytes) {
    g_.classes_.push_back(bytes);
    return add(Grammar::Op::Class, static_cast<uint32_t>(g_.classes_.size() - 1));
  }

  // The bytes `e` matches when it always matches exactly one byte; nothing
  // otherwise (ANY and NEWLINE may take several).
  std::optional<std::bitset<256>> one_byte_set(uint32_t e) const {
    const Grammar::Expr& x = g_.exprs_[e];
    std::bitset<256> bytes;
    switch (x.op) {
      case Grammar::Op::Class: return g_.classes_[x.a];
      case Grammar::Op::Text:
        if (x.b != 1) return std::nullopt;
        bytes.set(static_cast<unsigned char>(g_.literals_[x.a]));
        return bytes;
      case Grammar::Op::TextI: {
        if (x.b != 1) return std::nullopt;
        const auto c = static_cast<unsigned char>(g_.literals_[x.a]);
        bytes.set(c);
        if (c >= 'a' && c <= 'z') bytes.set(c - ('a' - 'A'));
        return bytes;
      }
      case Grammar::Op::Call:
      case Grammar::Op::Seq:
      case Grammar::Op::Choice:
      case Grammar::Op::Optional:
      case Grammar::Op::Star:
      case Grammar::Op::Plus:
      case Grammar::Op::Not:
      case Grammar::Op::Any:
      case Grammar::Op::Start:
      case Grammar::Op::End:
      case Grammar::Op::Newline: return std::nullopt;
    }
    return std::nullopt;
  }

  uint32_t add_list(Grammar::Op op, const std::vector<uint32_t>& items) {
    if (items.size() == 1) return items.front();
    // A choice among single bytes is one table look-up: "a" / "b" / DIGIT.
    if (op == Grammar::Op::Choice) {
      std::bitset<256> bytes;
      bool one_byte = true;
      for (uint32_t item : items) {
        const std::optional<std::bitset<256>> item_bytes = one_byte_set(item);
        if (!item_bytes) {
          one_byte = false;
          break;
        }
        bytes |= *item_bytes;
      }
      if (one_byte) return add_class(bytes);
    }
    const auto first = static_cast<uint32_t>(g_.children_.size());
    g_.children_.insert(g_.children_.end(), items.begin(), items.end());
    return add(op, first, static_cast<uint32_t>(items.size()));
  }

  Result<uint32_t> parse_choice() {
    std::vector<uint32_t> alternatives;
    alternatives.push_back(VT_TRY(parse_sequence()));
    while (tokens_[at_].kind == Tok::Slash) {
      ++at_;
      alternatives.push_back(VT_TRY(parse_sequence()));
    }
    return add_list(Grammar::Op::Choice, alternatives);
  }

  Result<uint32_t> parse_sequence() {
    std::vector<uint32_t> elements;
    for (;;) {
      const Tok k = tokens_[at_].kind;
      if (k == Tok::Slash || k == Tok::Close || k == Tok::End) break;
      elements.push_back(VT_TRY(parse_prefixed()));
    }
    if (elements.empty()) {
      return error_at(line_, "empty alternative before " + std::string(tokens_[at_].text));
    }
    return add_list(Grammar::Op::Seq, elements);
  }

  Result<uint32_t> parse_prefixed() {
    if (tokens_[at_].kind == Tok::Bang) {
      ++at_;
      const uint32_t inner = VT_TRY(parse_prefixed());
      return add(Grammar::Op::Not, inner);
    }
    uint32_t e = VT_TRY(parse_primary());
    for (;;) {
      const Tok k = tokens_[at_].kind;
      if (k == Tok::Star) {
        e = add(Grammar::Op::Star, e);
      } else if (k == Tok::Plus) {
        e = add(Grammar::Op::Plus, e);
      } else if (k == Tok::Question) {
        e = add(Grammar::Op::Optional, e);
      } else {
        return e;
      }
      ++at_;
    }
  }

  uint32_t add_text(Grammar::Op op, std::string_view body) {
    const auto offset = static_cast<uint32_t>(g_.literals_.size());
    for (char c : body) {
      g_.literals_ += op == Grammar::Op::TextI ? static_cast<char>(ascii_lower(c)) : c;
    }
    return add(op, offset, static_cast<uint32_t>(body.size()));
  }

  Result<uint32_t> parse_primary() {
    const Token t = tokens_[at_++];
    switch (t.kind) {
      case Tok::Text: return add_text(Grammar::Op::Text, t.text);
      case Tok::TextI: return add_text(Grammar::Op::TextI, t.text);
      case Tok::Open: {
        const uint32_t inner = VT_TRY(parse_choice());
        if (tokens_[at_].kind != Tok::Close) return error_at(line_, "expected )");
        ++at_;
        return inner;
      }
      case Tok::Name: return resolve(t.text);
      case Tok::Slash:
      case Tok::Star:
      case Tok::Plus:
      case Tok::Question:
      case Tok::Bang:
      case Tok::Close:
      case Tok::End: break;
    }
    return error_at(line_, "unexpected " + std::string(t.text));
  }

  Result<uint32_t> resolve(std::string_view name) {
    if (name == "DIGIT") return add_class(byte_set(is_digit));
    if (name == "ALNUM") return add_class(byte_set(is_alnum));
    if (name == "ANY") return add(Grammar::Op::Any);
    if (name == "START") return add(Grammar::Op::Start);
    if (name == "END") return add(Grammar::Op::End);
    if (name == "NEWLINE") return add(Grammar::Op::Newline);
    if (name == "TAB") return add_text(Grammar::Op::Text, "\t");
    if (name == "BACKSLASH") return add_text(Grammar::Op::Text, "\\");
    if (name == "DQUOTE") return add_text(Grammar::Op::Text, "\"");
    auto it = rule_ids_.find(name);
    if (it == rule_ids_.end()) return error_at(line_, "unknown rule " + std::string(name));
    return add(Grammar::Op::Call, it->second);
  }

  void collect_calls(uint32_t e, std::vector<RuleId>& out) const {
    const Grammar::Expr& x = g_.exprs_[e];
    switch (x.op) {
      case Grammar::Op::Call: out.push_back(static_cast<RuleId>(x.a)); return;
      case Grammar::Op::Seq:
      case Grammar::Op::Choice:
        for (uint32_t i = 0; i < x.b; ++i) collect_calls(g_.children_[x.a + i], out);
        return;
      case Grammar::Op::Optional:
      case Grammar::Op::Star:
      case Grammar::Op::Plus:
      case Grammar::Op::Not: collect_calls(x.a, out); return;
      case Grammar::Op::Text:
      case Grammar::Op::TextI:
      case Grammar::Op::Class:
      case Grammar::Op::Any:
      case Grammar::Op::Start:
      case Grammar::Op::End:
      case Grammar::Op::Newline: return;
    }
  }

  // A rule is remembered when it can reach a rule that calls itself: only
  // such rules can be re-run a number of times that grows with nesting.
  void mark_memoized_rules() {
    const size_t n = g_.rules_.size();
    std::vector<std::vector<RuleId>> calls(n);
    for (size_t r = 0; r < n; ++r) collect_calls(g_.rules_[r].body, calls[r]);
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (size_t r = 0; r < n; ++r) {
      std::vector<RuleId> stack(calls[r].begin(), calls[r].end());
      while (!stack.empty()) {
        const RuleId s = stack.back();
        stack.pop_back();
        if (reach[r][s]) continue;
        reach[r][s] = true;
        stack.insert(stack.end(), calls[s].begin(), calls[s].end());
      }
    }
    for (size_t r = 0; r < n; ++r) {
      for (size_t s = 0; s < n; ++s) {
        if ((s == r || reach[r][s]) && reach[s][s]) g_.rules_[r].memoize = true;
      }
    }
    for (Grammar::RuleDef& def : g_.rules_) {
      if (def.kind == RuleKind::Atomic && !def.memoize) def.atomic_slot = g_.atomic_slots_++;
    }
  }

  // The bytes that can begin implicit white space; every byte when the rule
  // is too involved to tell.
  void fill_whitespace_first() {
    bool all = false;
    const bool nullable = first_bytes(g_.rules_[g_.whitespace_].body, 0, all);
    if (all || nullable) std::fill(std::begin(g_.whitespace_first_), std::end(g_.whitespace_first_), true);
  }

  // Adds the bytes that can begin `e` to whitespace_first_; returns whether
  // `e` can match the empty text.
  bool first_bytes(uint32_t e, int depth, bool& all) {
    bool* first = g_.whitespace_first_;
    const Grammar::Expr& x = g_.exprs_[e];
    switch (x.op) {
      case Grammar::Op::Text:
        if (x.b == 0) return true;
        first[static_cast<unsigned char>(g_.literals_[x.a])] = true;
        return false;
      case Grammar::Op::TextI: {
        if (x.b == 0) return true;
        const auto c = static_cast<unsigned char>(g_.literals_[x.a]);
        first[c] = true;
        if (c >= 'a' && c <= 'z') first[c - ('a' - 'A')] = true;
        return false;
      }
      case Grammar::Op::Call:
        if (depth > 32) {
          all = true;
          return false;
        }
        return first_bytes(g_.rules_[x.a].body, depth + 1, all);
      case Grammar::Op::Seq:
        for (uint32_t i = 0; i < x.b; ++i) {
          if (!first_bytes(g_.children_[x.a + i], depth, all)) return false;
        }
        return true;
      case Grammar::Op::Choice: {
        bool nullable = false;
        for (uint32_t i = 0; i < x.b; ++i) nullable |= first_bytes(g_.children_[x.a + i], depth, all);
        return nullable;
      }
      case Grammar::Op::Optional:
      case Grammar::Op::Star: first_bytes(x.a, depth, all); return true;
      case Grammar::Op::Plus: return first_bytes(x.a, depth, all);
      case Grammar::Op::Not:
      case Grammar::Op::Start:
      case Grammar::Op::End: return true;
      case Grammar::Op::Class:
        for (size_t c = 0; c < 256; ++c) first[c] = first[c] || g_.classes_[x.a][c];
        return false;
      case Grammar::Op::Any: all = true; return false;
      case Grammar::Op::Newline:
        first[static_cast<unsigned char>('\r')] = true;
        first[static_cast<unsigned char>('\n')] = true;
        return false;
    }
    return false;
  }

  std::string_view text_;
  std::span<const std::string_view> names_;
  absl::flat_hash_map<std::string_view, RuleId> rule_ids_;
  std::vector<std::pair<std::string, size_t>> pending_whitespace_;
  Grammar g_;
  size_t next_rule_ = 0;
  size_t line_ = 0;
  std::vector<Token> tokens_;
  size_t at_ = 0;
};

Result<Grammar> Grammar::compile(std::string_view text, std::span<const std::string_view> rule_names) {
  return Compiler(text, rule_names).compile();
}

// ---------------------------------------------------------------------------
// Running a parse.

class Run {
 public:
  Run(const Grammar& g, std::string_view text, size_t max_depth)
      : g_(g), text_(text), max_depth_(max_depth) {}

  std::expected<std::vector<Node>, Failure> parse(RuleId start) {
    if (text_.size() >= std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(Failure{FailureKind::TextTooLong, 0, {}, {}});
    }
    // About four remembered results per byte in typical texts. The buffers
    // are sized once for a typical text rather than grown step by step.
    const size_t expected_memos = std::min<size_t>(64 + text_.size() * 4, size_t{1} << 16);
    make_hash_room(memo_index_, expected_memos);
    memo_.reserve(expected_memos);
    memo_nodes_.reserve(expected_memos);
    memo_attempts_.reserve(expected_memos);
    queue_.reserve(std::min<size_t>(16 + text_.size(), size_t{1} << 16));
    attempts_.reserve(64);
    atomic_results_.assign(g_.atomic_slots_, AtomicResult{});
    const bool ok = call(start);
    if (aborted_) return std::unexpected(Failure{FailureKind::NestingTooDeep, abort_position_, {}, {}});
    if (ok) return std::move(queue_);
    Failure failure;
    failure.position = attempt_pos_ < 0 ? 0 : static_cast<size_t>(attempt_pos_);
    for (const Attempt& a : attempts_) (a.negative ? failure.excluded : failure.expected).push_back(a.rule);
    for (std::vector<RuleId>* list : {&failure.expected, &failure.excluded}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    return std::unexpected(std::move(failure));
  }

 private:
  using Op = Grammar::Op;

  // What the rule being run may do; changes only where a rule's kind makes it
  // differ, and is restored on every path.
  enum class Atomicity : uint8_t { NonAtomic, CompoundAtomic, Atomic };
  enum class Lookahead : uint8_t { None, Positive, Negative };

  struct Attempt {
    RuleId rule;
    bool negative;  // matched inside a negative lookahead (an exclusion)
    friend bool operator==(Attempt, Attempt) = default;
  };

  // A remembered rule result: where it ended, the nodes it made and what it
  // left for failure tracking, as run from an empty tracking state.
  struct Memo {
    bool ok;
    uint32_t end;
    uint32_t nodes_begin;
    uint32_t nodes_count;
    int64_t attempt_pos;
    uint32_t attempts_begin;
    uint32_t attempts_count;
    uint8_t offered;  // the frame's offered count, at most 2 (see offered_)
  };

  // The last result of an atomic rule. Its inside depends on the position
  // alone (no white space, no nodes, nothing recorded), and the same atomic
  // rule is often tried at one position by several alternatives in a row
  // (a function name by every kind of call).
  static constexpr uint32_t kNotRun = UINT32_MAX;
  static constexpr uint32_t kFailed = UINT32_MAX;
  struct AtomicResult {
    uint32_t start = kNotRun;
    uint32_t end = kFailed;
  };

  static Atomicity inner_atomicity(RuleKind kind, Atomicity outer) {
    switch (kind) {
      case RuleKind::Ordinary:
      case RuleKind::Silent: return outer;
      case RuleKind::Atomic:
      case RuleKind::SilentAtomic: return Atomicity::Atomic;
      case RuleKind::CompoundAtomic:
        return outer == Atomicity::Atomic ? Atomicity::Atomic : Atomicity::CompoundAtomic;
    }
    return outer;
  }

  // Failure tracking. The records of the current frame are
  // attempts_[frame_..], all at attempt_pos_, each once. A remembered rule
  // runs its body in a frame of its own, from an empty state, and its result
  // is then merged into the caller's frame: a further position replaces the
  // caller's records, an equal one adds those not there yet, an earlier one
  // is dropped. Merging is associative, so replaying a remembered summary
  // records exactly what running the rule again would. Other rules record in
  // the caller's frame.
  //
  // Keeping each record once bounds a frame by twice the rule count, however
  // often nested remembered rules are replayed; without it the records of a
  // nested failure multiply with every level. The count of records offered
  // to the frame (repeats included) is kept beside the list, because a rule
  // stands aside for a single inner record only when exactly one was offered.
  bool call(RuleId id) {
    if (aborted_) return false;
    const Grammar::RuleDef& def = g_.rules_[id];
    const size_t start = pos_;
    uint64_t key = 0;
    if (def.memoize) {
      key = (uint64_t{start} << 20) | (uint64_t{id} << 4) | (uint64_t(atomicity_) << 2) |
            uint64_t(lookahead_);
      if (auto it = memo_index_.find(key); it != memo_index_.end()) return replay(memo_[it->second]);
    }
    if (depth_ >= max_depth_) {
      aborted_ = true;
      abort_position_ = start;
      return false;
    }

    const Atomicity outer = atomicity_;
    // Silent rules that are not remembered neither make nodes nor record
    // anything of their own: only the body runs (which restores the position
    // and the node queue when it fails).
    if ((def.kind == RuleKind::Silent || def.kind == RuleKind::SilentAtomic) && !def.memoize) {
      atomicity_ = inner_atomicity(def.kind, outer);
      ++depth_;
      const bool ok = eval(def.body);
      --depth_;
      atomicity_ = outer;
      return ok && !aborted_;
    }
    const bool silent = def.kind == RuleKind::Silent || def.kind == RuleKind::SilentAtomic;
    const bool makes_node = !silent && lookahead_ == Lookahead::None && outer != Atomicity::Atomic;
    const bool tracked = !silent && outer != Atomicity::Atomic;
    int64_t saved_attempt_pos = 0;
    size_t saved_frame = 0;
    uint64_t saved_offered = 0;
    if (def.memoize) {
      saved_attempt_pos = attempt_pos_;
      saved_frame = frame_;
      saved_offered = offered_;
      frame_ = attempts_.size();
      attempt_pos_ = -1;
      offered_ = 0;
    }
    // Where this rule's inner records begin, and how many records had been
    // offered at `start` before it ran.
    const bool at_start = attempt_pos_ == static_cast<int64_t>(start);
    const size_t own_records = at_start ? attempts_.size() : frame_;
    const uint64_t offered_before = at_start ? offered_ : 0;

    const size_t first_node = queue_.size();
    if (makes_node) queue_.push_back(Node{static_cast<uint32_t>(start), 0, 0, id});

    atomicity_ = inner_atomicity(def.kind, outer);
    ++depth_;
    const bool ok = run_body(def, start);
    --depth_;
    atomicity_ = outer;
    if (aborted_) return false;

    if (ok) {
      if (makes_node) {
        Node& node = queue_[first_node];
        node.end = static_cast<uint32_t>(pos_);
        node.size = static_cast<uint32_t>(queue_.size() - first_node);
      }
    } else {
      pos_ = start;
      queue_.resize(first_node);
    }
    if (tracked && ok == (lookahead_ == Lookahead::Negative)) track(id, start, own_records, offered_before);
    if (def.memoize) {
      remember(key, ok, first_node);
      merge_frame(saved_attempt_pos, saved_frame, saved_offered);
    }
    return ok;
  }

  bool run_body(const Grammar::RuleDef& def, size_t start) {
    if (def.atomic_slot == Grammar::kNoSlot) return eval(def.body);
    AtomicResult& last = atomic_results_[def.atomic_slot];
    if (last.start != start) {
      const bool ok = eval(def.body);
      if (aborted_) return false;
      last = AtomicResult{static_cast<uint32_t>(start), ok ? static_cast<uint32_t>(pos_) : kFailed};
      return ok;
    }
    if (last.end == kFailed) return false;
    pos_ = last.end;
    return true;
  }

  // Records `id`, begun at `start`, as expected (or excluded), in place of
  // the records its inner rules left at `start`; unless a further position
  // is already recorded, or unless the inner rules offered exactly one record
  // at `start`: that one then stands for this rule.
  void track(RuleId id, size_t start, size_t own_records, uint64_t offered_before) {
    const auto p = static_cast<int64_t>(start);
    if (attempt_pos_ > p) return;
    if (attempt_pos_ == p) {
      if (offered_ == offered_before + 1) return;
      attempts_.resize(own_records);
      offered_ = offered_before;
    } else {
      attempts_.resize(frame_);
      attempt_pos_ = p;
      offered_ = 0;
    }
    offer(Attempt{id, lookahead_ == Lookahead::Negative});
  }

  bool in_frame(Attempt a, size_t begin, size_t end) const {
    return std::find(attempts_.begin() + static_cast<std::ptrdiff_t>(begin),
                     attempts_.begin() + static_cast<std::ptrdiff_t>(end), a) !=
           attempts_.begin() + static_cast<std::ptrdiff_t>(end);
  }

  // Adds `a` to the current frame unless it is there already.
  void offer(Attempt a) {
    ++offered_;
    if (!in_frame(a, frame_, attempts_.size())) attempts_.push_back(a);
  }

  void merge_frame(int64_t saved_attempt_pos, size_t saved_frame, uint64_t saved_offered) {
    if (attempt_pos_ > saved_attempt_pos) {
      attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(saved_frame),
                      attempts_.begin() + static_cast<std::ptrdiff_t>(frame_));
    } else if (attempt_pos_ < saved_attempt_pos) {
      attempts_.resize(frame_);
      attempt_pos_ = saved_attempt_pos;
      offered_ = saved_offered;
    } else {
      // The same position: the caller keeps its records and gains the new ones.
      const size_t caller_end = frame_;
      const auto first_new = std::remove_if(
          attempts_.begin() + static_cast<std::ptrdiff_t>(caller_end), attempts_.end(),
          [&](Attempt a) { return in_frame(a, saved_frame, caller_end); });
      attempts_.erase(first_new, attempts_.end());
      offered_ += saved_offered;
    }
    frame_ = saved_frame;
  }

  void remember(uint64_t key, bool ok, size_t first_node) {
    Memo m{};
    m.ok = ok;
    m.end = static_cast<uint32_t>(pos_);
    m.nodes_begin = static_cast<uint32_t>(memo_nodes_.size());
    if (ok) memo_nodes_.insert(memo_nodes_.end(), queue_.begin() + static_cast<std::ptrdiff_t>(first_node), queue_.end());
    m.nodes_count = static_cast<uint32_t>(memo_nodes_.size() - m.nodes_begin);
    m.attempt_pos = attempt_pos_;
    m.attempts_begin = static_cast<uint32_t>(memo_attempts_.size());
    memo_attempts_.insert(memo_attempts_.end(), attempts_.begin() + static_cast<std::ptrdiff_t>(frame_), attempts_.end());
    m.attempts_count = static_cast<uint32_t>(memo_attempts_.size() - m.attempts_begin);
    // Whether zero, one or more records were offered is all a caller asks.
    m.offered = static_cast<uint8_t>(std::min<uint64_t>(offered_, 2));
    make_hash_room(memo_index_);
    memo_index_.emplace(key, static_cast<uint32_t>(memo_.size()));
    memo_.push_back(m);
  }

  bool replay(const Memo& m) {
    if (m.ok) {
      pos_ = m.end;
      queue_.insert(queue_.end(), memo_nodes_.begin() + m.nodes_begin,
                    memo_nodes_.begin() + m.nodes_begin + m.nodes_count);
    }
    if (m.attempt_pos >= 0 && m.attempt_pos >= attempt_pos_) {
      if (m.attempt_pos > attempt_pos_) {
        attempts_.resize(frame_);
        attempt_pos_ = m.attempt_pos;
        offered_ = 0;
      }
      const size_t caller_end = attempts_.size();
      for (uint32_t i = 0; i < m.attempts_count; ++i) {
        const Attempt a = memo_attempts_[m.attempts_begin + i];
        if (!in_frame(a, frame_, caller_end)) attempts_.push_back(a);
      }
      offered_ += m.offered;
    }
    return m.ok;
  }

  // Implicit white space: the white-space rule as often as it matches,
  // atomically, so it makes no nodes and records nothing.
  void skip() {
    if (!g_.has_whitespace_) return;
    const uint32_t body = g_.rules_[g_.whitespace_].body;
    const Atomicity outer = atomicity_;
    atomicity_ = Atomicity::Atomic;
    while (pos_ < text_.size() && g_.whitespace_first_[static_cast<unsigned char>(text_[pos_])]) {
      const size_t before = pos_;
      if (!eval(body) || pos_ == before) break;
    }
    atomicity_ = outer;
  }

  // Further matches of a repetition, each after implicit white space that is
  // given back when the match fails.
  void repeat(uint32_t child) {
    for (;;) {
      const size_t before = pos_;
      const size_t nodes = queue_.size();
      if (atomicity_ == Atomicity::NonAtomic) skip();
      if (!eval(child)) {
        pos_ = before;
        queue_.resize(nodes);
        return;
      }
      if (pos_ == before) return;  // an empty match would repeat forever
    }
  }

  // Matches expression `index` at pos_. On failure pos_ and the node queue
  // are as they were.
  bool eval(uint32_t index) {
    if (aborted_) return false;
    const Grammar::Expr& e = g_.exprs_[index];
    switch (e.op) {
      case Op::Text:
        // Most literals fail on their first byte; test it before memcmp.
        if (text_.size() - pos_ < e.b || (e.b > 0 && text_[pos_] != g_.literals_[e.a]) ||
            std::memcmp(text_.data() + pos_, g_.literals_.data() + e.a, e.b) != 0) {
          return false;
        }
        pos_ += e.b;
        return true;
      case Op::TextI:
        if (text_.size() - pos_ < e.b ||
            (e.b > 0 && ascii_lower(static_cast<unsigned char>(text_[pos_])) !=
                            static_cast<unsigned char>(g_.literals_[e.a]))) {
          return false;
        }
        for (uint32_t i = 0; i < e.b; ++i) {
          if (ascii_lower(static_cast<unsigned char>(text_[pos_ + i])) !=
              static_cast<unsigned char>(g_.literals_[e.a + i])) {
            return false;
          }
        }
        pos_ += e.b;
        return true;
      case Op::Call: return call(static_cast<RuleId>(e.a));
      case Op::Seq: {
        const size_t start = pos_;
        const size_t nodes = queue_.size();
        for (uint32_t i = 0; i < e.b; ++i) {
          if (i > 0 && atomicity_ == Atomicity::NonAtomic) skip();
          if (!eval(g_.children_[e.a + i])) {
            pos_ = start;
            queue_.resize(nodes);
            return false;
          }
        }
        return true;
      }
      case Op::Choice:
        for (uint32_t i = 0; i < e.b; ++i) {
          if (eval(g_.children_[e.a + i])) return true;
        }
        return false;
      case Op::Optional:
        eval(e.a);
        return !aborted_;
      case Op::Star:
        if (eval(e.a)) repeat(e.a);
        return !aborted_;
      case Op::Plus:
        if (!eval(e.a)) return false;
        repeat(e.a);
        return !aborted_;
      case Op::Not: {
        const size_t start = pos_;
        const size_t nodes = queue_.size();
        const Lookahead outer = lookahead_;
        lookahead_ = outer == Lookahead::Negative ? Lookahead::Positive : Lookahead::Negative;
        const bool matched = eval(e.a);
        lookahead_ = outer;
        pos_ = start;
        queue_.resize(nodes);
        return !matched && !aborted_;
      }
      case Op::Class:
        if (pos_ < text_.size() && g_.classes_[e.a][static_cast<unsigned char>(text_[pos_])]) {
          ++pos_;
          return true;
        }
        return false;
      case Op::Any:
        if (pos_ >= text_.size()) return false;
        pos_ += utf8_length(text_, pos_);
        return true;
      case Op::Start: return pos_ == 0;
      case Op::End: return pos_ == text_.size();
      case Op::Newline:
        if (pos_ < text_.size() && text_[pos_] == '\n') {
          ++pos_;
          return true;
        }
        if (pos_ < text_.size() && text_[pos_] == '\r') {
          pos_ += (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ? 2 : 1;
          return true;
        }
        return false;
    }
    internal_failure("peg: unknown expression kind");
  }

  const Grammar& g_;
  const std::string_view text_;
  const size_t max_depth_;

  size_t pos_ = 0;
  Atomicity atomicity_ = Atomicity::NonAtomic;
  Lookahead lookahead_ = Lookahead::None;
  std::vector<Node> queue_;  // nodes made so far, preorder; cut back on failure

  int64_t attempt_pos_ = -1;  // furthest recorded position in the current frame
  std::vector<Attempt> attempts_;
  size_t frame_ = 0;
  // The records offered to the current frame at attempt_pos_, repeats
  // included; a remembered rule adds its own count, capped at 2, which keeps
  // "exactly one" exact while the count stays small.
  uint64_t offered_ = 0;

  std::vector<AtomicResult> atomic_results_;  // by RuleDef::atomic_slot
  absl::flat_hash_map<uint64_t, uint32_t> memo_index_;
  std::vector<Memo> memo_;
  std::vector<Node> memo_nodes_;
  std::vector<Attempt> memo_attempts_;

  size_t depth_ = 0;
  bool aborted_ = false;
  size_t abort_position_ = 0;
};

std::expected<std::vector<Node>, Failure> Grammar::parse(RuleId start, std::string_view text,
                                                         size_t max_depth) const {
  if (start >= rules_.size()) internal_failure("peg: no such start rule");
  return Run(*this, text, max_depth).parse(start);
}

// ---------------------------------------------------------------------------
// Reports.

SourceLocation locate(std::string_view text, size_t position) {
  position = std::min(position, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < position; ++i) {
    const char c = text[i];
    // "\r\n" is one break, counted at its "\n".
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  size_t line_end = line_start;
  while (line_end < text.size() && text[line_end] != '\n' && text[line_end] != '\r') ++line_end;
  size_t column = 1;
  for (size_t i = line_start; i < position; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return SourceLocation{line, column, text.substr(line_start, line_end - line_start)};
}

std::string format_report(const SourceLocation& where, std::string_view message) {
  const std::string number = std::to_string(where.line);
  std::string out = "line " + number + ", column " + std::to_string(where.column) + ": ";
  out += message;
  out += '\n';
  out += number;
  out += " | ";
  out += where.line_text;
  out += '\n';
  out.append(number.size(), ' ');
  out += " | ";
  // Tabs are copied so the marker lines up under a tab-indented column.
  size_t chars = 0;
  for (size_t i = 0; i < where.line_text.size() && chars + 1 < where.column; ++i) {
    const char c = where.line_text[i];
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    out += c == '\t' ? '\t' : ' ';
    ++chars;
  }
  for (; chars + 1 < where.column; ++chars) out += ' ';
  out += '^';
  return out;
}

namespace {

void append_alternatives(std::string& out, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
}

}  // namespace

std::string expectation_message(std::span<const std::string_view> expected,
                                std::span<const std::string_view> excluded) {
  if (expected.empty() && excluded.empty()) return "no rule matches here";
  std::string out;
  if (!excluded.empty()) {
    out += "unexpected ";
    append_alternatives(out, excluded);
  }
  if (!expected.empty()) {
    if (!out.empty()) out += "; ";
    out += "expected ";
    append_alternatives(out, expected);
  }
  return out;
}

}  // namespace veltrane::platform::peg
