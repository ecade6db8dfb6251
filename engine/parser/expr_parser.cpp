/*
 * Turns expression text into an expression tree in two stages. ExprParser::parse runs a PEG
 * grammar, compiled once from embedded text, from the entry rule that choose_entry_rule picks:
 * full_query when the text starts with "select", single_expression otherwise. It then refuses any
 * from clause that holds an aggregation and wraps the flat preorder nodes in a ParseTree.
 * generate_ast then walks the resulting Pairs, resolving infix operators by precedence with two
 * stacks and handing each operand to build_term, which dispatches on its rule and keeps every node
 * within the tree depth bound. Grammar failures come back as a ParseError with a located report;
 * failures while building mostly become ParsingError nodes inside the tree, and some become failed
 * Results.
 */
#include "engine/parser/expr_parser.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <optional>
#include <ranges>
#include <stdlib.h>
#include <utility>

#include "engine/platform/debug.h"
#include "engine/platform/strsim.h"

namespace veltrane::parser::expr_parser {

namespace {

namespace peg = platform::peg;

// The grammar text, in declaration order of the rules.
constexpr std::string_view kGrammarText =
#include "engine/parser/expr_grammar.inc"
    ;

// "and_" -> "and": the C++ spelling of a rule whose name is a keyword there.
constexpr std::string_view grammar_name(std::string_view identifier) {
  // Only one trailing underscore is dropped, so "or_" gives "or" and any name without one is kept
  // as it is.
  if (identifier.ends_with('_')) identifier.remove_suffix(1);
  return identifier;
}

// Indexed by the numeric value of Rule, so the X-macro list must be in the same order as the Rule
// enumerators; the static asserts below check the count and two fixed positions.
constexpr std::array<std::string_view, kRuleCount> kRuleNames = {
#define VELTRANE_EXPR_RULE_NAME(name) grammar_name(#name),
    VELTRANE_EXPR_RULES(VELTRANE_EXPR_RULE_NAME)
#undef VELTRANE_EXPR_RULE_NAME
};
// Any change to the rule list that shifts names against the enum fails to compile here rather than
// mislabelling rules at run time.
static_assert(kRuleNames.size() == 111);
static_assert(kRuleNames[static_cast<size_t>(Rule::and_)] == "and");
static_assert(kRuleNames[static_cast<size_t>(Rule::single_expression)] == "single_expression");

// Compiled on first use; a function-local static, so concurrent first uses
// wait for one compilation and then only read.
const peg::Grammar& grammar() {
  // A grammar text that does not compile ends in internal_failure at the first parse, not in an
  // error returned to the caller.
  static const peg::Grammar compiled = [] {
    Result<peg::Grammar> g = peg::Grammar::compile(kGrammarText, kRuleNames);
    if (!g) internal_failure("expression grammar: " + g.error().to_string());
    return std::move(*g);
  }();
  return compiled;
}

// The cast is valid because the grammar was compiled with kRuleNames in Rule order, so a
// peg::RuleId is the numeric value of the matching Rule.
std::vector<Rule> to_rules(const std::vector<peg::RuleId>& ids) {
  std::vector<Rule> rules;
  rules.reserve(ids.size());
  for (peg::RuleId id : ids) rules.push_back(static_cast<Rule>(id));
  return rules;
}

// Gives the grammar spellings, such as "and" for Rule::and_, which are the names that appear in
// error messages.
std::vector<std::string_view> to_names(const std::vector<Rule>& rules) {
  std::vector<std::string_view> names;
  names.reserve(rules.size());
  for (Rule r : rules) names.push_back(rule_name(r));
  return names;
}

}  // namespace

// The rule must be one of the enumerators, since its value indexes kRuleNames directly.
std::string_view rule_name(Rule rule) { return kRuleNames[static_cast<size_t>(rule)]; }

void debug_append(std::string& out, Rule rule) { out += rule_name(rule); }

// These let Pairs be used with the standard range algorithms and in range-for loops.
static_assert(std::forward_iterator<Pairs::Iterator>);
static_assert(std::ranges::forward_range<Pairs>);

// Counts by walking the range, so each call costs one step per pair.
size_t Pairs::size() const {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

// The tree keeps its own NUL-terminated copy of the text, so it does not depend on the lifetime of
// the caller's buffer; node offsets index into this copy.
ParseTree::ParseTree(std::string_view text, std::vector<platform::peg::Node> nodes)
    : text_(new char[text.size() + 1]), size_(text.size()), nodes_(std::move(nodes)) {
  std::memcpy(text_.get(), text.data(), text.size());
  text_[text.size()] = '\0';
}

// A refusal message takes precedence over the failure kind; without one, the kind chooses the
// wording, and every branch is formatted at the same source location.
std::string ParseError::report() const {
  const peg::SourceLocation where{line, column, source_line};
  if (!refusal.empty()) return peg::format_report(where, refusal);
  switch (kind) {
    case peg::FailureKind::NoMatch: {
      const std::vector<std::string_view> expected_names = to_names(expected);
      const std::vector<std::string_view> excluded_names = to_names(excluded);
      return peg::format_report(where, peg::expectation_message(expected_names, excluded_names));
    }
    // The bound quoted here is kMaxNesting, the same limit that parse passes to the grammar.
    case peg::FailureKind::NestingTooDeep:
      return peg::format_report(where, "nested too deeply (more than " +
                                           std::to_string(ExprParser::kMaxNesting) + " rule levels)");
    case peg::FailureKind::TextTooLong:
      return peg::format_report(where, "text too long to parse");
  }
  // Reached only when kind holds a value outside the three handled enumerators.
  internal_failure("unknown parse failure kind");
}

namespace {

// Compares a grammar node against a Rule through the same numeric identity that to_rules relies
// on.
constexpr bool is_rule(const peg::Node& node, Rule rule) { return node.rule == static_cast<peg::RuleId>(rule); }

// Both aggregation forms count here: aggfunc0 (one argument) and aggfunc1 (the Nth form with two).
constexpr bool is_aggregation(const peg::Node& node) {
  return is_rule(node, Rule::aggfunc0) || is_rule(node, Rule::aggfunc1);
}

// Example: "  a b \n" gives "a b"; an empty or all-blank text gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The first from clause (in text order) that holds an aggregation, refused
// with a rewrite built from the text itself: for "count(*) over past from a /
// count(*) over past from b" it suggests "(count(*) over past from a) / ...".
// One pass over the flat preorder nodes.
std::optional<ParseError> refuse_aggregation_in_from(std::string_view text, const std::vector<peg::Node>& nodes) {
  // Nodes are in preorder, and each node's size counts itself and all its descendants, so node i's
  // subtree spans [i, i + size).
  std::vector<size_t> open;  // the aggregations enclosing node i, innermost last
  for (size_t i = 0; i < nodes.size(); ++i) {
    while (!open.empty() && open.back() + nodes[open.back()].size <= i) open.pop_back();
    if (is_aggregation(nodes[i])) open.push_back(i);
    // Only from clauses are examined, but the stack must still be kept up to date for every node,
    // which is why this test comes after the push.
    if (!is_rule(nodes[i], Rule::from_expr)) continue;
    const size_t end = i + nodes[i].size;
    size_t found = i + 1;
    while (found < end && !is_aggregation(nodes[found])) ++found;
    if (found == end) continue;

    // The clause text is cut from the source by the node's start and end offsets and then trimmed
    // before it is quoted.
    const std::string_view clause = trim_blanks(text.substr(nodes[i].start, nodes[i].end - nodes[i].start));
    std::string message = "the from clause \"" + std::string(clause) +
                          "\" holds an aggregation: a from clause takes all the text to its right as the name "
                          "of an event type. Put the aggregation in parentheses";
    // The suggestion needs the aggregation that owns the clause and an
    // operator before the operand holding the inner aggregation.
    const size_t top = i + 1;
    // A suggestion needs an aggregation that encloses this clause and a clause whose first child
    // is a binary expression; otherwise only the plain message is returned.
    if (!open.empty() && top < end && is_rule(nodes[top], Rule::binary_expr)) {
      const peg::Node* op = nullptr;
      // Steps from sibling to sibling by subtree size. Example: in "count(*) over past from a /
      // count(*) over past from b", the outer clause's children are a, /, and the inner count; op
      // ends as the / node.
      for (size_t child = top + 1; child < top + nodes[top].size; child += nodes[child].size) {
        // found lies in this child's subtree exactly when it comes before the child's end, since
        // it is later than every earlier sibling's subtree.
        if (found < child + nodes[child].size) break;
        op = &nodes[child];
      }
      // The children alternate operand and operator: `op` is the operator
      // before the operand holding the aggregation, if that is not the first.
      if (op != nullptr) {
        // The rewrite runs from the innermost enclosing aggregation's start up to the operator.
        // For the example this gives "(count(*) over past from a) / ...".
        const size_t owner = nodes[open.back()].start;
        message += ": (" + std::string(trim_blanks(text.substr(owner, op->start - owner))) + ") " +
                   std::string(text.substr(op->start, op->end - op->start)) + " ...";
      }
    }
    // The error points at the inner aggregation, not at the clause, and only the location fields
    // and the refusal are set; kind keeps its default value.
    ParseError error;
    error.position = nodes[found].start;
    const peg::SourceLocation where = peg::locate(text, error.position);
    error.line = where.line;
    error.column = where.column;
    error.source_line = std::string(where.line_text);
    error.refusal = std::move(message);
    return error;
  }
  return std::nullopt;
}

}  // namespace

// A successful grammar match can still be refused, so a ParseTree is returned only once
// refuse_aggregation_in_from finds nothing.
std::expected<ParseTree, ParseError> ExprParser::parse(Rule rule, std::string_view text) {
  auto nodes = grammar().parse(static_cast<peg::RuleId>(rule), text, kMaxNesting);
  if (nodes) {
    if (std::optional<ParseError> refused = refuse_aggregation_in_from(text, *nodes)) {
      return std::unexpected(std::move(*refused));
    }
    return ParseTree(text, std::move(*nodes));
  }
  const peg::Failure& failure = nodes.error();
  ParseError error;
  error.kind = failure.kind;
  error.position = failure.position;
  // For TextTooLong the position is not located, so line, column and source line keep their
  // defaults.
  if (failure.kind != peg::FailureKind::TextTooLong) {
    const peg::SourceLocation where = peg::locate(text, failure.position);
    error.line = where.line;
    error.column = where.column;
    error.source_line = std::string(where.line_text);
  }
  // The expected and excluded sets are kept as Rules, and report later turns them into names.
  error.expected = to_rules(failure.expected);
  error.excluded = to_rules(failure.excluded);
  return std::unexpected(std::move(error));
}

// Lower-casing then trimming the whole text, as the rule is stated, decides
// the same as this: no character lower-cases to white space or from it, and
// every character lower-cases to at least one byte, so the first six bytes of
// the lowered, trimmed text come from the first six characters after the
// leading white space. Only those are converted, whatever the text's length.
Rule choose_entry_rule(std::string_view text) {
  // The bytes are read as unsigned so that UTF-8 decoding sees values 0x80 and above as they are.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  icu::UnicodeString head;
  // Collects at most six code points after the leading white space, and stops early when the text
  // runs out.
  while (i < length && head.countChar32() < 6) {
    UChar32 c = 0;
    int32_t step = 0;
    // U8_NEXT on a window of at most four bytes: the text may exceed int32.
    const auto window = static_cast<int32_t>(std::min<int64_t>(4, length - i));
    U8_NEXT(bytes + i, step, window, c);
    i += step;
    // A malformed sequence gives a negative code point. U8_NEXT still advances past at least one
    // byte, and U+FFFD replaces the bad character, so it can never lower-case into a letter of
    // "select".
    if (c < 0) c = 0xFFFD;
    // Leading white space is skipped only while nothing has been kept yet; white space after the
    // first kept character counts toward the six.
    if (head.isEmpty() && u_isUWhiteSpace(c)) continue;
    head.append(c);
  }
  // The root locale lower-cases without any language-specific tailoring, so the result does not
  // depend on the process locale.
  head.toLower(icu::Locale::getRoot());
  std::string lowered;
  head.toUTF8String(lowered);
  // Example: "  SELECT a" keeps "SELECT", lowers it to "select" and picks full_query, while
  // "selec" picks single_expression. This is a prefix test, so any text whose first six characters
  // lower to "select" picks full_query.
  return lowered.starts_with("select") ? Rule::full_query : Rule::single_expression;
}

// --- tree building ------------------------------------------------------------

using ast::core::AggregateFunction;
using ast::core::AggrExpr;
using ast::core::ExprFunc;
using ast::core::ExprFuncDiscriminants;
using ast::core::ExprPtr;
using ast::core::HavingExpr;
using ast::core::HavingExprType;
using ast::core::OrderedFloat;
using ast::core::SelectExpr;
using Kind = Expr::Kind;

namespace {

// --- small helpers --------------------------------------------------------------

std::string ascii_lower(std::string_view text) {
  // Only A to Z change; every byte of 0x80 and above is copied unchanged, so multi-byte UTF-8 is
  // left intact.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// All-ASCII text takes the byte path, and only other text goes through ICU's root-locale lowering.
std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && (static_cast<unsigned char>(c) < 0x80);
  if (ascii) return ascii_lower(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Wraps a built node as an owned child for the tree types that hold ExprPtr.
ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// Recognises the depth marker by its kind together with its exact message, so any ParsingError
// carrying kTreeTooDeepMessage is treated the same way.
bool too_deep(const Expr& e) { return e.kind() == Expr::Kind::ParsingError && e.text() == kTreeTooDeepMessage; }

// Keeps the depth bound of built trees: a node deeper than the bound is
// replaced by an error node (it is at most one level too deep, so dropping
// it recurses no further than the bound allows). So is every node built over
// such an error: the tree around it would only bury the cause under a
// failure of its own ("Cannot apply function" of an operator, say) and a
// message that quotes the whole tree.
Expr bounded(Expr e) {
  // Only direct children need checking: each child was itself bounded when it was built, so a
  // marker climbs one level per node, up to the root.
  bool over = e.depth() > ast::core::kMaxTreeDepth;
  if (!over && e.depth() > 1) e.for_each_child([&](const Expr& c) { over = over || too_deep(c); });
  if (over) return Expr::make_parsing_error(std::string(kTreeTooDeepMessage));
  return e;
}

// A signed 32-bit integer: an optional "+" or "-", then decimal digits.
Result<int32_t> read_i32(std::string_view text) {
  // Examples: "+12" gives 12, "-2147483648" gives the minimum, "2147483648" fails as too large,
  // and "12a" fails as an invalid digit.
  if (text.empty()) return fail("cannot read an integer from an empty text");
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+') digits.remove_prefix(1);
  // A lone "+" or "-" leaves no digits, so it is refused here with the same message that a bad
  // digit gets.
  if (digits.empty() || digits == "-") return fail("invalid digit found in the text");
  int32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return fail(negative ? "number too small for a 32-bit integer" : "number too large for a 32-bit integer");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid digit found in the text");
  return n;
}

// A 32-bit float with the usual rounding; beyond the float range it reads as
// an infinity, below it as zero (or a subnormal), never as an error.
Result<float> read_f32(std::string_view text) {
  if (text.empty()) return fail("cannot read a number from an empty text");
  // The decimal point must not follow the process's locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  // strtof_l reads up to a NUL, and a string_view need not end in one, so the text is copied
  // first.
  const std::string copy(text);
  char* end = nullptr;
  const float x = strtof_l(copy.c_str(), &end, c_locale);
  // Only a remainder left after the number makes the read fail. By the C library rules, strtof_l
  // also accepts leading white space and the inf, nan and hexadecimal forms.
  if (end != copy.c_str() + copy.size()) return fail("invalid number literal");
  return x;
}

// from_chars accepts no sign, so "-1" and "+1" both fail as an invalid count;
// "18446744073709551616" fails as too large.
Result<uint64_t> read_u64(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return fail("number too large for a 64-bit count");
  // The empty test comes after the range check, but an empty text still fails here as an invalid
  // count.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fail("invalid count");
  return n;
}

// Unlike trim_blanks, this also strips form feed and vertical tab.
std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Every leading '@' is removed, so "@@x" gives "x"; a text made only of '@' gives an empty view.
std::string_view strip_at_signs(std::string_view text) {
  while (!text.empty() && text.front() == '@') text.remove_prefix(1);
  return text;
}

// The message appends the pair's full debug dump, including all its inner pairs.
Error interval_error(Pair pair) {
  std::string message = "Cannot parse interval ";
  debug_append(message, pair);
  return Error(std::move(message));
}

// The parts both aggregation builders share, from the window on (steps 3
// to 7): the window, the from text, the where and group-by trees and the
// having clause.
struct AggregationClauses {
  // The window is required; the other members stay empty (nullopt or null) when their clause is
  // absent.
  interval::NewInterval when;
  // The raw text of the from clause, not a built tree.
  std::optional<std::string> from;
  ExprPtr cond;
  ExprPtr groupby;
  std::optional<HavingExpr> having;
};

// Each clause is looked up as the first child with its rule, so the order of the clauses among the
// children does not matter here.
Result<AggregationClauses> build_clauses(Pairs children) {
  const std::optional<Pair> interval_pair = extract_rule(children, Rule::interval);
  if (!interval_pair) return fail("Missing interval");
  const Pairs window = interval_pair->inner();
  // An interval pair with no inner pair has no window kind to read.
  if (window.empty()) return fail("Cannot parse interval");
  interval::NewInterval when = VT_TRY(parse_interval(window.front()));

  AggregationClauses out{std::move(when), std::nullopt, nullptr, nullptr, std::nullopt};
  if (const std::optional<Pair> from = extract_rule(children, Rule::from_expr)) {
    // Spans the from clause's inner pairs from the first start to the last end, so any text
    // between those pairs is kept too.
    out.from = std::string(span_text(from->inner()));
  }
  if (const std::optional<Pair> where = extract_rule(children, Rule::where_expr)) {
    // The where and group-by children are operator sequences, so each is built with generate_ast
    // rather than build_term.
    out.cond = boxed(generate_ast(where->inner()));
  }
  if (const std::optional<Pair> groupby = extract_rule(children, Rule::groupby_expr)) {
    out.groupby = boxed(generate_ast(groupby->inner()));
  }
  if (const std::optional<Pair> having = extract_rule(children, Rule::having_expr)) {
    // Goes through build_term so that the having clause is depth-bounded like every other node.
    Expr built = build_term(*having);
    // The clause is always a Having node, unless it was too deep to build.
    if (built.kind() == Kind::ParsingError) return fail(built.text());
    out.having = Expr::take_having(std::move(built));
  }
  return out;
}

// Arguments are built one per remaining child, in order; a bad name or a wrong count becomes a
// ParsingError node rather than a failed Result.
Expr build_function_call(Pair pair) {
  const Pairs children = pair.inner();
  auto it = children.begin();
  if (it == children.end() || (*it).rule() != Rule::funcname) {
    return Expr::make_parsing_error("Missing function name");
  }
  // ASCII-lowered here; parse_function_name lowers again with Unicode rules, which covers any
  // letters outside ASCII.
  const std::string name = ascii_lower((*it).text());
  std::vector<Expr> args;
  for (++it; it != children.end(); ++it) args.push_back(build_term(*it));
  Result<Expr> call = parse_function_name(name, std::move(args));
  if (!call) return Expr::make_parsing_error(call.error().message());
  return std::move(*call);
}

// The first child is the expression and the second holds the alias, whose first inner pair's text
// is used verbatim, with no lower-casing.
Expr build_alias(Pair pair) {
  const Pairs children = pair.inner();
  auto it = children.begin();
  if (it == children.end()) return Expr::make_parsing_error("Cannot parse alias expression");
  const Pair expr_pair = *it;
  ++it;
  if (it == children.end()) return Expr::make_parsing_error("Cannot parse alias expression");
  const Pairs alias_inner = (*it).inner();
  if (alias_inner.empty()) return Expr::make_parsing_error("Cannot parse alias expression");
  return Expr::make_alias(std::string(alias_inner.front().text()), build_term(expr_pair));
}

// Leading at signs are stripped from the name, so "@x" is stored as "x".
Expr build_variable_assignment(Pair pair) {
  const Pairs children = pair.inner();
  auto it = children.begin();
  if (it == children.end()) return Expr::make_parsing_error("Cannot parse variable assignment");
  const std::string name(strip_at_signs((*it).text()));
  ++it;
  if (it == children.end()) return Expr::make_parsing_error("Cannot parse variable assignment");
  return Expr::make_variable_assign(name, build_term(*it));
}

// The keyword is matched without regard to case. Any word other than min or max is an internal
// failure, not a parse error. The children after the keyword form the clause's expression.
Expr build_having(Pair pair) {
  const Pairs children = pair.inner();
  auto it = children.begin();
  if (it == children.end()) internal_failure("a having clause without min or max");
  const std::string word = ascii_lower((*it).text());
  HavingExprType typ;
  if (word == "min") {
    typ = HavingExprType::MIN;
  } else if (word == "max") {
    typ = HavingExprType::MAX;
  } else {
    internal_failure("a having clause with " + word);
  }
  ++it;
  return Expr::make_having(HavingExpr{typ, boxed(generate_ast(it, children.end()))});
}

// A leading '@' makes a context attribute, and all leading at signs are stripped before the key is
// read; otherwise the whole text becomes an untyped attribute key.
Expr build_attr(Pair pair) {
  const std::string_view text = pair.text();
  const bool context = !text.empty() && text.front() == '@';
  Result<event::AttributeKey> key = event::AttributeKey::from_str(context ? strip_at_signs(text) : text);
  if (!key) return Expr::make_parsing_error(key.error().message());
  return Expr::make_attr(context ? Kind::ContextAttr : Kind::AttrUntyped, std::move(*key));
}

// Children of any other rule are skipped, and the kept expressions stay in text order.
Expr build_select(Pair pair) {
  SelectExpr select;
  for (const Pair item : pair.inner()) {
    // Commas, the FOR assignment and EOI leave no trace.
    const Rule r = item.rule();
    if (r == Rule::variable_assignment || r == Rule::expr_with_alias || r == Rule::expr_without_alias) {
      select.expressions.push_back(build_term(item));
    }
  }
  return Expr::make_select(std::move(select));
}

// Dispatches on the pair's rule. Failures become ParsingError nodes, so a bad literal spoils only
// its own subtree and the rest of the tree is still built.
Expr build_term_unbounded(Pair pair) {
  const Rule rule = pair.rule();
  if (rule == Rule::lit_int) {
    Result<int32_t> n = read_i32(pair.text());
    if (!n) return Expr::make_parsing_error("Failed to parse integer: " + n.error().message());
    return Expr::make_lit_int(*n);
  }
  if (rule == Rule::lit_float) {
    Result<float> x = read_f32(pair.text());
    if (!x) return Expr::make_parsing_error("Failed to parse float: " + x.error().message());
    return Expr::make_lit_num(*x);
  }
  if (rule == Rule::lit_bool_true) {
    return Expr::make_lit_bool(true);
  }
  if (rule == Rule::lit_bool_false) {
    return Expr::make_lit_bool(false);
  }
  if (rule == Rule::lit_bool) {
    // Only the exact lower-case spellings are accepted; "TRUE" yields a ParsingError.
    if (pair.text() == "true") return Expr::make_lit_bool(true);
    if (pair.text() == "false") return Expr::make_lit_bool(false);
    return Expr::make_parsing_error("Failed to parse boolean: expected true or false");
  }
  if (rule == Rule::lit_string) {
    // The value is the text spanned by the inner pairs, so a string with no inner pair gives an
    // empty value.
    return Expr::make_lit_str(std::string(span_text(pair.inner())));
  }
  if (rule == Rule::lit_null) {
    return Expr::make_leaf(Kind::None);
  }
  if (rule == Rule::wildcard) {
    return Expr::make_leaf(Kind::Wildcard);
  }
  if (rule == Rule::obs_dt) {
    return Expr::make_leaf(Kind::ObservationDate);
  }
  if (rule == Rule::event_type) {
    return Expr::make_leaf(Kind::EventType);
  }
  if (rule == Rule::event_time) {
    return Expr::make_leaf(Kind::EventTime);
  }
  if (rule == Rule::event_id) {
    return Expr::make_leaf(Kind::EventId);
  }
  if (rule == Rule::attr || rule == Rule::symbol_untyped_attr) {
    return build_attr(pair);
  }
  // These rules wrap an operand and operator sequence, so their inner pairs are resolved by
  // generate_ast.
  if (rule == Rule::binary_expr || rule == Rule::binary_scalar_expr || rule == Rule::expr || rule == Rule::expr_without_alias || rule == Rule::where_expr || rule == Rule::groupby_expr || rule == Rule::funcarg || rule == Rule::date_from_expr || rule == Rule::date_to_expr) {
    return generate_ast(pair.inner());
  }
  if (rule == Rule::having_expr) {
    return build_having(pair);
  }
  if (rule == Rule::aggfunc0 || rule == Rule::aggfunc1) {
    // An aggfunc0 pair goes to parse_aggfunc0 and an aggfunc1 pair to parse_aggfunc1; a failed
    // Result becomes a ParsingError node here.
    Result<Expr> aggr = rule == Rule::aggfunc0 ? parse_aggfunc0(pair) : parse_aggfunc1(pair);
    if (!aggr) return Expr::make_parsing_error(aggr.error().message());
    return std::move(*aggr);
  }
  if (rule == Rule::in_expr) {
    Result<Expr> test = parse_in_expr(pair.inner());
    if (!test) return Expr::make_parsing_error(test.error().message());
    return std::move(*test);
  }
  if (rule == Rule::func0 || rule == Rule::func1 || rule == Rule::func2 || rule == Rule::func3) {
    return build_function_call(pair);
  }
  if (rule == Rule::expr_with_alias) {
    return build_alias(pair);
  }
  if (rule == Rule::variable_assignment) {
    return build_variable_assignment(pair);
  }
  if (rule == Rule::full_query) {
    return build_select(pair);
  }
  // Any other rule.
  return Expr::make_parsing_error("Unexpected term rule: " + std::string(rule_name(rule)));
}

}  // namespace

// --- generate_ast -------------------------------------------------------------------

Expr generate_ast(Pairs::Iterator begin, Pairs::Iterator end) {
  // Operator precedence without recursion: operands and pending infix
  // operators on two stacks; an operator is applied once one of lower level
  // (or of equal level, for a left-associative one) follows it.
  struct Pending {
    // The operator's pair is kept because build_infix picks the node kind from its rule, while op
    // supplies the level and associativity.
    Pair pair;
    Operator op;
  };
  std::vector<Expr> operands;
  std::vector<Pending> pending;
  // The right operand is on top, so it is popped first; the combined node is bounded before it
  // goes back on the stack.
  auto apply_top = [&] {
    Expr right = std::move(operands.back());
    operands.pop_back();
    Expr left = std::move(operands.back());
    operands.pop_back();
    operands.push_back(bounded(build_infix(std::move(left), pending.back().pair, std::move(right))));
    pending.pop_back();
  };

  // Operands and infix operators must alternate: an operand is wanted at the start and after each
  // infix operator.
  bool want_operand = true;
  for (auto it = begin; it != end; ++it) {
    const Pair pair = *it;
    // The table is indexed by rule value and holds no entry for rules that are not operators,
    // which is how operands and operators are told apart.
    const std::optional<Operator>& op = PARSER[size_t(pair.rule())];
    if (want_operand) {
      // A misplaced operator or operand is an internal failure, not a user error, because a
      // matched tree is expected to alternate.
      if (op) internal_failure("expected an operand, found " + std::string(rule_name(pair.rule())));
      operands.push_back(build_term(pair));
      want_operand = false;
      continue;
    }
    if (!op) internal_failure("expected an operator, found " + std::string(rule_name(pair.rule())));
    switch (op->affix) {
      // want_operand stays false, so another operator may follow directly.
      case Affix::Postfix:
        // EOI, comma and alias leave their operand unchanged; the table has no other postfix.
        break;
      case Affix::Infix:
        // If * ranks above + and -, all left-associative, "1 + 2 * 3 - 4" applies 2*3 when -
        // arrives, then 1+6 at the same level, and 7-4 at the end. A right-associative operator of
        // equal level leaves the pending one waiting.
        while (!pending.empty() &&
               (pending.back().op.level > op->level ||
                (pending.back().op.level == op->level && op->assoc == Assoc::Left))) {
          apply_top();
        }
        pending.push_back(Pending{pair, *op});
        want_operand = true;
        break;
    }
  }
  // An empty sequence also ends here, because an operand is still wanted before anything has been
  // read.
  if (want_operand) internal_failure("an operator sequence without its last operand");
  while (!pending.empty()) apply_top();
  // Once every pending operator has been applied, exactly one operand is left: the whole
  // expression.
  return std::move(operands.back());
}

// Every term passes through bounded, so each leaf and subtree keeps the depth bound.
Expr build_term(Pair pair) { return bounded(build_term_unbounded(pair)); }

// Maps each infix operator rule to a binary node kind; the comma builds a Cons list node.
Expr build_infix(Expr left, Pair op, Expr right) {
  auto binary = [&](Kind kind) { return Expr::make_binary(kind, std::move(left), std::move(right)); };
  if (op.rule() == Rule::add) {
    return binary(Kind::Add);
  }
  if (op.rule() == Rule::sub) {
    return binary(Kind::Sub);
  }
  if (op.rule() == Rule::mul) {
    return binary(Kind::Mul);
  }
  if (op.rule() == Rule::div) {
    return binary(Kind::Div);
  }
  if (op.rule() == Rule::eq) {
    return binary(Kind::Eq);
  }
  if (op.rule() == Rule::neq) {
    return binary(Kind::Neq);
  }
  if (op.rule() == Rule::gte) {
    return binary(Kind::GreaterEq);
  }
  if (op.rule() == Rule::lte) {
    return binary(Kind::LessEq);
  }
  if (op.rule() == Rule::gt) {
    return binary(Kind::Greater);
  }
  if (op.rule() == Rule::lt) {
    return binary(Kind::Less);
  }
  if (op.rule() == Rule::and_) {
    return binary(Kind::And);
  }
  if (op.rule() == Rule::or_) {
    return binary(Kind::Or);
  }
  if (op.rule() == Rule::comma) {
    return binary(Kind::Cons);
  }
  if (op.rule() == Rule::pow) {
    // Power becomes the Powf function call with the left operand first, rather than a binary node.
    std::vector<Expr> args;
    args.reserve(2);
    args.push_back(std::move(left));
    args.push_back(std::move(right));
    return Expr::make_function(ExprFunc{ExprFuncDiscriminants::Powf, std::move(args)});
  }
  // Any other rule.
  return Expr::make_parsing_error("Unexpected rule: " + std::string(rule_name(op.rule())));
}

// --- aggregations ---------------------------------------------------------------------

Result<Expr> parse_aggfunc0(Pair pair) {
  const Pairs children = pair.inner();
  // The name and the first argument are each found as the first child with their rule.
  const std::optional<Pair> funcname = extract_rule(children, Rule::funcname);
  if (!funcname) return fail("Missing function name");
  const std::string name = ascii_lower(funcname->text());
  const std::optional<Pair> arg = extract_rule(children, Rule::funcarg);
  if (!arg) return fail("Missing function argument");
  // The argument is built before the clauses, and a failure in the clauses discards it and returns
  // that failure.
  Expr agg_expr = build_term(*arg);
  AggregationClauses clauses = VT_TRY(build_clauses(children));

  // Every kind but Nth (two arguments) is called by its language name here.
  std::optional<AggregateFunction::Kind> found;
  // Checks every kind; if two kinds shared a name, the later one would win.
  for (size_t i = 0; i < AggregateFunction::kCount; ++i) {
    const auto kind = AggregateFunction::Kind(i);
    if (kind != AggregateFunction::Kind::Nth && ast::core::language_name(kind) == name) found = kind;
  }
  if (!found) return fail("not implemented " + name);
  // The null argument stands for the absence of a second argument, which only Nth takes.
  return Expr::make_aggr(AggrExpr{AggregateFunction{*found, nullptr}, boxed(std::move(agg_expr)),
                                  std::move(clauses.from), std::move(clauses.when), std::move(clauses.groupby),
                                  std::move(clauses.cond), std::move(clauses.having)});
}

Result<Expr> parse_aggfunc1(Pair pair) {
  // Only an aggfunc1 pair is accepted; any other rule is an internal failure.
  if (pair.rule() != Rule::aggfunc1) internal_failure("parse_aggfunc1 given " + std::string(rule_name(pair.rule())));
  const Pairs children = pair.inner();
  const std::optional<Pair> funcname = extract_rule(children, Rule::funcname);
  if (!funcname) return fail("Missing function name");
  const std::string name = ascii_lower(funcname->text());
  const std::vector<Pair> args = extract_rules(children, Rule::funcarg);
  if (args.empty()) return fail("Missing first function argument");
  Expr agg_expr = build_term(args[0]);
  // Both arguments are checked before the name, so a missing argument is reported even for an
  // unknown function name.
  if (args.size() < 2) return fail("Missing second function argument");
  Expr n = build_term(args[1]);
  AggregationClauses clauses = VT_TRY(build_clauses(children));

  // Nth is the only two-argument aggregation, and any other name is refused.
  if (name != ast::core::language_name(AggregateFunction::Kind::Nth)) return fail("not implemented");
  return Expr::make_aggr(AggrExpr{AggregateFunction{AggregateFunction::Kind::Nth, boxed(std::move(n))},
                                  boxed(std::move(agg_expr)), std::move(clauses.from), std::move(clauses.when),
                                  std::move(clauses.groupby), std::move(clauses.cond),
                                  std::move(clauses.having)});
}

// --- windows ------------------------------------------------------------------------------

Result<interval::NewInterval> parse_interval(Pair pair) {
  using interval::NewInterval;
  // Past and future on their own form an open window, matched without regard to case.
  if (pair.rule() == Rule::direction_only) {
    const std::string word = ascii_lower(pair.text());
    if (word == "past") return NewInterval{interval::OpenDirection::Past};
    if (word == "future") return NewInterval{interval::OpenDirection::Future};
    return fail("Matching variant not found");
  }
  if (pair.rule() == Rule::keyword_interval) {
    const interval::KeywordInterval k = VT_TRY(interval::keyword_interval_from_str(ascii_lower(pair.text())));
    return NewInterval{k};
  }
  if (pair.rule() == Rule::fixed_interval) {
    const Pairs children = pair.inner();
    auto it = children.begin();
    // The three lookups share one iterator, so count is searched only after direction and unit
    // only after count; once a lookup fails, the iterator is at the end and the later lookups fail
    // too.
    const std::optional<Pair> direction_pair = extract_rule_from_pairs(it, children.end(), Rule::direction);
    const std::optional<Pair> count_pair = extract_rule_from_pairs(it, children.end(), Rule::integer);
    const std::optional<Pair> unit_pair = extract_rule_from_pairs(it, children.end(), Rule::unit);
    if (!direction_pair || !count_pair || !unit_pair) return fail(interval_error(pair));
    // The direction rule also admits past and future, which make no fixed window.
    const std::string word = ascii_lower(direction_pair->text());
    interval::Direction direction;
    if (word == "next") {
      direction = interval::Direction::Next;
    } else if (word == "last") {
      direction = interval::Direction::Last;
    } else if (word == "previous") {
      direction = interval::Direction::Previous;
    } else {
      return fail(interval_error(pair));
    }
    // A count of zero is accepted, and a signed count fails, since read_u64 takes no sign.
    const Result<uint64_t> count = read_u64(count_pair->text());
    // The unit's text may end in white space skipped before an absent plural "s".
    const std::optional<interval::Unit> unit = interval::unit_from_str(trim_white_space(unit_pair->text()));
    // Both checks share interval_error, so the message shows the whole fixed_interval pair rather
    // than the part that failed.
    if (!count || !unit) return fail(interval_error(pair));
    return NewInterval{interval::FixedInterval{direction, *count, *unit}};
  }
  if (pair.rule() == Rule::between_dates) {
    const Pairs children = pair.inner();
    auto it = children.begin();
    // The from expression must come before the to expression among the children.
    const std::optional<Pair> from = extract_rule_from_pairs(it, children.end(), Rule::date_from_expr);
    const std::optional<Pair> to = extract_rule_from_pairs(it, children.end(), Rule::date_to_expr);
    if (!from || !to) return fail(interval_error(pair));
    // Both bounds are built as expression trees, not read as fixed dates.
    return NewInterval{interval::BetweenDatesExpressions(boxed(build_term(*from)), boxed(build_term(*to)))};
  }
  // The grammar gives a window no other rule.
  internal_failure("a window of rule " + std::string(rule_name(pair.rule())));
}

// --- in / not in -------------------------------------------------------------------------------

Result<Expr> parse_in_expr(Pairs children) {
  // Reads exactly three children in order (value, operator, tuple); any children after the tuple
  // are ignored.
  auto it = children.begin();
  if (it == children.end()) return fail("Missing expression");
  const Pair value_pair = *it++;
  if (it == children.end()) return fail("Missing in/not in");
  const Pair op_pair = *it++;
  if (it == children.end()) return fail("Missing tuple");
  const Pair tuple_pair = *it;

  // The value is built before the tuple, so a failed tuple element discards it.
  Expr value = build_term(value_pair);
  std::optional<Expr> tuple;
  if (tuple_pair.rule() == Rule::lit_tuple_int) {
    std::vector<int32_t> xs;
    for (const Pair e : tuple_pair.inner()) {
      Result<int32_t> n = read_i32(e.text());
      // The read error is wrapped with the element type, so the message names both the failure and
      // INT.
      if (!n) return fail(std::move(n).error().wrap("Cannot parse tuple element as INT"));
      xs.push_back(*n);
    }
    tuple = Expr::make_tuple_int(std::move(xs));
  } else if (tuple_pair.rule() == Rule::lit_tuple_float) {
    std::vector<OrderedFloat> xs;
    for (const Pair e : tuple_pair.inner()) {
      Result<float> x = read_f32(e.text());
      if (!x) return fail(std::move(x).error().wrap("Cannot parse tuple element as FLOAT"));
      // Each element is wrapped in OrderedFloat, which gives the tuple's float elements an
      // ordering.
      xs.push_back(OrderedFloat{*x});
    }
    tuple = Expr::make_tuple_num(std::move(xs));
  } else if (tuple_pair.rule() == Rule::lit_tuple_string) {
    std::vector<std::string> xs;
    for (const Pair e : tuple_pair.inner()) {
      const Pairs content = e.inner();
      if (content.empty()) return fail("Cannot build tuples");
      // Each string element's value is the text of its first inner pair.
      xs.emplace_back(content.front().text());
    }
    tuple = Expr::make_tuple_str(std::move(xs));
  } else if (tuple_pair.rule() == Rule::lit_tuple_bool) {
    std::vector<bool> xs;
    for (const Pair e : tuple_pair.inner()) {
      // Only the exact lower-case spellings are accepted, as with lit_bool.
      if (e.text() == "true") {
        xs.push_back(true);
      } else if (e.text() == "false") {
        xs.push_back(false);
      } else {
        return fail("Cannot parse tuple element as bool");
      }
    }
    tuple = Expr::make_tuple_bool(std::move(xs));
  } else {
    return fail("Not implemented");
  }
  // Anything other than in_op or not_in_op fails.
  if (op_pair.rule() == Rule::in_op) {
    return Expr::make_binary(Kind::In, std::move(value), std::move(*tuple));
  }
  if (op_pair.rule() == Rule::not_in_op) {
    return Expr::make_binary(Kind::NotIn, std::move(value), std::move(*tuple));
  }
  // Any other rule.
  return fail("Not implemented");
}

// --- pair helpers -------------------------------------------------------------------------------

std::optional<Pair> extract_rule(Pairs pairs, Rule rule) {
  // Returns the first match only; later pairs of the same rule are ignored.
  for (const Pair p : pairs) {
    if (p.rule() == rule) return p;
  }
  return std::nullopt;
}

// Advances it past the returned pair, or to end when nothing matches, so the caller can continue
// from there.
std::optional<Pair> extract_rule_from_pairs(Pairs::Iterator& it, Pairs::Iterator end, Rule rule) {
  while (it != end) {
    const Pair p = *it++;
    if (p.rule() == rule) return p;
  }
  return std::nullopt;
}

// Keeps every match, in order.
std::vector<Pair> extract_rules(Pairs pairs, Rule rule) {
  std::vector<Pair> out;
  for (const Pair p : pairs) {
    if (p.rule() == rule) out.push_back(p);
  }
  return out;
}

// Example: pairs "a" at 5..6 and "b" at 7..8 give "a b", the space between them included; no pairs
// give an empty view.
std::string_view span_text(Pairs pairs) {
  if (pairs.empty()) return {};
  size_t end = 0;
  for (const Pair p : pairs) end = p.end();
  const size_t start = pairs.front().start();
  return pairs.front().input().substr(start, end - start);
}

// Recurses through every inner pair, giving nested "Pair { rule: ..., inner: [...] }" text.
void debug_append(std::string& out, Pair pair) {
  out += "Pair { rule: ";
  out += rule_name(pair.rule());
  out += ", text: ";
  platform::debug_append(out, pair.text());
  out += ", start: ";
  platform::debug_append(out, uint64_t(pair.start()));
  out += ", end: ";
  platform::debug_append(out, uint64_t(pair.end()));
  out += ", inner: [";
  bool first = true;
  for (const Pair p : pair.inner()) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, p);
  }
  out += "] }";
}

// --- function names --------------------------------------------------------------------------------

Result<Expr> parse_function_name(std::string_view name, std::vector<Expr> args) {
  // The first kind whose language name matches decides the result; a wrong argument count fails at
  // once rather than going on to other kinds.
  const std::string lowered = unicode_lower(name);
  ast::core::ExprFuncDiscriminantsIter kinds;
  while (const std::optional<ExprFuncDiscriminants> kind = kinds.next()) {
    if (ast::core::language_name(*kind) != lowered) continue;
    if (args.size() != ast::core::arity(*kind)) return fail("Wrong number of arguments for " + lowered);
    return Expr::make_function(ExprFunc{*kind, std::move(args)});
  }
  // Suggestions are joined by commas without spaces, and the message quotes the name as it was
  // given, before lowering.
  std::string suggestions;
  for (const std::string& s : similar_function_names(lowered)) {
    if (!suggestions.empty()) suggestions += ',';
    suggestions += s;
  }
  std::string message = "No function with the ";
  platform::debug_append(message, name);
  message += " name was found. Did you mean one of these: ";
  platform::debug_append(message, std::string_view(suggestions));
  message += '?';
  return fail(std::move(message));
}

// Keeps, in iteration order, every function name that passes the 0.75 similarity test against the
// lowered name; there may be no suggestions at all.
std::vector<std::string> similar_function_names(std::string_view lowered_name) {
  std::vector<std::string> out;
  ast::core::ExprFuncDiscriminantsIter kinds;
  while (const std::optional<ExprFuncDiscriminants> kind = kinds.next()) {
    const std::string_view candidate = ast::core::language_name(*kind);
    if (platform::normalized_damerau_levenshtein_above(candidate, lowered_name, 0.75)) out.emplace_back(candidate);
  }
  return out;
}

// --- typed attributes ------------------------------------------------------------------------------

Expr parse_untyped_attr(event::AttributeKey key, value::ValueType type) {
  using value::ValueType;
  // Map and MapNum both give a numeric-map attribute; None and NotCalculatedYet give a None leaf
  // and drop the key.
  switch (type) {
    case ValueType::Bool:
      return Expr::make_attr(Kind::AttrBool, std::move(key));
    case ValueType::Num:
      return Expr::make_attr(Kind::AttrNum, std::move(key));
    case ValueType::Int:
      return Expr::make_attr(Kind::AttrInt, std::move(key));
    case ValueType::MapNum:
    case ValueType::Map:
      return Expr::make_attr(Kind::AttrMapNum, std::move(key));
    case ValueType::MapStr:
      return Expr::make_attr(Kind::AttrMapStr, std::move(key));
    case ValueType::Str:
      return Expr::make_attr(Kind::AttrStr, std::move(key));
    case ValueType::Date:
      return Expr::make_attr(Kind::AttrDate, std::move(key));
    case ValueType::DateTime:
      return Expr::make_attr(Kind::AttrDateTime, std::move(key));
    case ValueType::VecCat:
      return Expr::make_attr(Kind::AttrVecStr, std::move(key));
    case ValueType::VecNum:
      return Expr::make_attr(Kind::AttrVecNum, std::move(key));
    case ValueType::VecInt:
      return Expr::make_attr(Kind::AttrVecInt, std::move(key));
    case ValueType::VecBool:
      return Expr::make_attr(Kind::AttrVecBool, std::move(key));
    case ValueType::None:
    case ValueType::NotCalculatedYet:
      return Expr::make_leaf(Kind::None);
    case ValueType::Wildcard:
      return Expr::make_leaf(Kind::Wildcard);
  }
  // Reached only when type holds a value outside the listed enumerators.
  internal_failure("unknown value kind");
}

}  // namespace veltrane::parser::expr_parser

namespace veltrane::ast::core {

// A parse failure comes back as its formatted report. A successful parse always yields an Expr,
// whose nodes may still hold ParsingError values.
Result<Expr> Expr::from_str(std::string_view text) {
  using parser::expr_parser::ExprParser;
  auto tree = ExprParser::parse(parser::expr_parser::choose_entry_rule(text), text);
  if (!tree) return fail(tree.error().report());
  return parser::expr_parser::generate_ast(tree->pairs());
}

}  // namespace veltrane::ast::core
