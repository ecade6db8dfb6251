// Parse time of typical feature texts, a select query, deeply nested calls
// and nested failures.
//
// Prints, per text, the mean microseconds of one ExprParser::parse (entry rule
// chosen as Expr::from_str chooses it), over enough repetitions to run about
// 0.2 s, after one warm-up parse (which also compiles the grammar).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/parser/expr_parser.h"

namespace {

volatile bool sink = false;  // keeps the parses from being optimised away

using veltrane::parser::expr_parser::choose_entry_rule;
using veltrane::parser::expr_parser::ExprParser;

// `depth` openings, then `inner`, then as many ")".
std::string nested(std::string_view opening, std::string_view inner, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += opening;
  text += inner;
  text.append(static_cast<size_t>(depth), ')');
  return text;
}

// round((...) * 2) nested `levels` deep around "x +", which fails inside.
std::string round_typo(int levels) {
  std::string text = "x +";
  for (int i = 0; i < levels; ++i) text = "round((" + text + ") * 2)";
  return text;
}

// "abs((" `levels` times, then "x": unclosed.
std::string unclosed_abs(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "abs((";
  return text + "x";
}

// "sum(x) over past where " `links` times, then "y": valid.
std::string where_chain(int links) {
  std::string text;
  for (int i = 0; i < links; ++i) text += "sum(x) over past where ";
  return text + "y";
}

double micros_per_parse(const std::string& text, bool expect_failure) {
  const auto rule = choose_entry_rule(text);
  if (ExprParser::parse(rule, text).has_value() == expect_failure) {
    std::printf("  (%s: %s)\n", expect_failure ? "parses" : "does not parse", text.c_str());
  }
  using Clock = std::chrono::steady_clock;
  const auto budget = std::chrono::milliseconds(200);
  size_t runs = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < budget) {
    for (int i = 0; i < 16; ++i) sink = ExprParser::parse(rule, text).has_value();
    runs += 16;
    now = Clock::now();
  }
  return std::chrono::duration<double, std::micro>(now - start).count() / static_cast<double>(runs);
}

}  // namespace

int main() {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"attribute", "amount"},
      {"arithmetic", "price * quantity - discount / 2"},
      {"comparison and logic", "amount > 100 and country = 'DE' or vip"},
      {"call", "coalesce(user.age, 0)"},
      {"in test", "event_type in ('click', 'view', 'purchase')"},
      {"aggregation", "count(*) over past"},
      {"aggregation, clauses",
       "sum(amount) over last 30 days from purchases where amount > 10 group by category having max amount"},
      {"aggregation, between",
       "avg(amount) over between date_add(obs_dt, -7, 'day') to obs_dt where country in ('DE', 'FR')"},
      {"alias", "sum(amount) over last 7 days / count(*) over last 7 days as avg_week"},
      {"variable", "@spend := sum(amount) over past"},
      {"select query",
       "select count(*) over past as n, sum(amount) over last 7 days, @v := max(x) over ytd "
       "for @entities := customer"},
      {"nested call, 40 levels", nested("abs(", "x", 40)},
      {"nested 2-arg call, 40 levels", nested("coalesce(1, ", "amount", 40)},
      // Failures and backtracking nested deep: the rules expected at the
      // furthest failure must not multiply with the levels.
      {"typo in 7 nested rounds", round_typo(7)},
      {"typo in 40 nested rounds", round_typo(40)},
      {"7 unclosed abs((", unclosed_abs(7)},
      {"20 chained where clauses", where_chain(20)},
  };
  std::printf("%-32s %8s %12s\n", "text", "bytes", "us/parse");
  for (const auto& [name, text] : cases) {
    const bool expect_failure = name.starts_with("typo") || name.find("unclosed") != std::string::npos;
    std::printf("%-32s %8zu %12.2f\n", name.c_str(), text.size(), micros_per_parse(text, expect_failure));
  }
  return 0;
}
