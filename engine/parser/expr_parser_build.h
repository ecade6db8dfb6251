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
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ast/core.h"
#include "engine/event.h"
#include "engine/interval.h"
#include "engine/parser/expr_parser.h"
#include "engine/platform/error.h"
#include "engine/value.h"

namespace veltrane::parser::expr_parser {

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
Expr parse_untyped_attr(value::ValueType type, event::AttributeKey key);

}  // namespace veltrane::parser::expr_parser
