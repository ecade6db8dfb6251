#include "engine/parser/expr_parser.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <ranges>

namespace veltrane::parser::expr_parser {

namespace {

namespace peg = platform::peg;

// The grammar text, in declaration order of the rules.
constexpr std::string_view kGrammarText =
#include "engine/parser/expr_grammar.inc"
    ;

// "and_" -> "and": the C++ spelling of a rule whose name is a keyword there.
constexpr std::string_view grammar_name(std::string_view identifier) {
  if (identifier.ends_with('_')) identifier.remove_suffix(1);
  return identifier;
}

constexpr std::array<std::string_view, kRuleCount> kRuleNames = {
#define VELTRANE_EXPR_RULE_NAME(name) grammar_name(#name),
    VELTRANE_EXPR_RULES(VELTRANE_EXPR_RULE_NAME)
#undef VELTRANE_EXPR_RULE_NAME
};
static_assert(kRuleNames.size() == 111);
static_assert(kRuleNames[static_cast<size_t>(Rule::and_)] == "and");
static_assert(kRuleNames[static_cast<size_t>(Rule::single_expression)] == "single_expression");

// Compiled on first use; a function-local static, so concurrent first uses
// wait for one compilation and then only read.
const peg::Grammar& grammar() {
  static const peg::Grammar compiled = [] {
    Result<peg::Grammar> g = peg::Grammar::compile(kGrammarText, kRuleNames);
    if (!g) internal_failure("expression grammar: " + g.error().to_string());
    return std::move(*g);
  }();
  return compiled;
}

std::vector<Rule> to_rules(const std::vector<peg::RuleId>& ids) {
  std::vector<Rule> rules;
  rules.reserve(ids.size());
  for (peg::RuleId id : ids) rules.push_back(static_cast<Rule>(id));
  return rules;
}

std::vector<std::string_view> to_names(const std::vector<Rule>& rules) {
  std::vector<std::string_view> names;
  names.reserve(rules.size());
  for (Rule r : rules) names.push_back(rule_name(r));
  return names;
}

}  // namespace

std::string_view rule_name(Rule rule) { return kRuleNames[static_cast<size_t>(rule)]; }

void debug_append(std::string& out, Rule rule) { out += rule_name(rule); }

static_assert(std::forward_iterator<Pairs::Iterator>);
static_assert(std::ranges::forward_range<Pairs>);

size_t Pairs::size() const {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

ParseTree::ParseTree(std::string_view text, std::vector<platform::peg::Node> nodes)
    : text_(new char[text.size() + 1]), size_(text.size()), nodes_(std::move(nodes)) {
  std::memcpy(text_.get(), text.data(), text.size());
  text_[text.size()] = '\0';
}

std::string ParseError::report() const {
  const peg::SourceLocation where{line, column, source_line};
  switch (kind) {
    case peg::FailureKind::NoMatch: {
      const std::vector<std::string_view> expected_names = to_names(expected);
      const std::vector<std::string_view> excluded_names = to_names(excluded);
      return peg::format_report(where, peg::expectation_message(expected_names, excluded_names));
    }
    case peg::FailureKind::NestingTooDeep:
      return peg::format_report(where, "nested too deeply (more than " +
                                           std::to_string(ExprParser::kMaxNesting) + " rule levels)");
    case peg::FailureKind::TextTooLong:
      return peg::format_report(where, "text too long to parse");
  }
  internal_failure("unknown parse failure kind");
}

std::expected<ParseTree, ParseError> ExprParser::parse(Rule rule, std::string_view text) {
  auto nodes = grammar().parse(static_cast<peg::RuleId>(rule), text, kMaxNesting);
  if (nodes) return ParseTree(text, std::move(*nodes));
  const peg::Failure& failure = nodes.error();
  ParseError error;
  error.kind = failure.kind;
  error.position = failure.position;
  if (failure.kind != peg::FailureKind::TextTooLong) {
    const peg::SourceLocation where = peg::locate(text, failure.position);
    error.line = where.line;
    error.column = where.column;
    error.source_line = std::string(where.line_text);
  }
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
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  icu::UnicodeString head;
  while (i < length && head.countChar32() < 6) {
    UChar32 c = 0;
    int32_t step = 0;
    // U8_NEXT on a window of at most four bytes: the text may exceed int32.
    const auto window = static_cast<int32_t>(std::min<int64_t>(4, length - i));
    U8_NEXT(bytes + i, step, window, c);
    i += step;
    if (c < 0) c = 0xFFFD;
    if (head.isEmpty() && u_isUWhiteSpace(c)) continue;
    head.append(c);
  }
  head.toLower(icu::Locale::getRoot());
  std::string lowered;
  head.toUTF8String(lowered);
  return lowered.starts_with("select") ? Rule::full_query : Rule::single_expression;
}

}  // namespace veltrane::parser::expr_parser
