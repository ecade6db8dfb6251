#include "engine/parser/expr_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrane::parser::expr_parser {

namespace {

// Pairs as text: "rule[text]" for a pair without inner pairs, "rule(inner
// pairs)" otherwise, siblings separated by blanks. `attr` pairs show as
// attr[name]: their inner structure is checked once, in AttributeNames.
std::string dump(Pairs pairs, bool full = false) {
  std::string out;
  for (Pair p : pairs) {
    if (!out.empty()) out += ' ';
    out += rule_name(p.rule());
    if (p.inner().empty() || (!full && p.rule() == Rule::attr)) {
      out += '[';
      out += p.text();
      out += ']';
    } else {
      out += '(';
      out += dump(p.inner(), full);
      out += ')';
    }
  }
  return out;
}

std::string parse_dump(Rule rule, std::string_view text, bool full = false) {
  auto result = ExprParser::parse(rule, text);
  return result ? dump(result->pairs(), full) : "FAIL";
}

// A feature text or select query from the entry rule chosen for it. The
// closing "EOI[]" and, for a plain expression, the expr_without_alias
// wrapper are left out.
std::string feature(std::string_view text) {
  std::string out = parse_dump(choose_entry_rule(text), text);
  if (out.ends_with(" EOI[]")) out.resize(out.size() - 6);
  if (out.starts_with("expr_without_alias(") && out.ends_with(')')) {
    out = out.substr(19, out.size() - 20);
  }
  return out;
}

std::vector<std::string_view> names(const std::vector<Rule>& rules) {
  std::vector<std::string_view> out;
  for (Rule r : rules) out.push_back(rule_name(r));
  return out;
}

struct RuleCase {
  Rule rule;
  std::string_view text;
  std::string_view pairs;  // "FAIL" when the rule does not match
};

void check(const std::vector<RuleCase>& cases, bool full = false) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(std::string(rule_name(c.rule)) + " on \"" + std::string(c.text) + "\"");
    EXPECT_EQ(parse_dump(c.rule, c.text, full), c.pairs);
  }
}

struct FeatureCase {
  std::string_view text;
  std::string_view pairs;
};

void check(const std::vector<FeatureCase>& cases) {
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(feature(c.text), c.pairs);
  }
}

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
  check(std::vector<FeatureCase>{
      {"1e5", "FAIL"},
      {"1.5e3", "lit_float[1.5e3]"},
      {".5", "attr[.5]"},
  });
}

TEST(ExprGrammar, BooleansNullAndKeywordPrefixes) {
  check(std::vector<RuleCase>{
      {Rule::literal, "true", "lit_bool_true[true]"},
      {Rule::literal, "false", "lit_bool_false[false]"},
      {Rule::literal, "True", "FAIL"},
      {Rule::literal, "null", "lit_null[null]"},
      {Rule::literal, "nUlL", "lit_null[nUlL]"},
      {Rule::literal, "trueish", "lit_bool_true[true]"},
  });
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
  auto tuple = ExprParser::parse(Rule::lit_tuple, "( 1 ,2 )");
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(tuple->pairs().front().text(), "( 1 ,2 )");
}

TEST(ExprGrammar, AttributeNames) {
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
          {Rule::alias_symbol, "1st", "alias_symbol(attr_name[1st])"},
          {Rule::funcname, "date_add", "funcname[date_add]"},
      },
      /*full=*/true);
}

// "for" is refused as a name only as a whole word; names that merely begin
// with those letters stay names.
TEST(ExprGrammar, ForIsAKeywordOnlyAsAWord) {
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
      {Rule::funcname, "format_date", "funcname[format_date]"},
  });
  check(std::vector<FeatureCase>{
      {"format_date(a, b)", "func2(funcname[format_date] funcarg(attr[a]) funcarg(attr[b]))"},
      {"x as forecast", "expr_with_alias(attr[x] alias(alias_symbol(attr_name[forecast])))"},
      {"x as for", "FAIL"},
      {"for", "FAIL"},
      {"forward + 1", "binary_expr(attr[forward] add[+] lit_int[1])"},
  });
}

TEST(ExprGrammar, OperatorSpellings) {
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
  const auto window = [](std::string_view interval) {
    return "aggfunc0(funcname[count] funcarg(attr[x]) over_keyword[over] interval(" + std::string(interval) + "))";
  };
  struct Case {
    std::string_view text;
    std::string interval;  // empty: refused
  };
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
  auto single = ExprParser::parse(Rule::single_expression, " a ");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(dump(single->pairs()), "expr_without_alias(attr[a]) EOI[]");
}

TEST(ExprGrammar, SelectQueries) {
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
  check(std::vector<RuleCase>{
      {Rule::experiment_id_assignment, "@Experiment_ID := e1,", "experiment_id_assignment(comma[,])"},
  });
}

TEST(ExprGrammar, WhiteSpace) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(choose_entry_rule(c.text), c.rule);
  }
  // White space before an optional element stays consumed: the assignment
  // ends after the blanks that stood where a comma could have been.
  EXPECT_EQ(feature("  SELECT a, b FOR @entities := user  "),
            "full_query(expr_without_alias(attr[a]) comma[,] expr_without_alias(attr[b]) "
            "entities_assignment[@entities := user  ] EOI[])");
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
  EXPECT_EQ(error.report(),
            "line 2, column 15: expected unit\n"
            "2 |   over last 3 mnths\n"
            "  |               ^");
}

TEST(ExprParseError, ExpectedRulesInDeclarationOrder) {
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
    for (int i = 0; i < 60; ++i) text += open;
    text += "x";
    for (int i = 0; i < 60; ++i) text += open.starts_with("sum") ? ") to b" : ")";
    SCOPED_TRACE(open);
    EXPECT_NE(feature(text), "FAIL");
  }
}

TEST(ExprParser, PairsViewTheTreesOwnCopyOfTheText) {
  std::string text = "f(a, 12)";
  auto parsed = ExprParser::parse(Rule::func2, text);
  ASSERT_TRUE(parsed.has_value());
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
  const Pair second = *std::next(call.inner().begin(), 2);
  EXPECT_EQ(second.start(), 5u);
  EXPECT_EQ(second.end(), 7u);
  EXPECT_EQ(second.inner().front().rule(), Rule::lit_int);
  EXPECT_TRUE(second.inner().front().inner().empty());
}

TEST(ExprParser, EveryRuleCanStartAParse) {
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
  EXPECT_EQ(parse_dump(Rule::WH, " \t"), "");
  EXPECT_EQ(parse_dump(Rule::any_symbol, "event_time"), "event_time[event_time]");
  EXPECT_EQ(parse_dump(Rule::aggfunc_name, "sum_x y"), "aggfunc_name[sum_x]");
  EXPECT_EQ(parse_dump(Rule::neg, "-"), "neg[-]");
  EXPECT_EQ(parse_dump(Rule::EOI, ""), "EOI[]");
  EXPECT_EQ(parse_dump(Rule::EOI, " "), "FAIL");
}

TEST(ExprParser, RuleNames) {
  EXPECT_EQ(rule_name(Rule::EOI), "EOI");
  EXPECT_EQ(rule_name(Rule::and_), "and");
  EXPECT_EQ(rule_name(Rule::or_), "or");
  EXPECT_EQ(rule_name(Rule::experiment_id_assignment), "experiment_id_assignment");
  EXPECT_EQ(static_cast<size_t>(Rule::single_expression), 110u);
  std::string out = "Unexpected rule: ";
  debug_append(out, Rule::neg);
  EXPECT_EQ(out, "Unexpected rule: neg");
}

TEST(ExprParser, ParsesConcurrently) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 50; ++i) results[t] = feature("sum(amount) over last 7 days where x in (1, 2)");
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, results.front());
  EXPECT_NE(results.front(), "FAIL");
}

}  // namespace
}  // namespace veltrane::parser::expr_parser
