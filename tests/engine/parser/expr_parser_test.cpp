/*
 * Tests the expression grammar, its parse errors and the tree builder that turns parse results
 * into Expr nodes. The first group parses a text from a chosen Rule and compares a compact dump of
 * the resulting pairs (rule name with matched text, or with nested children) to expected strings,
 * using "FAIL" for no match. The feature helper picks the entry rule the way callers do and trims
 * the wrapper pairs. Error tests read the ParseError fields and the rendered report. The second
 * group builds trees through Expr::from_str and compares their debug strings, and also checks
 * function-name resolution, suggestions, typed attribute nodes and the depth bound.
 */
#include "engine/parser/expr_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/platform/debug.h"

namespace veltrane::parser::expr_parser {

namespace {

// Pairs as text: "rule[text]" for a pair without inner pairs, "rule(inner
// pairs)" otherwise, siblings separated by blanks. `attr` pairs show as
// attr[name]: their inner structure is checked once, in AttributeNames.
std::string dump(Pairs pairs, bool full = false) {
  std::string out;
  for (Pair p : pairs) {
    // Siblings are joined by a single blank and nothing comes before the first one, so an empty
    // Pairs range gives an empty string; the WH check in EveryRuleCanStartAParse depends on that.
    if (!out.empty()) out += ' ';
    out += rule_name(p.rule());
    // A pair with no inner pairs shows its matched text, so an empty match prints as EOI[] and a
    // leaf prints as lit_int[12]. Outside full mode an attr pair prints as attr[name] even though
    // it has inner pairs, which keeps most expected strings short.
    if (p.inner().empty() || (!full && p.rule() == Rule::attr)) {
      out += '[';
      out += p.text();
      out += ']';
    } else {
      out += '(';
      // full is passed down, so an attr nested inside a call or an operator expression is
      // collapsed or expanded the same way as one at the top.
      out += dump(p.inner(), full);
      out += ')';
    }
  }
  return out;
}

std::string parse_dump(Rule rule, std::string_view text, bool full = false) {
  auto result = ExprParser::parse(rule, text);
  // A failed parse collapses to the single word FAIL and the ParseError is dropped. The rule
  // tables therefore test only whether and how a text matches; the ExprParseError tests read the
  // error itself.
  return result ? dump(result->pairs(), full) : "FAIL";
}

// A feature text or select query from the entry rule chosen for it. The
// closing "EOI[]" and, for a plain expression, the expr_without_alias
// wrapper are left out.
std::string feature(std::string_view text) {
  std::string out = parse_dump(choose_entry_rule(text), text);
  // " EOI[]" is six characters. A select query keeps its ending, because its EOI sits inside the
  // full_query parentheses and the dump ends in "EOI[])".
  if (out.ends_with(" EOI[]")) out.resize(out.size() - 6);
  // Worked: "expr_without_alias(attr[a]) EOI[]" first becomes "expr_without_alias(attr[a])", which
  // is 27 characters. The prefix is 19 characters and there is one closing parenthesis, so
  // substr(19, 7) leaves "attr[a]".
  if (out.starts_with("expr_without_alias(") && out.ends_with(')')) {
    out = out.substr(19, out.size() - 20);
  }
  return out;
}

// Turns the expected-rule list of a ParseError into names, so a failing comparison with a vector
// of string_views prints readable rule names.
std::vector<std::string_view> names(const std::vector<Rule>& rules) {
  std::vector<std::string_view> out;
  for (Rule r : rules) out.push_back(rule_name(r));
  return out;
}

// One row of a rule table: the rule to start from, the whole input, and the dump that parse_dump
// must produce for it.
struct RuleCase {
  Rule rule;
  std::string_view text;
  std::string_view pairs;  // "FAIL" when the rule does not match
};

// Runs every row and forwards full to dump, so a table can ask for expanded attr pairs. EXPECT
// rather than ASSERT keeps the loop going after a failing row, so one run reports every mismatch.
void check(const std::vector<RuleCase>& cases, bool full = false) {
  for (const RuleCase& c : cases) {
    // The trace names the rule and the text, so a failure inside the loop points to the row that
    // caused it.
    SCOPED_TRACE(std::string(rule_name(c.rule)) + " on \"" + std::string(c.text) + "\"");
    EXPECT_EQ(parse_dump(c.rule, c.text, full), c.pairs);
  }
}

// A row for texts that go through choose_entry_rule, as feature does. The expected string has the
// EOI pair and the plain-expression wrapper already removed.
struct FeatureCase {
  std::string_view text;
  std::string_view pairs;
};

// Chosen over the RuleCase overload by the element type of the vector, which is why every test
// names that vector type explicitly.
void check(const std::vector<FeatureCase>& cases) {
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(feature(c.text), c.pairs);
  }
}

// A sign must touch the digits, and leading zeros stay in the text. A float needs a point with at
// least one digit before it. An exponent is taken only when it is complete with digits, otherwise
// the float ends before the e. The integer rule takes no sign and stops at the point.
TEST(ExprGrammar, Numbers) {
  check(std::vector<RuleCase>{
      {Rule::literal, "12", "lit_int[12]"},
      {Rule::literal, "-12", "lit_int[-12]"},
      {Rule::literal, "+12", "lit_int[+12]"},
      {Rule::literal, "007", "lit_int[007]"},
      {Rule::literal, "- 12", "FAIL"},
      {Rule::literal, "1.5", "lit_float[1.5]"},
      {Rule::literal, "1.", "lit_float[1.]"},
      {Rule::literal, "-0.5", "lit_float[-0.5]"},
      {Rule::literal, "2.5E-3", "lit_float[2.5E-3]"},
      {Rule::literal, "1.e5", "lit_float[1.e5]"},
      {Rule::literal, "1e5", "lit_int[1]"},         // no point: an integer, "e5" left over
      {Rule::literal, "1.5e", "lit_float[1.5]"},    // the exponent only as a whole
      {Rule::literal, "1.5e+", "lit_float[1.5]"},
      {Rule::literal, ".5", "FAIL"},
      {Rule::integer, "007", "integer[007]"},
      {Rule::integer, "-3", "FAIL"},
      {Rule::integer, "3.0", "integer[3]"},
  });
  // Through the entry rule the whole text must be consumed. "1e5" leaves "e5" after the integer
  // and fails, while ".5" reads as an attribute name, since names may start with a point, as ".x"
  // in AttributeNames shows.
  check(std::vector<FeatureCase>{
      {"1e5", "FAIL"},
      {"1.5e3", "lit_float[1.5e3]"},
      {".5", "attr[.5]"},
  });
}

// true and false match only in lower case, and they also match as the prefix of a longer word.
// null matches in any mix of case.
TEST(ExprGrammar, BooleansNullAndKeywordPrefixes) {
  check(std::vector<RuleCase>{
      {Rule::literal, "true", "lit_bool_true[true]"},
      {Rule::literal, "false", "lit_bool_false[false]"},
      {Rule::literal, "True", "FAIL"},
      {Rule::literal, "null", "lit_null[null]"},
      {Rule::literal, "nUlL", "lit_null[nUlL]"},
      {Rule::literal, "trueish", "lit_bool_true[true]"},
  });
  // Through the entry rule a capitalised True or FALSE falls back to an attribute name. NULL stays
  // the null literal, and obs_dt and event_type match in any case. A leading @ makes the whole
  // word a special symbol, so no literal prefix is taken from it.
  check(std::vector<FeatureCase>{
      {"True", "attr[True]"},
      {"FALSE", "attr[FALSE]"},
      {"NULL", "lit_null[NULL]"},
      {"OBS_DT", "obs_dt[OBS_DT]"},
      {"Event_Type", "event_type[Event_Type]"},
      // A keyword or literal at the start of a longer name wins, and the rest
      // of the name cannot follow.
      {"nullable", "FAIL"},
      {"true_flag", "FAIL"},
      {"event_type2", "FAIL"},
      {"obs_dt2", "FAIL"},
      {"@nullable", "attr[@nullable]"},
  });
}

// Either quote kind may hold the other kind unescaped. A backslash and the character after it are
// kept as content, and the quotes are not part of the inner pair's text. A raw line feed inside
// the quotes is accepted.
TEST(ExprGrammar, Strings) {
  check(std::vector<RuleCase>{
      {Rule::literal, "''", "lit_string(lit_string_chars_single_quote[])"},
      {Rule::literal, "\"\"", "lit_string(lit_string_chars_double_quote[])"},
      {Rule::literal, R"('it\'s')", R"(lit_string(lit_string_chars_single_quote[it\'s]))"},
      {Rule::literal, R"("say \"hi\"")", R"(lit_string(lit_string_chars_double_quote[say \"hi\"]))"},
      {Rule::literal, R"('a"b')", R"(lit_string(lit_string_chars_single_quote[a"b]))"},
      {Rule::literal, R"("a'b")", R"(lit_string(lit_string_chars_double_quote[a'b]))"},
      {Rule::literal, "'a \\n\nb '", "lit_string(lit_string_chars_single_quote[a \\n\nb ])"},
      // A backslash before the closing quote makes both content: no end.
      {Rule::literal, R"('abc\')", "FAIL"},
      {Rule::literal, R"('abc\\')", "FAIL"},
      {Rule::literal, "'abc", "FAIL"},
  });
}

// A tuple needs one or more elements of a single literal kind, separated by commas with optional
// blanks, and the chosen inner rule names that kind. Mixed kinds, differing case of booleans, an
// empty tuple, a trailing comma, a missing comma and null elements are refused.
TEST(ExprGrammar, Tuples) {
  check(std::vector<RuleCase>{
      {Rule::lit_tuple, "(1, 2, 3)", "lit_tuple_int(lit_int[1] lit_int[2] lit_int[3])"},
      {Rule::lit_tuple, "( 1 ,2 )", "lit_tuple_int(lit_int[1] lit_int[2])"},
      {Rule::lit_tuple, "(5)", "lit_tuple_int(lit_int[5])"},
      {Rule::lit_tuple, "(1.5, -2.)", "lit_tuple_float(lit_float[1.5] lit_float[-2.])"},
      {Rule::lit_tuple, R"(('a', "b"))",
       "lit_tuple_string(lit_string(lit_string_chars_single_quote[a]) "
       "lit_string(lit_string_chars_double_quote[b]))"},
      {Rule::lit_tuple, "(true,false)", "lit_tuple_bool(lit_bool_true[true] lit_bool_false[false])"},
      {Rule::lit_tuple, "()", "FAIL"},
      {Rule::lit_tuple, "(1,)", "FAIL"},
      {Rule::lit_tuple, "(1 2)", "FAIL"},
      {Rule::lit_tuple, "(1, 2.5)", "FAIL"},
      {Rule::lit_tuple, "(1.5, 2)", "FAIL"},
      {Rule::lit_tuple, "(true, FALSE)", "FAIL"},
      {Rule::lit_tuple, "(null)", "FAIL"},
  });
  // The tuple pair spans from the opening to the closing parenthesis and keeps the blanks inside,
  // so element values have to be read from the inner pairs.
  auto tuple = ExprParser::parse(Rule::lit_tuple, "( 1 ,2 )");
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(tuple->pairs().front().text(), "( 1 ,2 )");
}

TEST(ExprGrammar, AttributeNames) {
  // full mode shows the inner structure of attr: a plain name is an attr_name, and an @ name goes
  // through current_attr_name to special_symbol. A name stops at the first character it cannot
  // take, so "a-b" yields a and "user. age" yields "user.". Runs of points and a trailing point
  // are accepted, and a variable name needs one @ directly followed by the name.
  check(
      std::vector<RuleCase>{
          {Rule::attr, "user.address.city", "attr(symbol_untyped_attr(attr_name[user.address.city]))"},
          {Rule::attr, "@user.age", "attr(symbol_untyped_attr(current_attr_name(special_symbol[@user.age])))"},
          {Rule::attr, "x..y", "attr(symbol_untyped_attr(attr_name[x..y]))"},
          {Rule::attr, "_x", "attr(symbol_untyped_attr(attr_name[_x]))"},
          {Rule::attr, "a-b", "attr(symbol_untyped_attr(attr_name[a]))"},
          {Rule::attr, "user. age", "attr(symbol_untyped_attr(attr_name[user.]))"},
          {Rule::attr, "\xc3\xa9", "FAIL"},
          {Rule::variable_name, "@1", "variable_name(special_symbol[@1])"},
          {Rule::variable_name, "@", "FAIL"},
          {Rule::variable_name, "@@x", "FAIL"},
          {Rule::variable_name, "@ x", "FAIL"},
          {Rule::attr, "x.", "attr(symbol_untyped_attr(attr_name[x.]))"},
          {Rule::alias_symbol, "1st", "alias_symbol(attr_name[1st])"},
          {Rule::alias_symbol, ".x", "alias_symbol(attr_name[.x])"},
          {Rule::funcname, "date_add", "funcname[date_add]"},
      },
      /*full=*/true);
}

// "for" is refused as a name only as a whole word; names that merely begin
// with those letters stay names.
TEST(ExprGrammar, ForIsAKeywordOnlyAsAWord) {
  // Every case of the word for is refused, whether alone or followed by blanks or a point, and so
  // is for as a function name. A letter, digit or underscore after it makes an ordinary name, as
  // does an @ before it.
  check(std::vector<RuleCase>{
      {Rule::attr, "for", "FAIL"},
      {Rule::attr, "FOR", "FAIL"},
      {Rule::attr, "For ", "FAIL"},
      {Rule::attr, "for.x", "FAIL"},
      {Rule::funcname, "for(", "FAIL"},
      {Rule::attr, "format", "attr[format]"},
      {Rule::attr, "Forecast", "attr[Forecast]"},
      {Rule::attr, "for_x", "attr[for_x]"},
      {Rule::attr, "for1", "attr[for1]"},
      {Rule::attr, "fo", "attr[fo]"},
      {Rule::attr, "before", "attr[before]"},
      {Rule::attr, "@for", "attr[@for]"},
      {Rule::attr, "@forecast", "attr[@forecast]"},
      {Rule::funcname, "format_date", "funcname[format_date]"},
  });
  // The same guard holds for the alias after as and for the name after := in a query. Names such
  // as format, forecast and forward still pass as attributes, aliases and function names.
  check(std::vector<FeatureCase>{
      {"format_date(a, b)", "func2(funcname[format_date] funcarg(attr[a]) funcarg(attr[b]))"},
      {"x as forecast", "expr_with_alias(attr[x] alias(alias_symbol(attr_name[forecast])))"},
      {"x as for", "FAIL"},
      {"for", "FAIL"},
      {"forward + 1", "binary_expr(attr[forward] add[+] lit_int[1])"},
      // The entity name after FOR is guarded the same way.
      {"select a for @entities := format",
       "full_query(expr_without_alias(attr[a]) entities_assignment[@entities := format] EOI[])"},
      {"select a for @entities := for", "FAIL"},
  });
}

TEST(ExprGrammar, OperatorSpellings) {
  // Two-character operators must be written with no blank inside them. = and == both give eq, <>
  // and != both give neq, and operator words match in any case. The binary_expr pair lists
  // operands and operators flatly in text order; the tree tests below show the grouping by
  // precedence.
  check(std::vector<FeatureCase>{
      {"a <> b", "binary_expr(attr[a] neq[<>] attr[b])"},
      {"a != b", "binary_expr(attr[a] neq[!=] attr[b])"},
      {"a = b", "binary_expr(attr[a] eq[=] attr[b])"},
      {"a == b", "binary_expr(attr[a] eq[==] attr[b])"},
      {"a>=b<=c<d>e", "binary_expr(attr[a] gte[>=] attr[b] lte[<=] attr[c] lt[<] attr[d] gt[>] attr[e])"},
      {"a+b-c/d*e^f", "binary_expr(attr[a] add[+] attr[b] sub[-] attr[c] div[/] attr[d] mul[*] attr[e] pow[^] attr[f])"},
      {"a AND b Or c", "binary_expr(attr[a] and[AND] attr[b] or[Or] attr[c])"},
      {"a > = b", "FAIL"},
      {"a < > b", "FAIL"},
      {"a = = b", "FAIL"},
      {"a => b", "FAIL"},
      {"a === b", "FAIL"},
      // A sign belongs to a number; there is no prefix operator.
      {"a * -2", "binary_expr(attr[a] mul[*] lit_int[-2])"},
      {"a -2", "binary_expr(attr[a] sub[-] lit_int[2])"},
      {"-a", "FAIL"},
      // A parenthesised operator expression is only an operand.
      {"(a + b)", "FAIL"},
      {"(a + b) as s", "FAIL"},
      {"(a + b) * 2", "binary_expr(binary_expr(attr[a] add[+] attr[b]) mul[*] lit_int[2])"},
      {"abs((a + b))", "FAIL"},
      {"abs((a + b) * 2)",
       "func1(funcname[abs] funcarg(binary_expr(binary_expr(attr[a] add[+] attr[b]) mul[*] lit_int[2])))"},
  });
}

// Keywords need no word boundary: they match their letters alone.
TEST(ExprGrammar, KeywordsWithoutWordBoundary) {
  // Worked: in "a order" the or operator takes the first two letters and der becomes the right
  // operand. In "amount asset" the keyword as takes two letters and leaves set as the alias.
  // order_id alone stays one name, because an operand, not an operator, is expected at the start.
  check(std::vector<FeatureCase>{
      {"a order", "binary_expr(attr[a] or[or] attr[der])"},
      {"x andy", "binary_expr(attr[x] and[and] attr[y])"},
      {"order_id", "attr[order_id]"},
      {"amount asset", "expr_with_alias(attr[amount] alias(alias_symbol(attr_name[set])))"},
      {"count(x) overpast",
       "aggfunc0(funcname[count] funcarg(attr[x]) over_keyword[over] interval(direction_only[past]))"},
      {"count(x) over past having minprice",
       "aggfunc0(funcname[count] funcarg(attr[x]) over_keyword[over] interval(direction_only[past]) "
       "having_keyword[having] having_expr(min_or_max[min] attr[price]))"},
      {"count(x) over between a tob",
       "aggfunc0(funcname[count] funcarg(attr[x]) over_keyword[over] "
       "interval(between_dates(date_from_expr(attr[a]) to[to] date_to_expr(attr[b]))))"},
  });
}

TEST(ExprGrammar, InAndNotIn) {
  // not in needs exactly one space between its words. The in test binds to the single operand just
  // before it, so "a + b in (1, 2)" tests only b. A parenthesised expression or a call cannot
  // stand on its left side, and the tuple must hold a single kind.
  check(std::vector<FeatureCase>{
      {"event_type in ('click', 'view')",
       "in_expr(event_type[event_type] in_op[in] lit_tuple_string(lit_string(lit_string_chars_single_quote[click]) "
       "lit_string(lit_string_chars_single_quote[view])))"},
      {"obs_dt not in (1, 2)", "in_expr(obs_dt[obs_dt] not_in_op[not in] lit_tuple_int(lit_int[1] lit_int[2]))"},
      {"x NOT IN (1)", "in_expr(attr[x] not_in_op[NOT IN] lit_tuple_int(lit_int[1]))"},
      {"user.country In (true)", "in_expr(attr[user.country] in_op[In] lit_tuple_bool(lit_bool_true[true]))"},
      {"x not  in (1)", "FAIL"},
      {"x not\tin (1)", "FAIL"},
      {"x notin (1)", "FAIL"},
      {"a + b in (1, 2)", "binary_expr(attr[a] add[+] in_expr(attr[b] in_op[in] lit_tuple_int(lit_int[1] lit_int[2])))"},
      {"(a + b) in (1, 2)", "FAIL"},
      {"abs(x) in (1, 2)", "FAIL"},
      {"x in (1, 2.5)", "FAIL"},
  });
}

TEST(ExprGrammar, CallsAndArguments) {
  // Calls take at most three arguments, and the pair name, func0 to func3, records how many.
  // Blanks may come between the name and empty parentheses, but not inside them. The wildcard is
  // accepted only as a call argument, never as an operand.
  check(std::vector<FeatureCase>{
      {"now()", "func0(funcname[now])"},
      {"now ()", "func0(funcname[now])"},
      {"now( )", "FAIL"},
      {"abs (x)", "func1(funcname[abs] funcarg(attr[x]))"},
      {"f(1, 'a', g(x, y, z))",
       "func3(funcname[f] funcarg(lit_int[1]) funcarg(lit_string(lit_string_chars_single_quote[a])) "
       "funcarg(func3(funcname[g] funcarg(attr[x]) funcarg(attr[y]) funcarg(attr[z]))))"},
      {"f(a, b, c, d)", "FAIL"},
      // No call without arguments and no in test as an argument, except as
      // operands of an operator expression.
      {"year(now())", "FAIL"},
      {"year(now() + 1)", "func1(funcname[year] funcarg(binary_expr(func0(funcname[now]) add[+] lit_int[1])))"},
      {"if(color in ('a'), 1, 0)", "FAIL"},
      {"if(color in ('a') and flag, 1, 0)",
       "func3(funcname[if] funcarg(binary_expr(in_expr(attr[color] in_op[in] "
       "lit_tuple_string(lit_string(lit_string_chars_single_quote[a]))) and[and] attr[flag])) "
       "funcarg(lit_int[1]) funcarg(lit_int[0]))"},
      {"count(*)", "func1(funcname[count] funcarg(wildcard[*]))"},
      {"*", "FAIL"},
      {"a * *", "FAIL"},
      {"sum(amount, 2)", "func2(funcname[sum] funcarg(attr[amount]) funcarg(lit_int[2]))"},
  });
}

TEST(ExprGrammar, Aggregations) {
  // An aggregation is a call followed by over and a window, then optional from, where, group by
  // and having clauses in that order. having needs min or max before its expression, and group by
  // allows only one blank. Parentheses around a whole aggregation leave no pair, and an
  // aggregation may sit inside another's argument.
  check(std::vector<FeatureCase>{
      {"count(*) over past",
       "aggfunc0(funcname[count] funcarg(wildcard[*]) over_keyword[over] interval(direction_only[past]))"},
      {"(count(*) over past)",
       "aggfunc0(funcname[count] funcarg(wildcard[*]) over_keyword[over] interval(direction_only[past]))"},
      {"(count(*) over past) + 1",
       "binary_expr(aggfunc0(funcname[count] funcarg(wildcard[*]) over_keyword[over] "
       "interval(direction_only[past])) add[+] lit_int[1])"},
      {"nth(amount, 2) over past",
       "aggfunc1(funcname[nth] funcarg(attr[amount]) funcarg(lit_int[2]) over_keyword[over] "
       "interval(direction_only[past]))"},
      {"sum(x) over past from purchases where amount > 1 group by u having max amount",
       "aggfunc0(funcname[sum] funcarg(attr[x]) over_keyword[over] interval(direction_only[past]) "
       "from_keyword[from] from_expr(attr[purchases]) where_keyword[where] "
       "where_expr(binary_expr(attr[amount] gt[>] lit_int[1])) group_by_keyword[group by] groupby_expr(attr[u]) "
       "having_keyword[having] having_expr(min_or_max[max] attr[amount]))"},
      {"sum(x) over past where a = 1 and b from c", "FAIL"},  // clauses out of order
      {"count(*) over past having amount", "FAIL"},
      {"count(*) over past group  by u", "FAIL"},
      {"count(*) over past where", "FAIL"},
      {"sum(f(x) over past) over past",
       "aggfunc0(funcname[sum] funcarg(aggfunc0(funcname[f] funcarg(attr[x]) over_keyword[over] "
       "interval(direction_only[past]))) over_keyword[over] interval(direction_only[past]))"},
  });
}

TEST(ExprGrammar, Windows) {
  // Every row is compared with the full aggregation dump built here, so rows differ only in the
  // interval part.
  const auto window = [](std::string_view interval) {
    return "aggfunc0(funcname[count] funcarg(attr[x]) over_keyword[over] interval(" + std::string(interval) + "))";
  };
  struct Case {
    std::string_view text;
    std::string interval;  // empty: refused
  };
  // A fixed window needs a direction, an unsigned integer and a listed unit, and the blanks
  // between them are optional. Past is accepted as a fixed direction. Calendar keywords match in
  // any case. between takes two expressions joined by to, and the second may be a scalar operator
  // expression; an aggregation is refused as a bound, and "month" is not a unit.
  const Case cases[] = {
      {"count(x) over last 7 days", "fixed_interval(direction[last] integer[7] unit[days])"},
      {"count(x) over LAST 7 DAYS", "fixed_interval(direction[LAST] integer[7] unit[DAYS])"},
      {"count(x) over last7days", "fixed_interval(direction[last] integer[7] unit[days])"},
      {"count(x) over last 7days", "fixed_interval(direction[last] integer[7] unit[days])"},
      {"count(x) over next 2 milliseconds", "fixed_interval(direction[next] integer[2] unit[milliseconds])"},
      {"count(x) over previous 1 week", "fixed_interval(direction[previous] integer[1] unit[week])"},
      {"count(x) over last 1 day", "fixed_interval(direction[last] integer[1] unit[day])"},
      {"count(x) over last 1 day s", "fixed_interval(direction[last] integer[1] unit[day s])"},
      {"count(x) over past 7 days", "fixed_interval(direction[past] integer[7] unit[days])"},
      {"count(x) over past", "direction_only[past]"},
      {"count(x) over Future", "direction_only[Future]"},
      {"count(x) over ytd", "keyword_interval[ytd]"},
      {"count(x) over LastWeek", "keyword_interval[LastWeek]"},
      {"count(x) over lastweek", "keyword_interval[lastweek]"},
      {"count(x) over SAMEDAYLASTYEAR", "keyword_interval[SAMEDAYLASTYEAR]"},
      {"count(x) over NextWorkDay", "keyword_interval[NextWorkDay]"},
      {"count(x) over PreviousWorkDay", "keyword_interval[PreviousWorkDay]"},
      {"count(x) over between '2024-01-01' to '2024-01-31'",
       "between_dates(date_from_expr(lit_string(lit_string_chars_single_quote[2024-01-01])) to[to] "
       "date_to_expr(lit_string(lit_string_chars_single_quote[2024-01-31])))"},
      {"count(x) over Between a TO b", "between_dates(date_from_expr(attr[a]) to[TO] date_to_expr(attr[b]))"},
      {"count(x) over between date_add(obs_dt, -7) to obs_dt - 1",
       "between_dates(date_from_expr(func2(funcname[date_add] funcarg(obs_dt[obs_dt]) funcarg(lit_int[-7]))) "
       "to[to] date_to_expr(binary_scalar_expr(obs_dt[obs_dt] sub[-] lit_int[1])))"},
      {"count(x) over between a and b", ""},
      {"count(x) over between (count(y) over past) to b", ""},
      {"count(x) over last 1 month", ""},
      {"count(x) over last 1.5 days", ""},
      {"count(x) over last -1 days", ""},
      {"count(x) over last week", ""},
      {"count(x) over last days", ""},
      {"count(x) over", ""},
  };
  // An empty interval string stands for a text that must fail; any other value is wrapped by
  // window before comparing.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(feature(c.text), c.interval.empty() ? "FAIL" : window(c.interval));
  }
  // The unit takes the white space after it when a clause follows.
  EXPECT_EQ(feature("count(x) over last 1 day where y"),
            "aggfunc0(funcname[count] funcarg(attr[x]) over_keyword[over] "
            "interval(fixed_interval(direction[last] integer[1] unit[day ])) "
            "where_keyword[where] where_expr(attr[y]))");
}

// An alias follows as in any case. A variable assignment holds an expression without an alias, so
// adding one after it fails. A lone @ name is read as an attribute.
TEST(ExprGrammar, AliasesAndVariables) {
  check(std::vector<FeatureCase>{
      {"amount AS total", "expr_with_alias(attr[amount] alias(alias_symbol(attr_name[total])))"},
      {"a + b as s", "expr_with_alias(binary_expr(attr[a] add[+] attr[b]) alias(alias_symbol(attr_name[s])))"},
      {"@spend := sum(amount) over past",
       "variable_assignment(variable_name(special_symbol[@spend]) expr_without_alias(aggfunc0(funcname[sum] "
       "funcarg(attr[amount]) over_keyword[over] interval(direction_only[past]))))"},
      {"@spend := amount as s", "FAIL"},
      {"@x", "attr[@x]"},
  });
  // The single_expression rule skips blanks at both ends itself and ends with an EOI pair; the
  // feature helper strips that pair.
  auto single = ExprParser::parse(Rule::single_expression, " a ");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(dump(single->pairs()), "expr_without_alias(attr[a]) EOI[]");
}

TEST(ExprGrammar, SelectQueries) {
  // A query is select, one or more items with optional commas between them, for, and exactly one
  // assignment to @entities, @events or @OBS_DATES in any case. The assignment pair's text runs to
  // the end of the input, second words and trailing blanks included. No blank is needed after
  // select or after for, and a second assignment or an @experiment_id target fails.
  check(std::vector<FeatureCase>{
      {"select a, b as x, @v := c for @entities := customer",
       "full_query(expr_without_alias(attr[a]) comma[,] "
       "expr_with_alias(attr[b] alias(alias_symbol(attr_name[x]))) comma[,] "
       "variable_assignment(variable_name(special_symbol[@v]) expr_without_alias(attr[c])) "
       "entities_assignment[@entities := customer] EOI[])"},
      {"select a b for @entities := customer",
       "full_query(expr_without_alias(attr[a]) expr_without_alias(attr[b]) "
       "entities_assignment[@entities := customer] EOI[])"},
      {"select a, for @events := e",
       "full_query(expr_without_alias(attr[a]) comma[,] events_assignment[@events := e] EOI[])"},
      {"SELECT a FOR @OBS_DATES := customer",
       "full_query(expr_without_alias(attr[a]) obs_dates_assignment[@OBS_DATES := customer] EOI[])"},
      {"select a for @entities := customer,",
       "full_query(expr_without_alias(attr[a]) entities_assignment(comma[,]) EOI[])"},
      {"selecta for @entities := user",
       "full_query(expr_without_alias(attr[a]) entities_assignment[@entities := user] EOI[])"},
      {"select a for @entities := user id",
       "full_query(expr_without_alias(attr[a]) entities_assignment[@entities := user id] EOI[])"},
      {"select format_date(d, f) for @entities := u",
       "full_query(expr_without_alias(func2(funcname[format_date] funcarg(attr[d]) funcarg(attr[f]))) "
       "entities_assignment[@entities := u] EOI[])"},
      // Without commas a singular unit takes the "s" of the next item.
      {"select count(x) over last 1 day sum(y) over past for @entities := c",
       "full_query(expr_without_alias(aggfunc0(funcname[count] funcarg(attr[x]) over_keyword[over] "
       "interval(fixed_interval(direction[last] integer[1] unit[day s])))) "
       "expr_without_alias(aggfunc0(funcname[um] funcarg(attr[y]) over_keyword[over] "
       "interval(direction_only[past]))) entities_assignment[@entities := c] EOI[])"},
      {"select a", "FAIL"},
      {"select for @entities := c", "FAIL"},
      {"select a for @experiment_id := e", "FAIL"},
      {"select a for @entities := c @events := d", "FAIL"},
      {"select a for@entities := c",
       "full_query(expr_without_alias(attr[a]) entities_assignment[@entities := c] EOI[])"},
  });
  // experiment_id_assignment can be the entry rule even though a query refuses it. With a trailing
  // comma its pair gets the comma as an inner pair, so the dump shows the comma instead of the
  // text; a trailing comma after @entities behaves the same.
  check(std::vector<RuleCase>{
      {Rule::experiment_id_assignment, "@Experiment_ID := e1,", "experiment_id_assignment(comma[,])"},
  });
}

TEST(ExprGrammar, WhiteSpace) {
  // Only space, tab, carriage return and line feed separate tokens. Form feed, vertical tab and
  // other white space fail, and so does a text that is empty or holds nothing but white space.
  check(std::vector<FeatureCase>{
      {"a\t+\r\nb", "binary_expr(attr[a] add[+] attr[b])"},
      {"a\r+\nb", "binary_expr(attr[a] add[+] attr[b])"},
      {" \r\n a + b \n\t", "binary_expr(attr[a] add[+] attr[b])"},
      {"a\f+ b", "FAIL"},
      {"a\v+ b", "FAIL"},
      {"a\xc2\xa0+ b", "FAIL"},  // no-break space
      {"", "FAIL"},
      {" \n ", "FAIL"},
  });
}

TEST(ExprGrammar, EntryRuleChoice) {
  // After trimming, choose_entry_rule picks full_query whenever the text starts with the six
  // letters of select in any case, even inside a longer word. Anything else goes to
  // single_expression, the empty text included.
  struct Case {
    std::string_view text;
    Rule rule;
  };
  const Case cases[] = {
      {"select a for @entities := c", Rule::full_query},
      {"  SELECT a, b FOR @entities := user  ", Rule::full_query},
      {"selected_items + 1", Rule::full_query},
      {"\t\r\nSeLeCt", Rule::full_query},
      {"\xc2\xa0\xe2\x80\x83select", Rule::full_query},  // Unicode white space is trimmed
      {"selec", Rule::single_expression},
      {"a", Rule::single_expression},
      {"", Rule::single_expression},
      {"\xef\xbd\x93\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x85\xef\xbd\x83\xef\xbd\x94", Rule::single_expression},  // fullwidth
      {"x select", Rule::single_expression},
  };
  // Only the choice of rule is checked here, not whether the chosen rule then matches the text.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(choose_entry_rule(c.text), c.rule);
  }
  // White space before an optional element stays consumed: the assignment
  // ends after the blanks that stood where a comma could have been.
  EXPECT_EQ(feature("  SELECT a, b FOR @entities := user  "),
            "full_query(expr_without_alias(attr[a]) comma[,] expr_without_alias(attr[b]) "
            "entities_assignment[@entities := user  ] EOI[])");
  // selected_items starts with select, so it is sent to full_query, which refuses it, although it
  // would have parsed as an expression.
  EXPECT_EQ(feature("selected_items + 1"), "FAIL");
}

TEST(ExprParseError, ReportForASmallText) {
  auto result = ExprParser::parse(Rule::single_expression, "sum(amount)\n  over last 3 mnths");
  ASSERT_FALSE(result.has_value());
  const ParseError& error = result.error();
  EXPECT_EQ(error.kind, platform::peg::FailureKind::NoMatch);
  EXPECT_EQ(error.position, 26u);
  EXPECT_EQ(error.line, 2u);
  EXPECT_EQ(error.column, 15u);
  EXPECT_EQ(error.source_line, "  over last 3 mnths");
  EXPECT_EQ(names(error.expected), (std::vector<std::string_view>{"unit"}));
  EXPECT_TRUE(error.excluded.empty());
  // The report has three lines: the position with the expected rules, the source line after its
  // number and " | ", and a caret under the column, with the line number replaced by blanks.
  EXPECT_EQ(error.report(),
            "line 2, column 15: expected unit\n"
            "2 |   over last 3 mnths\n"
            "  |               ^");
}

// A from clause runs to the end of the text (or the next clause): a ratio of
// two aggregations written without parentheses would count events of a type
// named "a / count(*) over past from b" and quietly give 0.
TEST(ExprParseError, AggregationInsideAFromClause) {
  // The message shared by every refused case. Where an operand comes before the aggregation, a
  // colon and the suggested parenthesised form follow it; otherwise the report goes straight on to
  // the source line.
  const std::string why =
      "holds an aggregation: a from clause takes all the text to its right as the name of an event type. "
      "Put the aggregation in parentheses";
  struct Case {
    std::string_view text;
    std::string report;  // "" when the text parses
  };
  // Worked column: "count(*) over past from " is 24 characters, so the clause starts at column 25.
  // "purchase / " adds 11 more, so the caret stands at column 36, on the aggregation inside the
  // clause rather than at the clause start.
  const Case cases[] = {
      {"count(*) over past from purchase / count(*) over past from add_to_cart",
       "line 1, column 36: the from clause \"purchase / count(*) over past from add_to_cart\" " + why +
           ": (count(*) over past from purchase) / ...\n"
           "1 | count(*) over past from purchase / count(*) over past from add_to_cart\n"
           "  |                                    ^"},
      {"sum(amount) over past from purchase / count(*) over past from purchase",
       "line 1, column 39: the from clause \"purchase / count(*) over past from purchase\" " + why +
           ": (sum(amount) over past from purchase) / ...\n"
           "1 | sum(amount) over past from purchase / count(*) over past from purchase\n"
           "  |                                       ^"},
      // The operator before the operand that holds the aggregation is kept;
      // the aggregation may sit deeper in it, or take two arguments.
      {"nth(x, 2) over past from a.b - 1 * abs(sum(y) over past)",
       "line 1, column 40: the from clause \"a.b - 1 * abs(sum(y) over past)\" " + why +
           ": (nth(x, 2) over past from a.b - 1) * ...\n"
           "1 | nth(x, 2) over past from a.b - 1 * abs(sum(y) over past)\n"
           "  |                                        ^"},
      {"select x,\n  count(*) over past from p + nth(x, 2) over past\nfor @entities := user",
       "line 2, column 31: the from clause \"p + nth(x, 2) over past\" " + why +
           ": (count(*) over past from p) + ...\n"
           "2 |   count(*) over past from p + nth(x, 2) over past\n"
           "  |                               ^"},
      // In the where clause of another aggregation: the suggestion is built
      // from the aggregation that owns the clause.
      {"sum(x) over past where y > count(*) over past from a / count(*) over past",
       "line 1, column 56: the from clause \"a / count(*) over past\" " + why +
           ": (count(*) over past from a) / ...\n"
           "1 | sum(x) over past where y > count(*) over past from a / count(*) over past\n"
           "  |                                                        ^"},
      // No operand before the aggregation: nothing to rewrite.
      {"count(*) over past from (count(*) over past)",
       "line 1, column 26: the from clause \"(count(*) over past)\" " + why + "\n"
           "1 | count(*) over past from (count(*) over past)\n"
           "  |                          ^"},
      // Names that read as operators, keywords or function names, and
      // quoted texts, stay names.
      {"(count(*) over past from purchase) / count(*) over past from add_to_cart", ""},
      {"count(*) over past from add-to-cart", ""},
      {"count(*) over past from app.open where x > 1", ""},
      {"count(*) over past from count", ""},
      {"count(*) over past from over", ""},
      {"count(*) over past from 'purchase / count(*) over past'", ""},
      {"count(*) over past from purchase / count", ""},
      {"count(*) over past from a / abs(x)", ""},
  };
  // An empty report means the text must parse, and if it does not, the streamed report shows why.
  // Otherwise parsing must fail with exactly the given report, suggestion included.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    auto result = ExprParser::parse(choose_entry_rule(c.text), c.text);
    if (c.report.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().report();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(), c.report);
  }
}

TEST(ExprParseError, ExpectedRulesInDeclarationOrder) {
  // The expected rules come in the order the grammar declares them, not in the order they were
  // tried. "count(x) over" has 13 characters, so column 14 is the end of the text. "a +" fails at
  // column 4, after the operator, and "select a for " is 13 characters, so the assignments are
  // reported at column 14.
  struct Case {
    std::string_view text;
    size_t column;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"count(x) over", 14, {"interval"}},
      {"", 1, {"special_symbol", "expr_without_alias", "expr_with_alias"}},
      {"a +", 4,
       {"lit_int", "lit_float", "lit_bool_true", "lit_bool_false", "lit_string", "lit_null", "funcname",
        "symbol_untyped_attr", "obs_dt", "event_type", "event_time", "event_id", "in_expr"}},
      {"f(x", 4,
       {"add", "sub", "div", "mul", "pow", "gte", "lte", "lt", "gt", "eq", "neq", "and", "or", "in_op",
        "not_in_op"}},
      // Positions are where the failed rules began, not where a text inside
      // them failed.
      {"select a for @entities", 14, {"entities_assignment", "events_assignment", "obs_dates_assignment"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    auto result = ExprParser::parse(choose_entry_rule(c.text), c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().column, c.column);
    EXPECT_EQ(names(result.error().expected), c.expected);
  }
}

TEST(ExprParseError, DeepNestingFailsCleanly) {
  // Each unit is repeated until the text reaches 100000 characters. The parse must fail with the
  // NestingTooDeep kind, and the report must still give a position and say that the text is nested
  // too deeply.
  for (std::string_view unit : {"(", "abs(", "x + (", "sum(x) over past where ("}) {
    std::string text;
    while (text.size() < 100000) text += unit;
    SCOPED_TRACE(unit);
    auto result = ExprParser::parse(choose_entry_rule(text), text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, platform::peg::FailureKind::NestingTooDeep);
    EXPECT_TRUE(result.error().report().starts_with("line 1, column ")) << result.error().report();
    EXPECT_NE(result.error().report().find("nested too deeply"), std::string::npos);
  }
}

TEST(ExprParser, NestedCallsParseInLinearTime) {
  // Every level is read by several alternatives before one takes it: without
  // remembered results this would take longer than the test's timeout.
  for (std::string_view open : {"abs(", "coalesce(1, ", "if(a, b, ", "sum(x) over between f("}) {
    std::string text;
    // Each text is 60 openers, one x and 60 closers. The between opener needs ") to b" to close
    // each level, so the closer is chosen from the opener.
    for (int i = 0; i < 60; ++i) text += open;
    text += "x";
    for (int i = 0; i < 60; ++i) text += open.starts_with("sum") ? ") to b" : ")";
    SCOPED_TRACE(open);
    EXPECT_NE(feature(text), "FAIL");
  }
}

// Texts that nest a failure (or a backtracking valid form) many levels deep:
// the rules expected at the furthest failure are kept once each, so the
// report comes at once. Before, the records multiplied ninefold per level:
// seven levels took seconds and gigabytes, a few more ran out of memory.
TEST(ExprParseError, NestedTyposReportAtOnce) {
  // Wraps inner in levels copies of open and close, with the innermost first. Worked: nest("x",
  // "abs((", "", 2) gives "abs((abs((x".
  auto nest = [](std::string inner, std::string_view open, std::string_view close, int levels) {
    for (int i = 0; i < levels; ++i) inner = std::string(open) + inner + std::string(close);
    return inner;
  };
  // Twenty nested where clauses, each holding the next aggregation and ending with y. The text is
  // valid and must parse.
  const std::string sum_chain = [] {
    std::string t;
    for (int i = 0; i < 20; ++i) t += "sum(x) over past where ";
    return t + "y";
  }();
  // The report's own joining of rule names: commas between them and "or" before the last one.
  const std::string operators = "add, sub, div, mul, pow, gte, lte, lt, gt, eq, neq, and, or, in_op or not_in_op";
  const std::string operands =
      "lit_int, lit_float, lit_bool_true, lit_bool_false, lit_string, lit_null, funcname, "
      "symbol_untyped_attr, obs_dt, event_type, event_time, event_id or in_expr";
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // the report's first line after the position; "" when the text parses
    size_t column = 0;
  };
  // Worked columns: "round((" is 7 characters, so 7 levels put "x +" at columns 50 to 52 and the
  // missing operand at 53, and 40 levels give 280 + 4 = 284. "abs((" is 5 characters, so 7 levels
  // put x at column 36 and an operator is expected at 37; 60 levels give 302.
  const Case cases[] = {
      {"round, 7 levels", nest("x +", "round((", ") * 2)", 7), "expected " + operands, 53},
      {"round, 40 levels", nest("x +", "round((", ") * 2)", 40), "expected " + operands, 284},
      {"abs, 7 levels", nest("x", "abs((", "", 7), "expected " + operators, 37},
      {"abs, 60 levels", nest("x", "abs((", "", 60), "expected " + operators, 302},
      {"where chain, 20 links", sum_chain, "", 0},
      {"where chain, 60 links", [] {
         std::string t;
         for (int i = 0; i < 60; ++i) t += "sum(x) over past where ";
         return t + "y";
       }(), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ExprParser::parse(choose_entry_rule(c.text), c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().report();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, platform::peg::FailureKind::NoMatch);
    // Only the first line is compared, since the source line below it repeats the whole long text.
    const std::string first_line = result.error().report().substr(0, result.error().report().find('\n'));
    EXPECT_EQ(first_line, "line 1, column " + std::to_string(c.column) + ": " + c.message);
  }
}

TEST(ExprParser, PairsViewTheTreesOwnCopyOfTheText) {
  // The caller's text is overwritten after the parse and the tree is then moved. Every pair must
  // still show the original characters, so the pairs' views have to stay valid across both.
  std::string text = "f(a, 12)";
  auto parsed = ExprParser::parse(Rule::func2, text);
  ASSERT_TRUE(parsed.has_value());
  // The new value has the same length as the input, so a view still pointing at the caller's
  // buffer would read x characters instead of the call.
  text.assign("xxxxxxxx");
  ParseTree tree = std::move(*parsed);  // short text: views must survive moves
  ASSERT_EQ(tree.pairs().size(), 1u);
  const Pair call = tree.pairs().front();
  EXPECT_EQ(call.rule(), Rule::func2);
  EXPECT_EQ(call.text(), "f(a, 12)");
  EXPECT_EQ(call.input(), "f(a, 12)");
  std::vector<std::string_view> inner;
  for (Pair p : call.inner()) inner.push_back(p.text());
  EXPECT_EQ(inner, (std::vector<std::string_view>{"f", "a", "12"}));
  EXPECT_EQ(call.inner().size(), 3u);
  // The third inner pair is the funcarg for 12. In "f(a, 12)" the 1 sits at offset 5 and the
  // closing parenthesis at 7, so start is inclusive and end is exclusive. Its inner lit_int is a
  // leaf.
  const Pair second = *std::next(call.inner().begin(), 2);
  EXPECT_EQ(second.start(), 5u);
  EXPECT_EQ(second.end(), 7u);
  EXPECT_EQ(second.inner().front().rule(), Rule::lit_int);
  EXPECT_TRUE(second.inner().front().inner().empty());
}

TEST(ExprParser, EveryRuleCanStartAParse) {
  // Every rule index below kRuleCount is tried as the entry on four texts. A match is not
  // required, but every pair produced must end within the text.
  for (size_t i = 0; i < kRuleCount; ++i) {
    const Rule rule = static_cast<Rule>(i);
    SCOPED_TRACE(rule_name(rule));
    for (std::string_view text : {"", "x", "select a for @entities := b", "(1, 2)"}) {
      auto result = ExprParser::parse(rule, text);
      if (result) {
        for (Pair p : result->pairs()) EXPECT_LE(p.end(), text.size());
      }
    }
  }
  // WH matches the blanks but yields no pair, so the dump is empty.
  EXPECT_EQ(parse_dump(Rule::WH, " \t"), "");
  EXPECT_EQ(parse_dump(Rule::any_symbol, "event_time"), "event_time[event_time]");
  EXPECT_EQ(parse_dump(Rule::aggfunc_name, "sum_x y"), "aggfunc_name[sum_x]");
  EXPECT_EQ(parse_dump(Rule::neg, "-"), "neg[-]");
  EXPECT_EQ(parse_dump(Rule::EOI, ""), "EOI[]");
  // As an entry rule, EOI matches only at the end of the input: no blank is skipped before it.
  EXPECT_EQ(parse_dump(Rule::EOI, " "), "FAIL");
}

TEST(ExprParser, RuleNames) {
  EXPECT_EQ(rule_name(Rule::EOI), "EOI");
  // Rules whose names are C++ keywords carry a trailing underscore in the enum but not in their
  // printed names.
  EXPECT_EQ(rule_name(Rule::and_), "and");
  EXPECT_EQ(rule_name(Rule::or_), "or");
  EXPECT_EQ(rule_name(Rule::experiment_id_assignment), "experiment_id_assignment");
  // Pins the position of single_expression in the enum, so reordering rules fails here.
  EXPECT_EQ(static_cast<size_t>(Rule::single_expression), 110u);
  std::string out = "Unexpected rule: ";
  // debug_append adds the rule's name to the end of an existing string.
  debug_append(out, Rule::neg);
  EXPECT_EQ(out, "Unexpected rule: neg");
}

TEST(ExprParser, ParsesConcurrently) {
  // Eight threads each parse the same text 50 times and each writes only its own slot of results,
  // so the vector needs no lock. All results must be equal and a real parse.
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 50; ++i) results[t] = feature("sum(amount) over last 7 days where x in (1, 2)");
    });
  }
  // Every thread is joined before results is read, so the reads see the finished writes.
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, results.front());
  EXPECT_NE(results.front(), "FAIL");
}

}  // namespace
}  // namespace veltrane::parser::expr_parser

namespace veltrane::parser::expr_parser {
namespace {

using ast::core::ExprFuncDiscriminants;
using K = Expr::Kind;

// The debug form of the tree of `text`, or "parse error" for a text that
// does not parse.
std::string tree(std::string_view text) {
  // from_str fails only when the grammar refuses the text. Problems found while building, such as
  // an unknown function, come back as ParsingError nodes inside a successful tree, and
  // debug_string prints those.
  Result<Expr> e = Expr::from_str(text);
  if (!e) return "parse error";
  return platform::debug_string(*e);
}

// Short forms for expected trees.
std::string a(std::string_view name) { return "AttrUntyped(Single(\"" + std::string(name) + "\"))"; }
// The debug form of a Powf function node over two operands; ^ is built as this call rather than as
// an operator node.
std::string pow(const std::string& l, const std::string& r) { return "Function(Powf(" + l + ", " + r + "))"; }
std::string aggr(std::string_view func, const std::string& arg, std::string_view when,
                 std::string_view rest = "from: None, groupby: None, cond: None, having: None") {
  // `rest` lists from, groupby, cond, having; `when` is inserted after from.
  std::string r(rest);
  // Worked: with the default rest, comma is the index of the first ", ", so the result reads
  // "from: None, when: X, groupby: None, cond: None, having: None". A custom rest has to keep from
  // as its first field.
  const size_t comma = r.find(", ");
  return "Aggr(AggrExpr { agg_func: " + std::string(func) + ", agg_expr: " + arg + ", " + r.substr(0, comma) +
         ", when: " + std::string(when) + r.substr(comma) + " })";
}
// The debug form of a fixed window, given as the direction, count and unit names the builder
// prints.
std::string fixed(std::string_view dir, std::string_view n, std::string_view unit) {
  return "FixedInterval(FixedInterval { direction: " + std::string(dir) + ", int: " + std::string(n) +
         ", unit: " + std::string(unit) + " })";
}

struct TreeCase {
  std::string text;
  std::string want;
};

// Each row is traced by its text, so a failing tree comparison names its input.
void check_trees(const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tree(c.text), c.want);
  }
}

TEST(BuildTree, PrecedenceAndAssociativity) {
  // The builder groups the flat operator list by precedence. ^ binds tightest and groups to the
  // right, then come * and /, then + and -, then the comparisons, then and with or, which share
  // one level. Equal levels group to the left, as "a or b and c" giving And(Or(a, b), c) shows.
  check_trees({
      {"a - b - c", "Sub(Sub(" + a("a") + ", " + a("b") + "), " + a("c") + ")"},
      {"a / b * c", "Mul(Div(" + a("a") + ", " + a("b") + "), " + a("c") + ")"},
      {"a ^ b ^ c", pow(a("a"), pow(a("b"), a("c")))},
      {"a ^ b * c", "Mul(" + pow(a("a"), a("b")) + ", " + a("c") + ")"},
      {"a + b * c", "Add(" + a("a") + ", Mul(" + a("b") + ", " + a("c") + "))"},
      {"a + b * c ^ d ^ e",
       "Add(" + a("a") + ", Mul(" + a("b") + ", " + pow(a("c"), pow(a("d"), a("e"))) + "))"},
      {"a or b and c", "And(Or(" + a("a") + ", " + a("b") + "), " + a("c") + ")"},
      {"a and b or c", "Or(And(" + a("a") + ", " + a("b") + "), " + a("c") + ")"},
      {"x = y + 1", "Eq(" + a("x") + ", Add(" + a("y") + ", LitInt(1)))"},
      {"a < b < c", "Less(Less(" + a("a") + ", " + a("b") + "), " + a("c") + ")"},
      {"a < b = c", "Eq(Less(" + a("a") + ", " + a("b") + "), " + a("c") + ")"},
      {"a >= b <> c", "Neq(GreaterEq(" + a("a") + ", " + a("b") + "), " + a("c") + ")"},
      {"a <= 1 and b != 2 or c > 3",
       "Or(And(LessEq(" + a("a") + ", LitInt(1)), Neq(" + a("b") + ", LitInt(2))), Greater(" + a("c") +
           ", LitInt(3)))"},
      {"(a + b) * 2", "Mul(Add(" + a("a") + ", " + a("b") + "), LitInt(2))"},
      {"2 * (a - (b - c))", "Mul(LitInt(2), Sub(" + a("a") + ", Sub(" + a("b") + ", " + a("c") + ")))"},
      {"a * -2", "Mul(" + a("a") + ", LitInt(-2))"},
      {"a -2", "Sub(" + a("a") + ", LitInt(2))"},
      {"a + b in (1, 2)", "Add(" + a("a") + ", In(" + a("b") + ", TupleLitInt([1, 2])))"},
      {"x == 1", "Eq(" + a("x") + ", LitInt(1))"},
  });
}

TEST(BuildTree, Literals) {
  // Integers must fit 32 signed bits; a sign and leading zeros are allowed, and out-of-range
  // values become ParsingError nodes instead of failing the parse. Floats overflow to infinity and
  // underflow to zero. NULL becomes None, and string escapes are kept as written.
  check_trees({
      {"2147483647", "LitInt(2147483647)"},
      {"-2147483648", "LitInt(-2147483648)"},
      {"+5", "LitInt(5)"},
      {"007", "LitInt(7)"},
      {"2147483648", "ParsingError(\"Failed to parse integer: number too large for a 32-bit integer\")"},
      {"-2147483649", "ParsingError(\"Failed to parse integer: number too small for a 32-bit integer\")"},
      {"2", "LitInt(2)"},
      {"2.5", "LitNum(OrderedFloat(2.5))"},
      {"2.", "LitNum(OrderedFloat(2.0))"},
      {"-0.0", "LitNum(OrderedFloat(-0.0))"},
      {"1.5e3", "LitNum(OrderedFloat(1500.0))"},
      {"0.00001", "LitNum(OrderedFloat(1e-5))"},
      // 32-bit float limits: the largest float, rounding down to it, beyond
      // the range, the smallest subnormal, below it.
      {"3.4028235e38", "LitNum(OrderedFloat(3.4028235e38))"},
      {"3.40282356e38", "LitNum(OrderedFloat(3.4028235e38))"},  // just below the halfway point
      {"3.4028236e38", "LitNum(OrderedFloat(inf))"},            // just above it
      {"1.0e39", "LitNum(OrderedFloat(inf))"},
      {"-1.0E39", "LitNum(OrderedFloat(-inf))"},
      {"1.4e-45", "LitNum(OrderedFloat(1e-45))"},
      {"1.0e-50", "LitNum(OrderedFloat(0.0))"},
      {"1e5", "parse error"},
      {"true", "LitBool(true)"},
      {"false", "LitBool(false)"},
      {"NULL", "None"},
      {"'it\\'s'", "LitStr(\"it\\\\'s\")"},  // the backslash stays
      {"\"say \\\"hi\\\"\"", "LitStr(\"say \\\\\\\"hi\\\\\\\"\")"},
      {"''", "LitStr(\"\")"},
      {"'caf\xc3\xa9'", "LitStr(\"caf\xc3\xa9\")"},
  });
}

TEST(BuildTree, FieldsAttributesVariablesAliases) {
  // A name with points becomes a Nested path split at the points. An @ name becomes a ContextAttr
  // without the @, and the four fields match in any case. A variable name and an alias keep their
  // points inside a single string.
  check_trees({
      {"obs_dt", "ObservationDate"},
      {"EVENT_TYPE", "EventType"},
      {"event_time", "EventTime"},
      {"event_id", "EventId"},
      {"price", a("price")},
      {"user.age", "AttrUntyped(Nested([\"user\", \"age\"]))"},
      {"@cnt", "ContextAttr(Single(\"cnt\"))"},
      {"@entity.user", "ContextAttr(Nested([\"entity\", \"user\"]))"},
      {"@total := a + 1", "VariableAssign(\"total\", Add(" + a("a") + ", LitInt(1)))"},
      {"@s.x := 1", "VariableAssign(\"s.x\", LitInt(1))"},
      {"a + b as s", "Alias(\"s\", Add(" + a("a") + ", " + a("b") + "))"},
      {"amount AS a.b", "Alias(\"a.b\", " + a("amount") + ")"},
      {"amount asset", "Alias(\"set\", " + a("amount") + ")"},
      {"select @x := 1, a as y, b for @entities := user",
       "Select(SelectExpr { expressions: [VariableAssign(\"x\", LitInt(1)), Alias(\"y\", " + a("a") + "), " +
           a("b") + "] })"},
      {"  SELECT a b FOR @ENTITIES := customer  ", "Select(SelectExpr { expressions: [" + a("a") + ", " + a("b") + "] })"},
  });
}

TEST(BuildTree, InAndNotIn) {
  // Tuple elements are converted by kind. An int element outside the 32-bit range turns the whole
  // in test into a ParsingError, while a float element beyond range becomes infinity.
  check_trees({
      {"event_type in ('click', 'view')", "In(EventType, TupleLitStr([\"click\", \"view\"]))"},
      {"obs_dt not in (1, 2)", "NotIn(ObservationDate, TupleLitInt([1, 2]))"},
      {"x in (1, -2, +3)", "In(" + a("x") + ", TupleLitInt([1, -2, 3]))"},
      {"x in (-2147483648)", "In(" + a("x") + ", TupleLitInt([-2147483648]))"},
      {"x in (2147483648)", "ParsingError(\"Cannot parse tuple element as INT\")"},
      {"x NOT IN ('a', 'b\\'c')", "NotIn(" + a("x") + ", TupleLitStr([\"a\", \"b\\\\'c\"]))"},
      {"x in ('')", "In(" + a("x") + ", TupleLitStr([\"\"]))"},
      {"x in (1.5, 2.)", "In(" + a("x") + ", TupleLitNum([OrderedFloat(1.5), OrderedFloat(2.0)]))"},
      {"x in (1.0e39)", "In(" + a("x") + ", TupleLitNum([OrderedFloat(inf)]))"},
      {"x in (true, false)", "In(" + a("x") + ", TupleLitBool([true, false]))"},
      {"user.country in ('DE') and b", "And(In(AttrUntyped(Nested([\"user\", \"country\"])), TupleLitStr([\"DE\"])), " + a("b") + ")"},
  });
}

TEST(BuildTree, Windows) {
  // Window words map to their enum names in any case. Counts accept leading zeros and values up to
  // 18446744073709551615, the largest unsigned 64-bit value, and between bounds are built as full
  // expressions.
  const std::string x = a("x");
  check_trees({
      {"count(x) over past", aggr("Count", x, "DirectionOnly(Past)")},
      {"COUNT(x) OVER PAST", aggr("Count", x, "DirectionOnly(Past)")},
      {"Avg_Time_Between(x) over future", aggr("AvgDaysBetween", x, "DirectionOnly(Future)")},
      {"sum(x) over Last 3 Days", aggr("Sum", x, fixed("Last", "3", "Day"))},
      {"sum(x) over next 007 hours", aggr("Sum", x, fixed("Next", "7", "Hour"))},
      {"sum(x) over previous 1 week", aggr("Sum", x, fixed("Previous", "1", "Week"))},
      {"sum(x) over last 5 MilliSeconds", aggr("Sum", x, fixed("Last", "5", "Millisecond"))},
      {"sum(x) over last 2 minutes", aggr("Sum", x, fixed("Last", "2", "Minute"))},
      {"sum(x) over last 2 second", aggr("Sum", x, fixed("Last", "2", "Second"))},
      {"sum(x) over next 18446744073709551615 days", aggr("Sum", x, fixed("Next", "18446744073709551615", "Day"))},
      // The white space the grammar keeps at the end of the unit is dropped.
      {"sum(x) over next 3 day where y > 1",
       aggr("Sum", x, fixed("Next", "3", "Day"),
            "from: None, groupby: None, cond: Some(Greater(" + a("y") + ", LitInt(1))), having: None")},
      {"sum(x) over ytd", aggr("Sum", x, "KeywordDate(YTD)")},
      {"sum(x) over YTD", aggr("Sum", x, "KeywordDate(YTD)")},
      {"sum(x) over Ytd", aggr("Sum", x, "KeywordDate(YTD)")},
      {"sum(x) over NextWorkDay", aggr("Sum", x, "KeywordDate(NextWorkDay)")},
      {"sum(x) over previousworkday", aggr("Sum", x, "KeywordDate(PreviousWorkDay)")},
      {"sum(x) over sAmEdAyLaStYeAr", aggr("Sum", x, "KeywordDate(SameDayLastYear)")},
      {"sum(x) over between date('2023-01-01') to obs_dt",
       aggr("Sum", x,
            "BetweenDatesExpressions(BetweenDatesExpressions { from_date: Function(Date(LitStr(\"2023-01-01\"))), "
            "to_date: ObservationDate })")},
      {"sum(x) over between obs_dt - 7 to event_time",
       aggr("Sum", x,
            "BetweenDatesExpressions(BetweenDatesExpressions { from_date: Sub(ObservationDate, LitInt(7)), "
            "to_date: EventTime })")},
  });
}

TEST(BuildTree, EveryCalendarKeywordInAnyCase) {
  // Each keyword interval of the table must build the same KeywordDate node both in its own
  // spelling and fully upper-cased.
  for (int i = 0; i < interval::kKeywordIntervalCount; ++i) {
    const std::string_view name = interval::name(interval::KeywordInterval(i));
    std::string upper(name);
    // std::toupper needs a value representable as unsigned char or EOF, hence the cast before the
    // call.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& word : {std::string(name), upper}) {
      SCOPED_TRACE(word);
      EXPECT_EQ(tree("avg(x) over " + word), aggr("Avg", a("x"), "KeywordDate(" + std::string(name) + ")"));
    }
  }
}

TEST(BuildTree, UnreadableFixedWindowsBecomeErrorNodes) {
  // The exact form quotes the window's pair with its span and inner pairs.
  EXPECT_EQ(tree("sum(x) over past 3 days"),
            "ParsingError(\"Cannot parse interval Pair { rule: fixed_interval, text: \\\"past 3 days\\\", start: 12, "
            "end: 23, inner: [Pair { rule: direction, text: \\\"past\\\", start: 12, end: 16, inner: [] }, "
            "Pair { rule: integer, text: \\\"3\\\", start: 17, end: 18, inner: [] }, "
            "Pair { rule: unit, text: \\\"days\\\", start: 19, end: 23, inner: [] }] }\")");
  // Each of these texts fails in the window builder, so only the prefix of the message is checked.
  const char* texts[] = {
      "sum(x) over future 3 days",
      "sum(x) over next 18446744073709551616 days",  // one above the largest count
      "sum(x) over next 3 day s",                     // white space before the plural s
      // A window error ends the builder before the name is looked up.
      "foo(x) over past 3 days",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string t = tree(text);
    EXPECT_EQ(t.rfind("ParsingError(\"Cannot parse interval Pair { rule: fixed_interval, ", 0), 0u) << t;
  }
  // The error stands where the aggregation stood; the rest of the tree is built.
  EXPECT_EQ(tree("1 + sum(x) over past 3 days").rfind("Add(LitInt(1), ParsingError(\"Cannot parse interval ", 0), 0u);
}

TEST(BuildTree, AggregationNamesAndClauses) {
  // Each listed name with one argument and a past window builds the matching kind. The printed
  // kind is not always the spelled name, as avg_time_between giving AvgDaysBetween shows.
  const std::pair<const char*, const char*> names[] = {
      {"count", "Count"},        {"sum", "Sum"},
      {"min", "Min"},            {"max", "Max"},
      {"avg", "Avg"},            {"median", "Median"},
      {"var", "Var"},            {"stdev", "StDev"},
      {"last", "Last"},          {"first", "First"},
      {"time_of_last", "TimeOfLast"}, {"time_of_first", "TimeOfFirst"},
      {"time_of_next", "TimeOfNext"}, {"avg_time_between", "AvgDaysBetween"},
      {"values", "Values"},      {"argmax", "ArgMax"},
      {"argmin", "ArgMin"},      {"mode", "Mode"},
      {"any", "Any"},            {"all", "All"},
      {"max_consecutive_true", "MaxConsecutiveTrue"},
  };
  for (const auto& [name, kind] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tree(std::string(name) + "(x) over past"), aggr(kind, a("x"), "DirectionOnly(Past)"));
  }
  // nth takes its position as a second argument, which may be any expression. Other two-argument
  // forms, unlisted names and nth with one argument become ParsingError nodes. A quoted from name
  // keeps its quotes, and an unknown scalar function inside the argument becomes an error node in
  // place.
  check_trees({
      {"nth(price, 2) over last 3 days", aggr("Nth(LitInt(2))", a("price"), fixed("Last", "3", "Day"))},
      {"NTH(price, 1 + 1) over past", aggr("Nth(Add(LitInt(1), LitInt(1)))", a("price"), "DirectionOnly(Past)")},
      {"sum(price, 2) over last 3 days", "ParsingError(\"not implemented\")"},
      {"avgtimebetween(x) over past", "ParsingError(\"not implemented avgtimebetween\")"},
      {"nth(x) over past", "ParsingError(\"not implemented nth\")"},
      {"count(*) over past", aggr("Count", "Wildcard", "DirectionOnly(Past)")},
      {"sum(amount) over last 7 days from purchase where amount > 1 group by country having max amount",
       "Aggr(AggrExpr { agg_func: Sum, agg_expr: " + a("amount") + ", from: Some(\"purchase\"), when: " +
           fixed("Last", "7", "Day") + ", groupby: Some(" + a("country") + "), cond: Some(Greater(" + a("amount") +
           ", LitInt(1))), having: Some(HavingExpr { typ: MAX, expr: " + a("amount") + " }) })"},
      {"sum(x) over past from 'purchase'", aggr("Sum", a("x"), "DirectionOnly(Past)",
                                                "from: Some(\"'purchase'\"), groupby: None, cond: None, having: None")},
      {"count(*) over past having MIN a - b",
       aggr("Count", "Wildcard", "DirectionOnly(Past)",
            "from: None, groupby: None, cond: None, having: Some(HavingExpr { typ: MIN, expr: Sub(" + a("a") + ", " +
                a("b") + ") })")},
      {"count(*) over past having max floor(y)",
       aggr("Count", "Wildcard", "DirectionOnly(Past)",
            "from: None, groupby: None, cond: None, having: Some(HavingExpr { typ: MAX, expr: Function(Floor(" +
                a("y") + ")) })")},
      {"count(*) over past having min 1",
       aggr("Count", "Wildcard", "DirectionOnly(Past)",
            "from: None, groupby: None, cond: None, having: Some(HavingExpr { typ: MIN, expr: LitInt(1) })")},
      {"(count(*) over past) + 1", "Add(" + aggr("Count", "Wildcard", "DirectionOnly(Past)") + ", LitInt(1))"},
      {"sum(foo(x)) over past",
       aggr("Sum",
            "ParsingError(\"No function with the \\\"foo\\\" name was found. Did you mean one of these: "
            "\\\"\\\"?\")",
            "DirectionOnly(Past)")},
  });
}

TEST(BuildTree, FunctionCalls) {
  // Scalar function names match in any case. An unknown name gives a ParsingError with
  // suggestions, and a wrong argument count gives one that names the function. Both stand in place
  // of the call, so the rest of the tree is still built; count is not among the scalar functions.
  check_trees({
      {"FLOOR(x)", "Function(Floor(" + a("x") + "))"},
      {"now()", "Function(Now)"},
      {"now ()", "Function(Now)"},
      {"if(a > 1, 'x', 'y')", "Function(If(Greater(" + a("a") + ", LitInt(1)), LitStr(\"x\"), LitStr(\"y\")))"},
      {"format_date(event_time, '%Y')", "Function(FormatDate(EventTime, LitStr(\"%Y\")))"},
      {"flor(x)",
       "ParsingError(\"No function with the \\\"flor\\\" name was found. Did you mean one of these: "
       "\\\"floor\\\"?\")"},
      {"a + flor(x)",
       "Add(" + a("a") +
           ", ParsingError(\"No function with the \\\"flor\\\" name was found. Did you mean one of these: "
           "\\\"floor\\\"?\"))"},
      {"now(x)", "ParsingError(\"Wrong number of arguments for now\")"},
      {"floor(a, b)", "ParsingError(\"Wrong number of arguments for floor\")"},
      {"count(*)", "ParsingError(\"No function with the \\\"count\\\" name was found. Did you mean one of these: \\\"\\\"?\")"},
  });
}

TEST(FunctionNames, AllKindsNamesAndArities) {
  // For every kind the iterator yields, a call with exactly arity arguments must resolve to that
  // kind, and one argument more must fail with the arity message.
  struct Row {
    ExprFuncDiscriminants kind;
    const char* name;
    size_t arity;
  };
  using F = ExprFuncDiscriminants;
  const Row rows[] = {
      {F::Floor, "floor", 1},           {F::Ceil, "ceil", 1},
      {F::Round, "round", 1},           {F::Trunc, "trunc", 1},
      {F::Fract, "fract", 1},           {F::Abs, "abs", 1},
      {F::Signum, "signum", 1},         {F::DivEuclid, "div_euclid", 2},
      {F::RemEuclid, "rem_euclid", 2},  {F::Powf, "powf", 2},
      {F::Sqrt, "sqrt", 1},             {F::Exp, "exp", 1},
      {F::Exp2, "exp_2", 1},            {F::Ln, "ln", 1},
      {F::Log, "log", 2},               {F::Log2, "log_2", 1},
      {F::Log10, "log_10", 1},          {F::Sin, "sin", 1},
      {F::Cos, "cos", 1},               {F::Tan, "tan", 1},
      {F::Asin, "asin", 1},             {F::Acos, "acos", 1},
      {F::Atan, "atan", 1},             {F::Expm1, "expm_1", 1},
      {F::Ln1p, "ln_1_p", 1},           {F::Sinh, "sinh", 1},
      {F::Cosh, "cosh", 1},             {F::Asinh, "asinh", 1},
      {F::Acosh, "acosh", 1},           {F::Atanh, "atanh", 1},
      {F::Clamp, "clamp", 3},           {F::Len, "len", 1},
      {F::Substr, "substr", 3},         {F::Concat, "concat", 2},
      {F::Trim, "trim", 1},             {F::Lower, "lower", 1},
      {F::Upper, "upper", 1},           {F::Replace, "replace", 3},
      {F::StartsWith, "starts_with", 2}, {F::EndsWith, "ends_with", 2},
      {F::Contains, "contains", 2},     {F::RegexMatch, "regex_match", 2},
      {F::RegexExtract, "regex_extract", 2}, {F::RegexReplace, "regex_replace", 3},
      {F::RegexSplit, "regex_split", 2}, {F::RegexCount, "regex_count", 2},
      {F::Coalesce, "coalesce", 2},     {F::DateAdd, "date_add", 2},
      {F::DateSub, "date_sub", 2},      {F::Hour, "hour", 1},
      {F::Minute, "minute", 1},         {F::Second, "second", 1},
      {F::Microsecond, "microsecond", 1}, {F::DatePart, "date_part", 2},
      {F::Extract, "extract", 2},       {F::FormatDate, "format_date", 2},
      {F::Now, "now", 0},               {F::CurrentDate, "current_date", 0},
      {F::CurrentTime, "current_time", 0}, {F::Date, "date", 1},
      {F::DateDiff, "date_diff", 2},    {F::Year, "year", 1},
      {F::Month, "month", 1},           {F::Day, "day", 1},
      {F::Week, "week", 1},             {F::Weekday, "weekday", 1},
      {F::DayOfYear, "day_of_year", 1}, {F::Quarter, "quarter", 1},
      {F::IsStartOfMonth, "is_start_of_month", 1}, {F::IsEndOfMonth, "is_end_of_month", 1},
      {F::IsWeekend, "is_weekend", 1},  {F::If, "if", 3},
  };
  // The rows pin the names and arities of these kinds; every kind of the
  // table, these and any added after them, is read back by its name below.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ast::core::language_name(r.kind), r.name);
    EXPECT_EQ(ast::core::arity(r.kind), r.arity);
  }
  size_t i = 0;
  ast::core::ExprFuncDiscriminantsIter kinds;
  while (const std::optional<ExprFuncDiscriminants> kind = kinds.next()) {
    const std::string name(ast::core::language_name(*kind));
    const size_t arity = ast::core::arity(*kind);
    SCOPED_TRACE(name);
    // The iterator yields kinds in enum order from 0, and get(i) returns the same kind for that
    // index.
    EXPECT_EQ(size_t(*kind), i);
    EXPECT_EQ(ast::core::ExprFuncDiscriminantsIter::get(i), *kind);
    ++i;

    std::vector<Expr> args;
    // The arguments are the int literals 0 up to arity - 1.
    for (size_t k = 0; k < arity; ++k) args.push_back(Expr::make_lit_int(int32_t(k)));
    Result<Expr> call = parse_function_name(name, std::move(args));
    ASSERT_TRUE(call.has_value()) << call.error().to_string();
    EXPECT_EQ(call->func().kind, *kind);
    EXPECT_EQ(call->func().args.size(), arity);

    std::vector<Expr> one_more;
    // arity + 1 zero literals, one more than the kind accepts.
    for (size_t k = 0; k <= arity; ++k) one_more.push_back(Expr::make_lit_int(0));
    Result<Expr> wrong = parse_function_name(name, std::move(one_more));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "Wrong number of arguments for " + name);
  }
  // After the loop every kind must have been visited, at least as many as the table has rows, and
  // get past the last index returns nullopt.
  EXPECT_EQ(i, ast::core::kExprFuncCount);
  EXPECT_GE(i, std::size(rows));
  EXPECT_EQ(ast::core::ExprFuncDiscriminantsIter::get(i), std::nullopt);
}

TEST(FunctionNames, ResolutionLowersAndKeepsArgumentOrder) {
  std::vector<Expr> args;
  args.push_back(Expr::make_lit_str("a"));
  args.push_back(Expr::make_lit_str("b"));
  // CONCAT resolves after lower-casing, and the arguments keep their order in the built call.
  Result<Expr> call = parse_function_name("CONCAT", std::move(args));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(platform::debug_string(*call), "Function(Concat(LitStr(\"a\"), LitStr(\"b\")))");
  // The message quotes the name as given, the suggestions of the lowered one.
  Result<Expr> unknown = parse_function_name("Exp2", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(),
            "No function with the \"Exp2\" name was found. Did you mean one of these: \"exp_2\"?");
  // The error is a single entry with no further entries in its chain.
  EXPECT_EQ(unknown.error().chain().size(), 1u);
}

TEST(FunctionNames, Suggestions) {
  // Suggestions come in table order, not in order of similarity, and an empty name gets none. A
  // score of exactly 0.75 is not enough for a suggestion, as the notes on the rows show.
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"exp2", {"exp_2"}},  // "exp" scores exactly 0.75
      {"sqr", {}},          // "sqrt" scores exactly 0.75
      {"ln1p", {}},
      {"acosx", {"acos", "acosh"}},
      {"atann", {"atan", "atanh"}},
      {"acoss", {"acos", "acosh"}},
      {"exp_1", {"exp_2", "expm_1"}},  // table order, not similarity order
      {"log_1", {"log_2", "log_10"}},
      {"flor", {"floor"}},
      {"startswith", {"starts_with"}},
      {"datediff", {"date_diff"}},
      {"date_sud", {"date_sub"}},  // "date_add" scores exactly 0.75
      {"dat_add", {"date_add"}},
      {"minutes", {"minute"}},
      {"uper", {"upper"}},
      {"yaer", {}},
      {"days", {}},
      {"xyz", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(similar_function_names(c.name), c.want);
  }
  // A very long name is compared by length only, not cell by cell.
  EXPECT_EQ(similar_function_names(std::string(1'000'000, 'x')), std::vector<std::string>{});
  // Several suggestions are joined with a comma and no blank, all inside one pair of quotes. With
  // none, the sentence is still printed with empty quotes.
  Result<Expr> acosx = parse_function_name("acosx", {});
  EXPECT_EQ(acosx.error().message(),
            "No function with the \"acosx\" name was found. Did you mean one of these: \"acos,acosh\"?");
  Result<Expr> xyz = parse_function_name("xyz", {});
  EXPECT_EQ(xyz.error().message(), "No function with the \"xyz\" name was found. Did you mean one of these: \"\"?");
}

TEST(UntypedAttr, KindsGiveTypedNodes) {
  using value::ValueType;
  struct Case {
    ValueType type;
    const char* want;
  };
  const Case cases[] = {
      {ValueType::Bool, "AttrBool(Single(\"k\"))"},
      {ValueType::Num, "AttrNum(Single(\"k\"))"},
      {ValueType::Int, "AttrInt(Single(\"k\"))"},
      {ValueType::MapNum, "AttrMapNum(Single(\"k\"))"},
      {ValueType::MapStr, "AttrMapStr(Single(\"k\"))"},
      {ValueType::Str, "AttrStr(Single(\"k\"))"},
      {ValueType::Date, "AttrDate(Single(\"k\"))"},
      {ValueType::DateTime, "AttrDateTime(Single(\"k\"))"},
      {ValueType::VecCat, "AttrVecStr(Single(\"k\"))"},
      {ValueType::VecNum, "AttrVecNum(Single(\"k\"))"},
      {ValueType::VecInt, "AttrVecInt(Single(\"k\"))"},
      {ValueType::VecBool, "AttrVecBool(Single(\"k\"))"},
      {ValueType::Map, "AttrMapNum(Single(\"k\"))"},
      {ValueType::None, "None"},
      {ValueType::Wildcard, "Wildcard"},
      {ValueType::NotCalculatedYet, "None"},
  };
  // Ties the table to kValueTypeCount, so adding a value type fails here until it gets a row.
  ASSERT_EQ(std::size(cases), size_t(value::kValueTypeCount));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The key has a single part k, which the node prints as Single("k").
    EXPECT_EQ(platform::debug_string(parse_untyped_attr(event::AttributeKey{{"k"}}, c.type)), c.want);
  }
}

TEST(BuildTree, LongOperatorChainsStayWithinTheDepthBound) {
  // Worked: chain(" + ", 3) gives "a + a + a".
  auto chain = [](const char* op, size_t terms) {
    std::string text = "a";
    for (size_t i = 1; i < terms; ++i) (text += op) += "a";
    return text;
  };
  // A left-deep chain of n terms is n levels deep: the bound itself builds.
  Result<Expr> at_bound = Expr::from_str(chain(" + ", ast::core::kMaxTreeDepth));
  ASSERT_TRUE(at_bound.has_value());
  // The tree at the bound reports exactly that depth and holds no error node.
  EXPECT_EQ(at_bound->depth(), ast::core::kMaxTreeDepth);
  EXPECT_EQ(platform::debug_string(*at_bound).find("ParsingError"), std::string::npos);

  // One more level: the sum that crosses the bound becomes an error node, and
  // so does every node built over it, so that evaluating the tree reports
  // this cause (an operator over a failed operand would report its own).
  Result<Expr> beyond = Expr::from_str(chain(" + ", ast::core::kMaxTreeDepth + 1));
  // The text still parses, so from_str returns a value; that value is one error node.
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(platform::debug_string(*beyond), "ParsingError(\"Expression is nested too deeply\")");

  // A chain at the bound inside a call, an aggregation (as its argument, in
  // its where clause or in a window bound) or under an alias: the node that
  // crosses the bound becomes the error node.
  const std::string at = chain(" + ", ast::core::kMaxTreeDepth);
  // Each wrapper adds one level above a chain already at the bound, so the wrapping node is the
  // one replaced, and the result stays within the bound.
  for (const std::string& text : {"floor(" + at + ")", "sum(" + at + ") over past",
                                  "sum(x) over past where " + at, "sum(x) over between " + at + " to obs_dt",
                                  "count(*) over past having max " + at, at + " as s"}) {
    SCOPED_TRACE(text.substr(0, 30));
    Result<Expr> wrapped = Expr::from_str(text);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_LE(wrapped->depth(), ast::core::kMaxTreeDepth);
    EXPECT_EQ(platform::debug_string(*wrapped), "ParsingError(\"Expression is nested too deeply\")");
  }

  // Long chains, right-deep ones included, fold without recursion.
  for (const char* op : {" ^ ", " - ", " or "}) {
    SCOPED_TRACE(op);
    // 20000 terms far exceed the bound whichever way the operator groups, and each chain gives one
    // error node.
    Result<Expr> long_chain = Expr::from_str(chain(op, 20000));
    ASSERT_TRUE(long_chain.has_value());
    EXPECT_EQ(platform::debug_string(*long_chain), "ParsingError(\"Expression is nested too deeply\")");
  }
}

TEST(BuildTree, TextsThatDoNotParseFail) {
  // Grammar failures make from_str return no value at all. Builder errors, by contrast, come back
  // as nodes.
  for (const char* text : {"", "   ", "(a + b)", "a +", "*", "-a", "select a"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Expr::from_str(text).has_value());
  }
}

}  // namespace
// Each text ends inside an open call or parenthesis. The failure lies at the end of the text, and
// the expected list must name each rule only once.
TEST(ExprParseError, UnclosedNestedCallsFailWithoutPilingUpRecords) {
  // Each level's alternatives replayed the same remembered failure at the
  // end of the text, doubling what was recorded there: "abs(" 60 times took
  // more than 13 GB before giving up; the first text came from the fuzzer.
  struct Case {
    std::string text;
    size_t column;
    std::vector<std::string_view> expected;
  };
  auto times = [](std::string_view unit, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += unit;
    return text;
  };
  // Worked columns: "abs(" 60 times is 240 characters, so the end is column 241. "f(g(1, " is 7
  // characters, giving 421. The last unit is 29 characters, so 30 copies end at 871, and the first
  // text is 40 characters, ending at 41.
  const Case cases[] = {
      {"nd(LesOr(And(And(L(LeessEqs(sEqsEq((sEq(", 41, {"funcarg"}},
      {times("abs(", 60), 241, {"funcarg"}},
      {times("f(g(1, ", 60), 421, {"funcarg"}},
      {times("x + (sum(y) over past where (", 30), 871, {"funcname", "binary_expr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = ExprParser::parse(choose_entry_rule(c.text), c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().column, c.column);
    EXPECT_EQ(names(result.error().expected), c.expected);
  }
}

}  // namespace veltrane::parser::expr_parser
