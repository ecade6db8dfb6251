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

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ast/core.h"
#include "engine/event.h"
#include "engine/interval.h"
#include "engine/platform/error.h"
#include "engine/platform/peg.h"
#include "engine/value.h"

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
  // Set when the text matches the grammar in a way the language refuses (an
  // aggregation inside a from clause); the report gives this reason.
  std::string refusal;

  // The report: position, the expected rules, the source line with a marker
  // under the column.
  std::string report() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

class ExprParser {
 public:
  // Rule calls may nest this deep: some 200 nested calls or 500 nested
  // parentheses, in about 500 KB of stack (optimised build). A deeper text
  // fails with FailureKind::NestingTooDeep.
  static constexpr size_t kMaxNesting = 1024;

  // Runs `rule` from the first byte of `text`. The pairs cover the whole text
  // only when the rule ends with EOI. Keeps no state between calls. A match
  // whose from clause holds an aggregation is refused (see ParseError::refusal):
  // the clause runs to the end of the text, so "count(*) over past from a /
  // count(*) over past from b" would name the event type "a / count(*) ...".
  [[nodiscard]] static std::expected<ParseTree, ParseError> parse(Rule rule, std::string_view text);
};

// The entry rule for a feature text or select query: full_query when the text,
// lower-cased (full Unicode case mapping) and trimmed of Unicode white space,
// begins with the six bytes "select" (no word boundary), else
// single_expression.
Rule choose_entry_rule(std::string_view text);

// ---------------------------------------------------------------------------

inline Pairs Pair::inner() const { return Pairs(node_ + 1, node_ + node_->size, input_); }

// --- tree building ------------------------------------------------------------

// Tree building: turns the pairs of a parse (engine/parser/expr_parser.h)
// into an expression tree (engine/ast/core.h), with operator precedence,
// typed literals, function calls checked against the function table,
// aggregations with their windows and clauses, and in / not-in tests.
//
// Building never fails once a text has parsed: a problem found on the way (a
// number out of range, an unknown function or aggregation, a wrong number of
// arguments, an unreadable window) becomes an Expr::ParsingError node standing
// where the sub-expression would have stood; its message is reported when the
// node is evaluated. Builders that return Result report such problems to
// build_term, which makes the node from the error's own message (without its
// causes).
//
// Invariants of a built tree:
//  1. Its depth is at most ast::core::kMaxTreeDepth: a node that would be
//     deeper becomes a ParsingError with kTreeTooDeepMessage. Long operator
//     chains do not nest in the parse, so the parser's nesting bound alone
//     does not bound the tree.
//  2. Recursion while building follows the nesting of the pairs, which the
//     parser bounds (ExprParser::kMaxNesting); operator chains are folded
//     without recursion.
//
// Thread safety: no shared mutable state; the operator table is a constant.


using ast::core::Expr;

inline constexpr std::string_view kTreeTooDeepMessage = "Expression is nested too deeply";

// --- operator table -----------------------------------------------------------

enum class Affix : uint8_t { Infix, Postfix };
enum class Assoc : uint8_t { Left, Right };

struct Operator {
  uint8_t level;  // 1 binds weakest
  Affix affix;
  Assoc assoc;
};

// The operator table, from weakest to strongest: comma; and, or; the six
// comparisons; add, sub; mul, div; pow (right-associative); EOI (postfix);
// alias (postfix). Indexed by rule; none for rules that are no operators.
// A constant: nothing to initialise, safe from any thread.
inline constexpr std::array<std::optional<Operator>, kRuleCount> PARSER = [] {
  std::array<std::optional<Operator>, kRuleCount> t{};
  auto set = [&](Rule r, uint8_t level, Affix affix, Assoc assoc = Assoc::Left) {
    t[size_t(r)] = Operator{level, affix, assoc};
  };
  set(Rule::comma, 1, Affix::Infix);
  for (Rule r : {Rule::and_, Rule::or_}) set(r, 2, Affix::Infix);
  for (Rule r : {Rule::eq, Rule::neq, Rule::lt, Rule::lte, Rule::gt, Rule::gte}) set(r, 3, Affix::Infix);
  for (Rule r : {Rule::add, Rule::sub}) set(r, 4, Affix::Infix);
  for (Rule r : {Rule::mul, Rule::div}) set(r, 5, Affix::Infix);
  set(Rule::pow, 6, Affix::Infix, Assoc::Right);
  set(Rule::EOI, 7, Affix::Postfix);
  set(Rule::alias, 8, Affix::Postfix);
  return t;
}();

// --- building -----------------------------------------------------------------

// Applies the operator table to a sequence that alternates operand and
// operator pairs (postfix operators follow their operand): operands are built
// with build_term, infix operators join their sides with build_infix, and
// EOI / comma / alias as postfix leave their operand unchanged. Chains of one
// level group to the left, pow chains to the right.
// REQUIRES: the sequence is what the grammar produces (it begins with an
// operand); anything else is an internal failure.
Expr generate_ast(Pairs::Iterator begin, Pairs::Iterator end);
inline Expr generate_ast(Pairs pairs) { return generate_ast(pairs.begin(), pairs.end()); }

// Builds one operand pair into a node, descending into sub-expressions.
Expr build_term(Pair pair);

// Joins two trees under an infix operator pair: add -> Add, ..., comma ->
// Cons, pow -> Function(Powf(left, right)); any other rule gives
// ParsingError("Unexpected rule: <rule>").
Expr build_infix(Expr left, Pair op, Expr right);

// An aggfunc0 pair -> Expr::Aggr with a one-argument aggregate kind.
// Errors: "Missing function name", "Missing function argument",
// "Missing interval", "Cannot parse interval", the window's error,
// "not implemented <name>".
Result<Expr> parse_aggfunc0(Pair pair);

// An aggfunc1 pair -> Expr::Aggr with AggregateFunction Nth (agg_expr the
// first argument, n the second). Errors as parse_aggfunc0, with "Missing
// first function argument", "Missing second function argument" and "not
// implemented" (any name but nth).
Result<Expr> parse_aggfunc1(Pair pair);

// The inner pairs of an in_expr pair -> Expr::In or Expr::NotIn. Errors:
// "Missing expression", "Missing in/not in", "Missing tuple", "Cannot parse
// tuple element as INT" / "... as FLOAT" (with the reader's error as cause),
// "Cannot build tuples", "Cannot parse tuple element as bool", "Not
// implemented".
Result<Expr> parse_in_expr(Pairs children);

// The one inner pair of an interval pair (direction_only, fixed_interval,
// keyword_interval or between_dates) -> its window. Errors: "Matching variant
// not found" (direction-only word), the keyword reader's error, and
// "Cannot parse interval <pair>" for a fixed window whose direction is past /
// future, whose count exceeds 64 bits or whose unit is unreadable, and for a
// between window with a bound missing.
Result<interval::NewInterval> parse_interval(Pair pair);

// The first pair of `rule` among `pairs`, or none.
std::optional<Pair> extract_rule(Pairs pairs, Rule rule);
// The same over the rest of a sequence; advances `it` past the match (to
// `end` when there is none).
std::optional<Pair> extract_rule_from_pairs(Pairs::Iterator& it, Pairs::Iterator end, Rule rule);
// Every pair of `rule` among `pairs`, in order.
std::vector<Pair> extract_rules(Pairs pairs, Rule rule);

// The text from the start of the first pair to the end of the last; empty
// when there is none.
std::string_view span_text(Pairs pairs);

// Debug form of a pair as "Cannot parse interval ..." quotes it:
// Pair { rule: unit, text: "days", start: 20, end: 24, inner: [] }
void debug_append(std::string& out, Pair pair);

// --- function names ---------------------------------------------------------

// Resolves a call: the name lower-cased (full Unicode mapping) is compared
// with the language names of the function kinds in table order; the first
// equal one must take exactly args.size() arguments. Takes the arguments
// over (discarded on error). Errors:
//   "Wrong number of arguments for <lowered name>"
//   "No function with the \"<name>\" name was found. Did you mean one of
//    these: \"<suggestions joined by ','>\"?"  (both in the quoted form)
Result<Expr> parse_function_name(std::string_view name, std::vector<Expr> args);

// The language names, in table order, whose normalised Damerau-Levenshtein
// similarity to `lowered_name` is strictly above 0.75.
std::vector<std::string> similar_function_names(std::string_view lowered_name);

// --- typed attributes ---------------------------------------------------------

// The typed attribute node for an attribute whose kind the store knows: Bool
// -> AttrBool, ..., VecCat -> AttrVecStr, Map -> AttrMapNum; None,
// NotCalculatedYet -> Expr::None and Wildcard -> Expr::Wildcard (the key
// dropped).
Expr parse_untyped_attr(event::AttributeKey key, value::ValueType type);

}  // namespace veltrane::parser::expr_parser
