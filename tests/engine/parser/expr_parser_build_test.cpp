/*
 * Tests turn expression texts into trees and compare each tree's debug form with an expected
 * string, so each case pins down precedence, literal limits, names, windows, aggregations,
 * function calls or typed attributes. The helpers tree, a, pow, aggr and fixed build those
 * strings, and check runs a table of Case rows, tagging each failure with its input. Some tests
 * call the resolvers parse_function_name, similar_function_names and parse_untyped_attr directly.
 * Texts the grammar rejects make from_str fail, while texts that parse but cannot be built yield
 * ParsingError nodes inside a successful tree.
 */
#include "engine/parser/expr_parser_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/debug.h"

namespace veltrane::parser::expr_parser {
namespace {

using ast::core::ExprFuncDiscriminants;
using K = Expr::Kind;

// The debug form of the tree of `text`, or "parse error" for a text that
// does not parse.
std::string tree(std::string_view text) {
  // A failed Result means the grammar rejected the text. Problems found while building, such as an
  // integer out of range, arrive instead as ParsingError nodes inside a successful Result and show
  // up in the debug string.
  Result<Expr> e = Expr::from_str(text);
  if (!e) return "parse error";
  return platform::debug_string(*e);
}

// Short forms for expected trees.
std::string a(std::string_view name) { return "AttrUntyped(Single(\"" + std::string(name) + "\"))"; }
// Powf is the function node that the ^ operator builds, so exponent chains are written with this
// helper.
std::string pow(const std::string& l, const std::string& r) { return "Function(Powf(" + l + ", " + r + "))"; }
// Builds the debug form of an aggregation node, with fields in the order that form prints them.
std::string aggr(std::string_view func, const std::string& arg, std::string_view when,
                 std::string_view rest = "from: None, groupby: None, cond: None, having: None") {
  // `rest` lists from, groupby, cond, having; `when` is inserted after from.
  std::string r(rest);
  // Worked example with the default rest: the first ", " sits at index 10, so the result holds
  // "from: None, when: W, groupby: None, cond: None, having: None". A caller passing its own rest
  // must keep from as the first field, followed by ", ".
  const size_t comma = r.find(", ");
  return "Aggr(AggrExpr { agg_func: " + std::string(func) + ", agg_expr: " + arg + ", " + r.substr(0, comma) +
         ", when: " + std::string(when) + r.substr(comma) + " })";
}
// Debug form of a fixed window. n is the count as the builder stores it, so leading zeros in the
// text do not appear here.
std::string fixed(std::string_view dir, std::string_view n, std::string_view unit) {
  return "FixedInterval(FixedInterval { direction: " + std::string(dir) + ", int: " + std::string(n) +
         ", unit: " + std::string(unit) + " })";
}

// One table row: the input text and the debug string its tree must print.
struct Case {
  std::string text;
  std::string want;
};

// Runs every row rather than stopping at the first mismatch. SCOPED_TRACE adds the input text to
// each failure message.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tree(c.text), c.want);
  }
}

// Binary operators group to the left, except ^, which groups to the right and binds tighter than *
// and /. Comparisons share one level below + and -, and and and or share a level below them, so
// their order in the text decides the tree. in binds tighter than +. A minus directly before a
// digit joins the literal only after another operator; after an operand it is subtraction.
TEST(BuildTree, PrecedenceAndAssociativity) {
  check({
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

// Integers are 32-bit. Overflow gives a ParsingError node rather than a grammar failure, while a
// leading + or leading zeros are accepted. Decimals are stored as 32-bit floats, so values past
// the float range print as inf and values below the smallest subnormal print as 0.0. An exponent
// is only read after a decimal point, so 1e5 does not parse. String escapes are kept as written,
// with the backslash in the stored text, and UTF-8 bytes pass through unchanged.
TEST(BuildTree, Literals) {
  check({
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

// Reserved field names map to dedicated nodes regardless of case, and other names become untyped
// attributes, nested when dotted. @ marks a context attribute, or, with :=, a variable assignment
// whose name keeps its dots. as wraps any expression in an alias. A select list needs no commas
// between items, and its FOR @entities clause is not part of the built tree.
TEST(BuildTree, FieldsAttributesVariablesAliases) {
  check({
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

// The tuple's element type follows its literals: all ints, strings, floats or booleans. Int
// elements keep the 32-bit range, and one outside it turns the whole In node into an error. Float
// elements overflow to inf as plain literals do. NOT IN is matched in any case.
TEST(BuildTree, InAndNotIn) {
  check({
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

// Window keywords, directions and units are matched in any case. Units accept singular or plural
// forms, which are normalised to one name. Counts are unsigned 64-bit, so the largest such value
// still builds. Calendar keywords such as ytd match in any case, and between takes two full
// expressions for its ends.
TEST(BuildTree, Windows) {
  const std::string x = a("x");
  check({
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

// Walks every calendar keyword index from 0 to kKeywordIntervalCount - 1, so a keyword added
// without parser support fails here. Each keyword is tried in its canonical spelling and in upper
// case, and both must produce the canonical name in the tree.
TEST(BuildTree, EveryCalendarKeywordInAnyCase) {
  for (int i = 0; i < interval::kKeywordIntervalCount; ++i) {
    const std::string_view name = interval::name(interval::KeywordInterval(i));
    std::string upper(name);
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& word : {std::string(name), upper}) {
      SCOPED_TRACE(word);
      EXPECT_EQ(tree("avg(x) over " + word), aggr("Avg", a("x"), "KeywordDate(" + std::string(name) + ")"));
    }
  }
}

// A fixed window whose pieces cannot be converted is not a grammar failure: the aggregation is
// replaced by an error node that quotes the parse pair. start 12 and end 23 are byte offsets into
// the text: "sum(x) over " is 12 bytes long and the whole text is 23.
TEST(BuildTree, UnreadableFixedWindowsBecomeErrorNodes) {
  // The exact form quotes the window's pair with its span and inner pairs.
  EXPECT_EQ(tree("sum(x) over past 3 days"),
            "ParsingError(\"Cannot parse interval Pair { rule: fixed_interval, text: \\\"past 3 days\\\", start: 12, "
            "end: 23, inner: [Pair { rule: direction, text: \\\"past\\\", start: 12, end: 16, inner: [] }, "
            "Pair { rule: integer, text: \\\"3\\\", start: 17, end: 18, inner: [] }, "
            "Pair { rule: unit, text: \\\"days\\\", start: 19, end: 23, inner: [] }] }\")");
  // past and future only form direction-only windows, so a count after them is rejected. A count
  // that overflows 64 bits and a unit split by white space are rejected too.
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
    // rfind from position 0 only matches at the start, so this checks the prefix and ignores the
    // quoted pair, whose offsets differ for each text.
    EXPECT_EQ(t.rfind("ParsingError(\"Cannot parse interval Pair { rule: fixed_interval, ", 0), 0u) << t;
  }
  // The error stands where the aggregation stood; the rest of the tree is built.
  EXPECT_EQ(tree("1 + sum(x) over past 3 days").rfind("Add(LitInt(1), ParsingError(\"Cannot parse interval ", 0), 0u);
}

// Every aggregation name in the grammar's lower-case spelling maps to its function kind.
TEST(BuildTree, AggregationNamesAndClauses) {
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
  // nth takes a second argument, parsed as any expression. A second argument on other
  // aggregations, or an aggregation name the builder lacks, gives a not implemented error.
  // count(*) stores a Wildcard, and from keeps a quoted source with its quotes. having takes a
  // whole expression after its kind. An unknown function inside an aggregation becomes an error
  // node in agg_expr, while the aggregation itself is still built.
  check({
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
      {"(count(*) over past) + 1", "Add(" + aggr("Count", "Wildcard", "DirectionOnly(Past)") + ", LitInt(1))"},
      {"sum(foo(x)) over past",
       aggr("Sum",
            "ParsingError(\"No function with the \\\"foo\\\" name was found. Did you mean one of these: "
            "\\\"\\\"?\")",
            "DirectionOnly(Past)")},
  });
}

// Function names resolve in any case, white space may come between the name and the parentheses,
// and the argument count must equal the function's arity. An unknown name becomes an error node
// with suggestions in its own place, so surrounding operators are still built. count without a
// window is not a function and gets an empty suggestion list.
TEST(BuildTree, FunctionCalls) {
  check({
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

// Keeps the function table, the enum, its iterator, the language names and the arities in step.
TEST(FunctionNames, AllKindsNamesAndArities) {
  struct Row {
    ExprFuncDiscriminants kind;
    const char* name;
    size_t arity;
  };
  using F = ExprFuncDiscriminants;
  // Rows must stay in discriminant order, because row i is checked against kind i.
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
  // Fails at once if a kind is added or removed without updating the table, since the loop below
  // matches rows by position.
  ASSERT_EQ(std::size(rows), ast::core::kExprFuncCount);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(size_t(r.kind), i);
    EXPECT_EQ(ast::core::ExprFuncDiscriminantsIter::get(i), r.kind);
    EXPECT_EQ(ast::core::language_name(r.kind), r.name);
    EXPECT_EQ(ast::core::arity(r.kind), r.arity);

    // Arguments are the literal ints 0, 1, and so on, so the call has exactly the arity; their
    // values do not affect resolution.
    std::vector<Expr> args;
    for (size_t k = 0; k < r.arity; ++k) args.push_back(Expr::make_lit_int(int32_t(k)));
    Result<Expr> call = parse_function_name(r.name, std::move(args));
    ASSERT_TRUE(call.has_value()) << call.error().to_string();
    EXPECT_EQ(call->func().kind, r.kind);
    EXPECT_EQ(call->func().args.size(), r.arity);

    // Using <= gives arity + 1 arguments, so a zero-arity function is called with one argument.
    std::vector<Expr> one_more;
    for (size_t k = 0; k <= r.arity; ++k) one_more.push_back(Expr::make_lit_int(0));
    Result<Expr> wrong = parse_function_name(r.name, std::move(one_more));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "Wrong number of arguments for " + std::string(r.name));
  }
  // The ASSERT above fixes the kind count at the table's 72 rows, so 72 is the first index past
  // the end and get returns nullopt.
  EXPECT_EQ(ast::core::ExprFuncDiscriminantsIter::get(72), std::nullopt);
}

// Resolution lowers the name before the lookup, and arguments keep their order in the built node.
TEST(FunctionNames, ResolutionLowersAndKeepsArgumentOrder) {
  std::vector<Expr> args;
  args.push_back(Expr::make_lit_str("a"));
  args.push_back(Expr::make_lit_str("b"));
  Result<Expr> call = parse_function_name("CONCAT", std::move(args));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(platform::debug_string(*call), "Function(Concat(LitStr(\"a\"), LitStr(\"b\")))");
  // The message quotes the name as given, the suggestions of the lowered one.
  Result<Expr> unknown = parse_function_name("Exp2", {});
  // The name Exp2 is quoted unchanged in the message, while the suggestion comes from the lowered
  // exp2.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(),
            "No function with the \"Exp2\" name was found. Did you mean one of these: \"exp_2\"?");
  // The error carries a single message with no wrapping context.
  EXPECT_EQ(unknown.error().chain().size(), 1u);
}

// similar_function_names returns candidates in function-table order. The list may be empty,
// including for an empty name.
TEST(FunctionNames, Suggestions) {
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
  // Several suggestions are joined with commas inside one pair of quotes, and an empty list gives
  // an empty quoted string.
  Result<Expr> acosx = parse_function_name("acosx", {});
  EXPECT_EQ(acosx.error().message(),
            "No function with the \"acosx\" name was found. Did you mean one of these: \"acos,acosh\"?");
  Result<Expr> xyz = parse_function_name("xyz", {});
  EXPECT_EQ(xyz.error().message(), "No function with the \"xyz\" name was found. Did you mean one of these: \"\"?");
}

// Each value type maps to one typed attribute node. VecCat gives a string vector, Map gives a
// numeric map, and None and NotCalculatedYet both give a None node.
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
  // The case table must cover every value type, so a new type cannot go untested.
  ASSERT_EQ(std::size(cases), size_t(value::kValueTypeCount));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // AttributeKey{{"k"}} holds one path part, which prints as Single("k").
    EXPECT_EQ(platform::debug_string(parse_untyped_attr(c.type, event::AttributeKey{{"k"}})), c.want);
  }
}

// Checks the depth bound and that long chains are built without deep recursion.
TEST(BuildTree, LongOperatorChainsStayWithinTheDepthBound) {
  // Joins terms with op: chain(" + ", 3) gives "a + a + a".
  auto chain = [](const char* op, size_t terms) {
    std::string text = "a";
    for (size_t i = 1; i < terms; ++i) (text += op) += "a";
    return text;
  };
  // A left-deep chain of n terms is n levels deep: the bound itself builds.
  Result<Expr> at_bound = Expr::from_str(chain(" + ", ast::core::kMaxTreeDepth));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->depth(), ast::core::kMaxTreeDepth);
  EXPECT_EQ(platform::debug_string(*at_bound).find("ParsingError"), std::string::npos);

  // One more level: the innermost sum that crosses the bound becomes an error node.
  Result<Expr> beyond = Expr::from_str(chain(" + ", ast::core::kMaxTreeDepth + 1));
  // The text still parses. Only the sum that crosses the bound is replaced, so the depth stays
  // within the limit.
  ASSERT_TRUE(beyond.has_value());
  EXPECT_LE(beyond->depth(), ast::core::kMaxTreeDepth);
  EXPECT_NE(platform::debug_string(*beyond).find("ParsingError(\"Expression is nested too deeply\")"),
            std::string::npos);

  // Long chains, right-deep ones included, fold without recursion.
  for (const char* op : {" ^ ", " - ", " or "}) {
    SCOPED_TRACE(op);
    Result<Expr> long_chain = Expr::from_str(chain(op, 20000));
    ASSERT_TRUE(long_chain.has_value());
    EXPECT_LE(long_chain->depth(), ast::core::kMaxTreeDepth);
  }
}

// The grammar rejects empty or blank text, a whole text wrapped in parentheses, dangling or lone
// operators, unary minus on a name, and a select without its FOR clause.
TEST(BuildTree, TextsThatDoNotParseFail) {
  for (const char* text : {"", "   ", "(a + b)", "a +", "*", "-a", "select a"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Expr::from_str(text).has_value());
  }
}

}  // namespace
}  // namespace veltrane::parser::expr_parser
