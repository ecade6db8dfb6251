// The grammar of feature expressions and select queries, and its parse entry.
//
// The grammar lives as text in expr_grammar.inc beside this file, in the
// notation of engine/platform/peg.h, and is compiled into a rule table once
// per process, on first use. ExprParser::parse runs any rule of it over a
// text and gives pairs (rule, span, inner pairs) or a ParseError.
//
// Thread safety: parsing keeps all state in the call; any number of threads
// may parse at once. A ParseTree is a plain handle: const methods, and the
// Pair / Pairs views taken from it, may be used concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/error.h"
#include "engine/platform/peg.h"

namespace veltrane::parser::expr_parser {

// The rules of the grammar in declaration order: this order fixes each rule's
// number and the order in which a parse-error report lists expected rules.
// The one list of rules; the enumeration and the name table are made from it.
// `and` and `or` are spelt `and_` and `or_` in C++ (their names in the
// grammar and in reports have no underscore).
#define VELTRANE_EXPR_RULES(X)                                                       \
  /* white space, end of input */                                                    \
  X(EOI) X(WHITESPACE) X(WH)                                                         \
  /* literals */                                                                     \
  X(lit_int) X(lit_float) X(lit_bool_true) X(lit_bool_false) X(lit_bool)             \
  X(single_quote) X(double_quote) X(lit_string_chars_single_quote)                   \
  X(lit_string_chars_double_quote) X(lit_string) X(lit_null) X(lit_tuple_int)        \
  X(lit_tuple_float) X(lit_tuple_string) X(lit_tuple_bool) X(literal) X(lit_tuple)   \
  /* names and event fields */                                                       \
  X(symbol) X(attr_name) X(special_symbol) X(current_attr_name) X(variable_name)     \
  X(funcname) X(integer) X(symbol_untyped_attr) X(alias_symbol) X(any_symbol)        \
  X(obs_dt) X(event_type) X(event_time) X(event_id) X(attr)                          \
  /* operators */                                                                    \
  X(math_op) X(add) X(sub) X(div) X(mul) X(pow) X(comparison_op) X(gte) X(lte)      \
  X(lt) X(gt) X(eq) X(neq) X(logical_op) X(and_) X(or_) X(all_in_op) X(in_op)        \
  X(not_in_op) X(to) X(neg) X(binary_op)                                             \
  /* windows and clauses */                                                          \
  X(direction) X(direction_only) X(unit) X(fixed_interval) X(date_from_expr)         \
  X(date_to_expr) X(keyword_interval) X(between_dates) X(interval) X(aggfunc_name)   \
  X(groupby_expr) X(where_expr) X(from_expr) X(min_or_max) X(having_expr)            \
  X(over_keyword) X(from_keyword) X(where_keyword) X(group_by_keyword)               \
  X(having_keyword) X(select_keyword) X(for_keyword) X(wildcard) X(comma)            \
  /* calls, aggregations, expressions */                                             \
  X(funcarg) X(aggfunc0) X(aggfunc1) X(aggfunc) X(func0) X(func1) X(func2) X(func3)  \
  X(in_expr) X(binary_expr) X(term) X(in_term) X(expr) X(binary_scalar_expr)         \
  X(scalar_term) X(scalar_expr) X(alias) X(expr_without_alias) X(expr_with_alias)    \
  /* definitions and select queries */                                               \
  X(variable_assignment) X(entities_assignment) X(events_assignment)                 \
  X(obs_dates_assignment) X(experiment_id_assignment)                                \
  X(single_expression_in_query_opt_delimiter)                                        \
  X(single_expression_in_query_without_delimiter) X(full_query_single_expression)    \
  X(full_query_many_expressions) X(full_query) X(single_expression)

// One value per grammar rule, named as the rule. Closed: switch without
// `default:`.
enum class Rule : uint8_t {
#define VELTRANE_EXPR_RULE_ENUMERATOR(name) name,
  VELTRANE_EXPR_RULES(VELTRANE_EXPR_RULE_ENUMERATOR)
#undef VELTRANE_EXPR_RULE_ENUMERATOR
};

inline constexpr size_t kRuleCount = 0
#define VELTRANE_EXPR_RULE_COUNT(name) +1
    VELTRANE_EXPR_RULES(VELTRANE_EXPR_RULE_COUNT)
#undef VELTRANE_EXPR_RULE_COUNT
    ;
static_assert(kRuleCount == 111, "the grammar has 111 rules");

// The rule's name as in the grammar and in reports: "lit_int", "and".
std::string_view rule_name(Rule rule);

// Debug form of a rule: its name (see engine/platform/debug.h).
void debug_append(std::string& out, Rule rule);

class Pairs;

// One match of an ordinary, atomic or compound-atomic rule: its rule, its span
// (byte offsets into the parsed text) and the pairs made inside it, in text
// order. Silent rules make no pairs.
//
// A view: 24 bytes, intentionally copyable. REQUIRES: the ParseTree it came
// from outlives it.
class Pair {
 public:
  Rule rule() const { return static_cast<Rule>(node_->rule); }
  size_t start() const { return node_->start; }
  size_t end() const { return node_->end; }

  // The text between start() and end(), a view into the ParseTree's copy of
  // the parsed text.
  std::string_view text() const { return input_.substr(node_->start, node_->end - node_->start); }

  // The whole parsed text, for spans that run over several pairs.
  std::string_view input() const { return input_; }

  // The pairs directly inside this one, in text order.
  Pairs inner() const;

 private:
  friend class Pairs;
  Pair(const platform::peg::Node* node, std::string_view input) : node_(node), input_(input) {}

  const platform::peg::Node* node_;
  std::string_view input_;
};

// A sequence of sibling pairs in text order: the top level of a parse, or the
// inner pairs of one pair. A view, intentionally copyable; iterating yields
// Pair values. REQUIRES: the ParseTree it came from outlives it.
class Pairs {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Pair;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Pair;

    Iterator() = default;
    Pair operator*() const { return Pair(node_, input_); }
    Iterator& operator++() {
      node_ += node_->size;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.node_ == b.node_; }

   private:
    friend class Pairs;
    Iterator(const platform::peg::Node* node, std::string_view input) : node_(node), input_(input) {}
    const platform::peg::Node* node_ = nullptr;
    std::string_view input_;
  };

  Pairs() = default;

  Iterator begin() const { return Iterator(begin_, input_); }
  Iterator end() const { return Iterator(end_, input_); }
  bool empty() const { return begin_ == end_; }
  // Counts the siblings: linear in their number.
  size_t size() const;
  // REQUIRES: !empty().
  Pair front() const { return Pair(begin_, input_); }

 private:
  friend class Pair;
  friend class ParseTree;
  Pairs(const platform::peg::Node* begin, const platform::peg::Node* end, std::string_view input)
      : begin_(begin), end_(end), input_(input) {}

  const platform::peg::Node* begin_ = nullptr;
  const platform::peg::Node* end_ = nullptr;
  std::string_view input_;
};

// The result of a successful parse: owns a copy of the parsed text and all
// pairs, stored flat. A handle: movable (views stay valid across moves), not
// copyable.
class ParseTree {
 public:
  ParseTree(std::string_view text, std::vector<platform::peg::Node> nodes);
  ParseTree(ParseTree&&) = default;
  ParseTree& operator=(ParseTree&&) = default;
  ParseTree(const ParseTree&) = delete;
  ParseTree& operator=(const ParseTree&) = delete;

  // The pairs the start rule made: its own pair, or for a silent start rule
  // the pairs made inside it.
  Pairs pairs() const {
    return Pairs(nodes_.data(), nodes_.data() + nodes_.size(), text());
  }
  std::string_view text() const { return std::string_view(text_.get(), size_); }

 private:
  std::unique_ptr<char[]> text_;  // heap, so views survive moves of the tree
  size_t size_;
  std::vector<platform::peg::Node> nodes_;
};

// Why and where a parse failed. Intentionally copyable.
struct ParseError {
  platform::peg::FailureKind kind = platform::peg::FailureKind::NoMatch;
  size_t position = 0;      // byte offset of the furthest failure
  size_t line = 1;          // 1-based
  size_t column = 1;        // 1-based, in characters
  std::string source_line;  // the line holding `position`, without its break
  std::vector<Rule> expected;  // declaration order, each once
  std::vector<Rule> excluded;  // declaration order, each once

  // The report: position, the expected rules, the source line with a marker
  // under the column.
  std::string report() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

class ExprParser {
 public:
  // Rule calls may nest this deep: some 200 nested calls or 500 nested
  // parentheses, in about 400 KB of stack (optimised build). A deeper text
  // fails with FailureKind::NestingTooDeep.
  static constexpr size_t kMaxNesting = 1024;

  // Runs `rule` from the first byte of `text`. The pairs cover the whole text
  // only when the rule ends with EOI. Keeps no state between calls.
  [[nodiscard]] static std::expected<ParseTree, ParseError> parse(Rule rule, std::string_view text);
};

// The entry rule for a feature text or select query: full_query when the text,
// lower-cased (full Unicode case mapping) and trimmed of Unicode white space,
// begins with the six bytes "select" (no word boundary), else
// single_expression.
Rule choose_entry_rule(std::string_view text);

// ---------------------------------------------------------------------------

inline Pairs Pair::inner() const { return Pairs(node_ + 1, node_ + node_->size, input_); }

}  // namespace veltrane::parser::expr_parser
