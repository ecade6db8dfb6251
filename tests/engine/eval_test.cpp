/*
 * Tests the expression evaluator end to end: single-value evaluation of literals, operators,
 * functions and attribute lookups; the choice of lookup path for untyped attributes; event
 * selection for aggregation windows; the per-observation-date loop; the store's condition filter;
 * and evaluation of trees at the depth bound on a small stack. Each case parses query text (or
 * builds an Expr directly), evaluates it, and renders the result with `show` as one comparable
 * string, either a debug form or "error: " plus the error text. The fixtures fill an in-memory
 * store in their constructors and point an EvalContext at it. Each test copies that context and
 * sets or clears single pointers to reach one branch. The context holds raw pointers, so every
 * pointed-to object is a fixture member or a local that outlives the evaluation.
 */
#include "engine/eval.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "engine/event_selection.h"
#include "engine/event_store/event_store.h"
#include "engine/platform/debug.h"
#include "tests/engine/event_helpers.h"

namespace veltrane::eval {
namespace {

using ast::core::Expr;
using event::AttributeKey;
using event::Event;
using event_index::VariableValues;
using platform::DateTime;
using value::Value;
using value::ValueType;

// The debug form of a value, or "error: " and the error's full form.
std::string show(const Result<Value>& r) {
  // The full error form includes the causes, so expected strings can carry a cause after a colon,
  // as in "Cannot apply function: Cannot convert None to Float".
  if (!r) return "error: " + r.error().to_string();
  return platform::debug_string(*r);
}

// A text that fails to parse adds a non-fatal failure and becomes a None leaf, so the row still
// runs and fails on its expected value instead of aborting the whole test.
Expr parse(std::string_view text) {
  Result<Expr> e = Expr::from_str(text);
  if (!e) ADD_FAILURE() << "does not parse: " << text << ": " << e.error().to_string();
  return e ? *std::move(e) : Expr::make_leaf(Expr::Kind::None);
}

// With the defaults there is no event, an empty context and no variables. Errors such as "Event
// wasn't provided" and "event index needed" come from exactly these defaults.
std::string eval_text(std::string_view text, const Event* event = nullptr, const EvalContext& ctx = {},
                      const VariableValues& vars = {}) {
  const Expr e = parse(text);
  return show(eval_simple_expr(e, event, ctx, vars));
}

using test_support::event_from;

// One table row: the query text and the rendered result expected for it.
struct Row {
  std::string_view text;
  std::string expected;
};

// Every row is evaluated against the same event, context and variables. SCOPED_TRACE names the
// failing row's text in the report.
void run_rows(const std::vector<Row>& rows, const Event* event = nullptr, const EvalContext& ctx = {},
              const VariableValues& vars = {}) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(eval_text(row.text, event, ctx, vars), row.expected);
  }
}

// Integer operands still give Num results (7 / 2 is 3.5). Division by zero follows float rules,
// and a NaN compares false under every ordering, including >= against another NaN.
TEST(EvalSimpleExpr, ArithmeticAndOrdering) {
  // Operand errors lose their cause: the message stops at "Cannot apply function".
  run_rows({
      {"7 / 2", "Num(3.5)"},
      {"1 / 0", "Num(inf)"},
      {"0 / 0", "Num(NaN)"},
      {"2 + 3", "Num(5.0)"},
      {"2 - 3.5", "Num(-1.5)"},
      {"4 * 2.5", "Num(10.0)"},
      {"3 > 2", "Bool(true)"},
      {"2 >= 2.0", "Bool(true)"},
      {"2 < 2", "Bool(false)"},
      {"2 <= 1", "Bool(false)"},
      {"0 / 0 < 1", "Bool(false)"},
      {"0 / 0 >= 0 / 0", "Bool(false)"},
      // The operands' errors are dropped.
      {"'a' + 1", "error: Cannot apply function"},
      {"1 + null", "error: Cannot apply function"},
      {"true < 1", "error: Cannot apply function"},
  });
}

// 16777217 = 16777216.0 is true while 16777217 = 16777216 is false. That matches numbers held as
// 32-bit floats: 2^24 + 1 = 16777217 has no float form and rounds to 16777216 when the int meets a
// float. Likewise 0.1 + 0.2 = 0.3 holds. Nulls never equal anything, not even each other, and
// mismatched kinds fail instead of giving false.
TEST(EvalSimpleExpr, Equality) {
  run_rows({
      {"16777217 = 16777216.0", "Bool(true)"},
      {"16777217 = 16777216", "Bool(false)"},
      {"1 = 1.0", "Bool(true)"},
      {"2 = 3", "Bool(false)"},
      {"0.1 + 0.2 = 0.3", "Bool(true)"},
      {"1 / 0 = 1 / 0", "Bool(true)"},
      {"0 / 0 = 0 / 0", "Bool(false)"},
      {"null = null", "Bool(false)"},
      {"null != null", "Bool(true)"},
      {"'a' = null", "Bool(false)"},
      {"null = 'a'", "Bool(false)"},
      {"'a' = 'a'", "Bool(true)"},
      {"'a' != 'b'", "Bool(true)"},
      {"true = true", "Bool(true)"},
      {"'1' = 1", "error: Incomparable types Str(\"1\") == Int(1)"},
      {"true = 1", "error: Incomparable types Bool(true) == Int(1)"},
  });
  // A date with a date, and an aliased value with a number.
  const Expr dates = Expr::make_binary(Expr::Kind::Eq, Expr::make_lit_date(platform::Date(1)),
                                       Expr::make_lit_date(platform::Date(1)));
  // Dates are not comparable by `=`. Date(1) is one day after the epoch, 1970-01-02.
  EXPECT_EQ(show(eval_simple_expr(dates, nullptr, {}, {})),
            "error: Incomparable types Date(1970-01-02) == Date(1970-01-02)");
  const Expr aliased = Expr::make_binary(Expr::Kind::Eq, Expr::make_alias("x", Expr::make_lit_int(1)),
                                         Expr::make_lit_int(1));
  // An aliased value is not unwrapped for equality. Only the message prefix is checked, because
  // the rest renders the whole alias wrapper.
  EXPECT_EQ(show(eval_simple_expr(aliased, nullptr, {}, {})).rfind("error: Incomparable types ", 0), 0u);
}

// and/or give false, not an error, when an operand is null or not a bool. Both sides are always
// evaluated, so an error on the right surfaces even after a false left side. `if` evaluates only
// the chosen branch, and its condition must be a real bool. coalesce returns the first non-null
// argument, so 0 and '' count as present.
TEST(EvalSimpleExpr, LogicAndChoice) {
  run_rows({
      {"true and true", "Bool(true)"},
      {"true and false", "Bool(false)"},
      {"false or true", "Bool(true)"},
      {"true or null", "Bool(false)"},
      {"true and 1", "Bool(false)"},
      // No short circuit: the right side's error surfaces.
      {"false and ('a' + 1 > 0)", "error: Cannot apply function"},
      {"if(true, 1, 'a' + 1)", "Int(1)"},
      {"if(false, 'a' + 1, 3)", "Int(3)"},
      {"if(1, 2, 3)", "error: Condition must be true/false"},
      {"if(null, 2, 3)", "error: Condition must be true/false"},
      {"coalesce(null, 5)", "Int(5)"},
      {"coalesce(0, 5)", "Int(0)"},
      {"coalesce('', 5)", "Str(\"\")"},
      {"coalesce(null, 'a' + 1)", "error: Cannot apply function"},
  });
  // `not` has no text form in these rows, so it is built directly. A non-bool operand gives its
  // own error rather than false.
  const Expr not_true = Expr::make_not(Expr::make_lit_bool(true));
  EXPECT_EQ(show(eval_simple_expr(not_true, nullptr, {}, {})), "Bool(false)");
  const Expr not_int = Expr::make_not(Expr::make_lit_int(1));
  EXPECT_EQ(show(eval_simple_expr(not_int, nullptr, {}, {})), "error: Not expression must be true/false");
}

// Each case is evaluated both as `in` and as `not in`, against lists of one element kind.
TEST(EvalSimpleExpr, Membership) {
  // The language puts only event fields and attributes left of in; the
  // literal cases are built directly.
  using ast::core::OrderedFloat;
  // The message goes on with the value's kind, then the list's kind, as the cases append.
  const std::string mixed =
      "error: Can only compare the values and lists of the same type. In your example the value is ";
  // A quiet NaN. It is never found in a list, not even one holding NaN.
  const float nan = std::nanf("");
  struct Case {
    std::string name;
    Expr value;
    Expr list;
    std::string in;  // `not in` gives the negation, or the same error
  };
  std::vector<Case> cases;
  cases.push_back({"int hit", Expr::make_lit_int(1), Expr::make_tuple_int({1, 2}), "Bool(true)"});
  cases.push_back({"int miss", Expr::make_lit_int(3), Expr::make_tuple_int({1, 2}), "Bool(false)"});
  cases.push_back({"text hit", Expr::make_lit_str("x"), Expr::make_tuple_str({"x", "y"}), "Bool(true)"});
  cases.push_back({"text miss", Expr::make_lit_str("z"), Expr::make_tuple_str({"x", "y"}), "Bool(false)"});
  cases.push_back({"float hit", Expr::make_lit_num(1.5f), Expr::make_tuple_num({{1.5f}, {2.5f}}), "Bool(true)"});
  // -0.0 matches 0.0 because membership uses float equality, under which the two compare equal.
  cases.push_back({"-0 is 0", Expr::make_lit_num(-0.0f), Expr::make_tuple_num({{0.0f}}), "Bool(true)"});
  cases.push_back({"NaN never", Expr::make_lit_num(nan), Expr::make_tuple_num({{nan}}), "Bool(false)"});
  cases.push_back({"float vs ints", Expr::make_lit_num(1.0f), Expr::make_tuple_int({1, 2}),
                   mixed + "Num, and the list is VecInt"});
  cases.push_back({"int vs floats", Expr::make_lit_int(1), Expr::make_tuple_num({{1.0f}}),
                   mixed + "Int, and the list is VecNum"});
  cases.push_back({"bools", Expr::make_lit_bool(true), Expr::make_tuple_bool({true}),
                   mixed + "Bool, and the list is VecBool"});
  cases.push_back({"text vs ints", Expr::make_lit_str("1"), Expr::make_tuple_int({1}),
                   mixed + "Str, and the list is VecInt"});
  // The alias wrapper is still refused even though the kinds it names, Int and VecInt, match.
  cases.push_back({"aliased", Expr::make_alias("a", Expr::make_lit_int(1)), Expr::make_tuple_int({1}),
                   mixed + "Int, and the list is VecInt"});
  // A missing value is simply not in the list, whatever the list's kind, so `not in` gives true.
  cases.push_back({"missing value", Expr::make_leaf(Expr::Kind::None), Expr::make_tuple_int({1}), "Bool(false)"});
  cases.push_back({"missing value, texts", Expr::make_leaf(Expr::Kind::None), Expr::make_tuple_str({"a"}),
                   "Bool(false)"});
  cases.push_back({"value error", parse("'a' + 1"), Expr::make_tuple_int({1}), "error: Cannot apply function"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The `not in` expectation is derived: Bool results flip, error strings stay as they are.
    const std::string negated = c.in == "Bool(true)"    ? "Bool(false)"
                                : c.in == "Bool(false)" ? "Bool(true)"
                                                        : c.in;
    // The value and list are cloned for `in`, so the originals can then be moved into `not in`.
    // That is why the loop takes each Case by non-const reference.
    const Expr in = Expr::make_binary(Expr::Kind::In, c.value.clone(), c.list.clone());
    const Expr not_in = Expr::make_binary(Expr::Kind::NotIn, std::move(c.value), std::move(c.list));
    EXPECT_EQ(show(eval_simple_expr(in, nullptr, {}, {})), c.in);
    EXPECT_EQ(show(eval_simple_expr(not_in, nullptr, {}, {})), negated);
  }
}

// The query text here is 'a\'b'. The backslash stays in the value, and the debug form doubles it.
// An alias over a failing expression passes the error through.
TEST(EvalSimpleExpr, LiteralsAliasesAndErrors) {
  run_rows({
      {"null", "None"},
      {"'a\\'b'", "Str(\"a\\\\'b\")"},
      {"1 as one", "ValueWithAlias(ValueWithAlias { alias: Some(\"one\"), value: Int(1) })"},
      {"floor('a') as bad", "error: Cannot apply function"},
  });
  struct Built {
    Expr expr;
    std::string want;
  };
  // Literals without a text form are built directly. Date(19362) is 19362 days after the epoch,
  // 2023-01-05. DateTime(1672912800, 500'000'000) is 10:00:00 on that day plus half a second.
  Built built[] = {
      {Expr::make_tuple_num({{1.5f}, {2.0f}}), "VecNum([1.5, 2.0])"},
      {Expr::make_tuple_int({1, -2}), "VecInt([1, -2])"},
      {Expr::make_tuple_str({"a", "b"}), "VecStr([\"a\", \"b\"])"},
      {Expr::make_tuple_bool({true, false}), "VecBool([true, false])"},
      {Expr::make_leaf(Expr::Kind::Wildcard), "Wildcard"},
      {Expr::make_lit_date(platform::Date(19362)), "Date(2023-01-05)"},
      {Expr::make_lit_datetime(DateTime(1672912800, 500'000'000)), "DateTime(2023-01-05T10:00:00.500)"},
  };
  for (const Built& b : built) {
    SCOPED_TRACE(b.want);
    EXPECT_EQ(show(eval_simple_expr(b.expr, nullptr, {}, {})), b.want);
  }
  // A variable assignment evaluates to the assigned value. Nothing records the variable here.
  const Expr assign = Expr::make_variable_assign("v", Expr::make_lit_int(4));
  EXPECT_EQ(show(eval_simple_expr(assign, nullptr, {}, {})), "Int(4)");
  // A build error is reported as it stands, without a cause.
  const Expr broken = Expr::make_parsing_error("Unknown function foo");
  const Result<Value> r = eval_simple_expr(broken, nullptr, {}, {});
  ASSERT_FALSE(r);
  // The chain holds the build error's text and nothing else.
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Unknown function foo"});
}

// Shapes that the single-value path must never meet: contradictory or NaN clamp bounds, a
// two-argument log built directly, Cons, whole queries, select and having nodes. Each throws
// InternalFailure instead of returning an error result.
TEST(EvalSimpleExpr, InternalFailures) {
  struct Case {
    std::string name;
    Expr expr;
  };
  std::vector<Case> cases;
  cases.push_back({"clamp min > max", parse("clamp(5, 3, 1)")});
  cases.push_back({"clamp NaN bound", parse("clamp(5, 0 / 0, 1)")});
  cases.push_back({"log", Expr::make_function({ast::core::ExprFuncDiscriminants::Log,
                                                [] {
                                                  std::vector<Expr> a;
                                                  a.push_back(Expr::make_lit_int(2));
                                                  a.push_back(Expr::make_lit_int(8));
                                                  return a;
                                                }()})});
  cases.push_back({"cons", Expr::make_binary(Expr::Kind::Cons, Expr::make_lit_int(1), Expr::make_lit_int(2))});
  cases.push_back({"full query", Expr::make_full_query({})});
  cases.push_back({"select", Expr::make_select({})});
  cases.push_back({"having", Expr::make_having({ast::core::HavingExprType::MAX,
                                                std::make_unique<Expr>(Expr::make_lit_int(1))})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The (void) cast discards the result, which is never produced because the call throws.
    EXPECT_THROW((void)eval_simple_expr(c.expr, nullptr, {}, {}), InternalFailure);
  }
}

// round moves halves away from zero (2.5 to 3, -2.5 to -3). signum follows the sign bit, so 0
// gives 1 and -0.0 gives -1. div_euclid keeps the remainder non-negative: -7 = 2 * -4 + 1 gives
// -4, and 7 = -2 * -3 + 1 gives -3. One-argument functions report a bare "Cannot apply function",
// while the two-argument ones add the conversion that failed.
TEST(EvalSimpleExpr, Mathematics) {
  run_rows({
      {"floor(-1.5)", "Num(-2.0)"},
      {"ceil(-1.5)", "Num(-1.0)"},
      {"round(2.5)", "Num(3.0)"},
      {"round(-2.5)", "Num(-3.0)"},
      {"trunc(-1.7)", "Num(-1.0)"},
      {"fract(-1.25)", "Num(-0.25)"},
      {"abs(-3)", "Num(3.0)"},
      {"signum(0)", "Num(1.0)"},
      {"signum(-0.0)", "Num(-1.0)"},
      {"signum(0 / 0)", "Num(NaN)"},
      {"sqrt(-1)", "Num(NaN)"},
      {"sqrt(16)", "Num(4.0)"},
      {"exp(0)", "Num(1.0)"},
      {"exp_2(3)", "Num(8.0)"},
      {"ln(0)", "Num(-inf)"},
      {"ln(-1)", "Num(NaN)"},
      {"log_2(8)", "Num(3.0)"},
      {"log_10(1000)", "Num(3.0)"},
      {"sin(0)", "Num(0.0)"},
      {"cos(0)", "Num(1.0)"},
      {"tan(0)", "Num(0.0)"},
      {"asin(2)", "Num(NaN)"},
      {"acos(1)", "Num(0.0)"},
      {"atan(0)", "Num(0.0)"},
      {"expm_1(0)", "Num(0.0)"},
      {"ln_1_p(0)", "Num(0.0)"},
      {"ln_1_p(-1)", "Num(-inf)"},
      {"sinh(0)", "Num(0.0)"},
      {"cosh(0)", "Num(1.0)"},
      {"asinh(-0.0)", "Num(-0.0)"},
      {"acosh(0.5)", "Num(NaN)"},
      {"acosh(1)", "Num(0.0)"},
      {"atanh(0)", "Num(0.0)"},
      {"atanh(1)", "Num(inf)"},
      {"exp(1 / 0)", "Num(inf)"},
      {"div_euclid(-7, 2)", "Num(-4.0)"},
      {"div_euclid(7, -2)", "Num(-3.0)"},
      {"div_euclid(7, 2)", "Num(3.0)"},
      {"rem_euclid(-7, 2)", "Num(1.0)"},
      {"rem_euclid(7, -2)", "Num(1.0)"},
      {"rem_euclid(1, 0)", "Num(NaN)"},
      {"powf(2, 10)", "Num(1024.0)"},
      {"2 ^ 0.5 > 1.41", "Bool(true)"},
      {"clamp(5, 1, 3)", "Num(3.0)"},
      {"clamp(0, 1, 3)", "Num(1.0)"},
      {"clamp(2, 1, 3)", "Num(2.0)"},
      {"clamp(0 / 0, 1, 3)", "Num(NaN)"},
      {"floor('a')", "error: Cannot apply function"},
      {"clamp('a', 1, 3)", "error: Cannot apply function"},
      {"powf('a', 1)", "error: Cannot apply function: Cannot convert Str(\"a\") to Float"},
      {"powf(1, null)", "error: Cannot apply function: Cannot convert None to Float"},
      {"div_euclid(true, 'x')", "error: Cannot apply function: Cannot convert Bool(true) to Float"},
  });
}

// Without observation dates in the context, an aggregation cannot find its window and fails before
// selecting any event.
TEST(EvalSimpleExpr, AggregationsWaitForTheirPath) {
  EXPECT_EQ(eval_text("count(x) over past"), "error: Cannot extract date");
}

// --- Lookups ---------------------------------------------------------------

class Lookups : public ::testing::Test {
 protected:
  // The store is given filter_events_by_condition, so its filter_events runs this evaluator (see
  // StoreFilterRunsTheEvaluator). e0 is a refund with a null amount, e1 a purchase with nested,
  // list and null attributes, and the 11:00 purchase has no id and no attributes.
  Lookups() : store_(event_store::MemoryEventStore(filter_events_by_condition)) {
    // amount is recorded null first, then as a number.
    for (std::string_view json : {
             R"({"event_type": "refund", "event_time": "2023-01-05 09:00:00", "entities": {"user": "u1", "device": "d1"},
                 "event_id": "e0", "attrs": {"amount": null}})",
             R"({"event_type": "purchase", "event_time": "2023-01-05 10:00:00", "entities": {"user": "u1"},
                 "event_id": "e1", "attrs": {"amount": 10, "name": "bob", "addr": {"city": "Paris"}, "tags": ["a", "b"],
                 "always_null": null}})",
             R"({"event_type": "purchase", "event_time": "2023-01-05 11:00:00", "entities": {}})",
         }) {
      // A failed insert is reported but does not stop construction, so later lookups would fail
      // with their own messages.
      Result<void> r = store_.insert(event_from(json));
      EXPECT_TRUE(r) << r.error().to_string();
    }
    e0_ = store_.get_event_by_id("e0");
    e1_ = store_.get_event_by_id("e1");
    // The id-less event is the last inserted and has the latest time, and it is taken as the last
    // of all_events.
    bare_ = store_.all_events().value().back();
    // Only the store is set here. Tests add entities, observation times or plans to copies of
    // ctx_.
    ctx_.store = &store_;
  }

  // The store owns the events, and the three pointers below point into it for the fixture's
  // lifetime.
  event_store::EventStoreImpl store_;
  const Event* e0_ = nullptr;
  const Event* e1_ = nullptr;
  const Event* bare_ = nullptr;
  EvalContext ctx_;
};

TEST_F(Lookups, AttributesUntypedAndTyped) {
  // amount was given as the JSON integer 10 but reads as Num(10.0), so an integer list is refused
  // while a float list matches.
  const std::vector<Row> on_e1 = {
      {"amount", "Num(10.0)"},
      {"amount * 2 + 1", "Num(21.0)"},
      {"name", "Str(\"bob\")"},
      {"name = 'bob'", "Bool(true)"},
      {"addr.city", "Str(\"Paris\")"},
      {"tags", "VecStr([\"a\", \"b\"])"},
      {"always_null", "None"},
      {"entities.user", "Str(\"u1\")"},
      {"entities.device", "None"},
      {"event_type", "Str(\"purchase\")"},
      {"event_id", "Str(\"e1\")"},
      {"event_time", "DateTime(2023-01-05T10:00:00)"},
      {"amount in (10, 20)",
       "error: Can only compare the values and lists of the same type. In your example the value is Num, and the "
       "list is VecInt"},
      {"amount in (10.0, 20.0)", "Bool(true)"},
  };
  const std::vector<Row> on_e0 = {
      // Recorded as {None, Num}: the value kind wins, the null is missing data.
      {"amount", "None"},
      {"amount in (10.0)", "Bool(false)"},
      {"amount not in (10.0)", "Bool(true)"},
      {"name", "None"},
      {"entities.device", "Str(\"d1\")"},
  };
  // With the plan built once and without it, the same answers.
  for (const bool planned : {false, true}) {
    SCOPED_TRACE(planned ? "planned" : "unplanned");
    // Each pair holds an event and a pointer to the rows expected on it.
    for (const auto& [event, rows] : {std::pair{e1_, &on_e1}, std::pair{e0_, &on_e0}}) {
      for (const Row& row : *rows) {
        SCOPED_TRACE(row.text);
        const Expr e = parse(row.text);
        // A plan is built for each expression against the store. With `planned` the context uses
        // it, and the answers must match the unplanned lookup, so a plan may only cache how to
        // look up, never change the result.
        EvalPlan plan = EvalPlan::build(e, &store_);
        // A copy, so ctx_ keeps no plan pointer between rows.
        EvalContext ctx = ctx_;
        if (planned) ctx.plan = &plan;
        EXPECT_EQ(show(eval_simple_expr(e, event, ctx, {})), row.expected);
      }
    }
  }
  // An event without an id renders as an empty string, not None.
  EXPECT_EQ(eval_text("event_id", bare_, ctx_), "Str(\"\")");
}

TEST_F(Lookups, AttributeErrors) {
  // The unknown-attribute message lists the schema grouped by event type. It is long, so only its
  // prefix and one event type's entry are checked.
  const std::string unknown = eval_text("nope", e1_, ctx_);
  EXPECT_EQ(unknown.rfind("error: Cannot find attribute name nope in the schema - available attributes are {", 0), 0u)
      << unknown;
  EXPECT_NE(unknown.find("\"purchase\": {"), std::string::npos) << unknown;
  EXPECT_NE(eval_text("addr.zip", e1_, ctx_).find("Cannot find attribute name addr.zip in the schema"),
            std::string::npos);
  EXPECT_EQ(eval_text("amount", nullptr, ctx_), "error: Event wasn't provided during the evaluation");
  // An attribute recorded only as null gives None even without an event, so the null-only kind is
  // settled before any event is needed.
  EXPECT_EQ(eval_text("always_null", nullptr, ctx_), "None");
  // With a bare context there is no store to consult for the attribute's kind.
  EXPECT_EQ(eval_text("amount", e1_, EvalContext{}), "error: event index needed");
  EXPECT_EQ(eval_text("entities.user", nullptr, ctx_), "error: Event should be provided to extract entities key");
  EXPECT_EQ(eval_text("event_type"), "error: Event wasn't provided during the evaluation");
  // obs_dt needs an observation time, which these defaults never set.
  EXPECT_EQ(eval_text("obs_dt"), "error: Need observation date here");
}

// Typed attribute nodes ignore their declared kind and return whatever value is stored. A path
// through a string, or a missing path, gives None. An empty context works here, so these nodes
// never consult the store, but they still need an event.
TEST_F(Lookups, TypedNodesReadWhateverIsStored) {
  struct Case {
    Expr::Kind kind;
    std::vector<std::string> key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Expr::Kind::AttrNum, {"name"}, "Str(\"bob\")"},
      {Expr::Kind::AttrStr, {"addr", "city"}, "Str(\"Paris\")"},
      {Expr::Kind::AttrStr, {"name", "x"}, "None"},
      {Expr::Kind::AttrBool, {"missing"}, "None"},
      {Expr::Kind::AttrVecStr, {"tags"}, "VecStr([\"a\", \"b\"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Expr e = Expr::make_attr(c.kind, AttributeKey{c.key});
    EXPECT_EQ(show(eval_simple_expr(e, e1_, {}, {})), c.expected);
    EXPECT_EQ(show(eval_simple_expr(e, nullptr, {}, {})), "error: Event wasn't provided during the evaluation");
  }
}

TEST_F(Lookups, ContextAttributesVariablesAndEntities) {
  const DateTime obs(1672912800, 0);  // 2023-01-05 10:00
  VariableValues vars;
  // Variable values are keyed by name, then by the exact observation date-time.
  vars["v"][obs] = Value::Int(7);
  const event::Entities u9{{event::EntityType("user"), event::EntityID("u9")}};
  const obs_dates::ObservationTime at_obs{obs, std::nullopt};
  EvalContext ctx = ctx_;
  ctx.entities = &u9;
  ctx.obs_time = &at_obs;
  // ctx.event is e1 while the evaluated event is e0. So @amount reads e1 (10), plain entities.user
  // reads e0, and @entities.* reads ctx.entities (u9).
  ctx.event = e1_;
  run_rows(
      {
          {"@v", "Int(7)"},
          {"@v + 1", "Num(8.0)"},
          {"@entities.user", "Str(\"u9\")"},
          {"@entities.device",
           "error: Cannot find entity type EntityType(\"device\") to evaluate expression "
           "ContextAttr(Nested([\"entities\", \"device\"]))"},
          // Not a variable: the observation's event, typed by the store.
          {"@amount", "Num(10.0)"},
          {"@addr.city", "Str(\"Paris\")"},
          // Inside an aggregation's condition the event's own id is read.
          {"entities.user", "Str(\"u1\")"},
      },
      e0_, ctx, vars);

  // A variable without a value at this date falls back to the event.
  EvalContext later = ctx;
  // One second after the stored date the variable has no value: lookup needs the exact time.
  // @amount then falls back to ctx.event's amount, Num(10.0), not the variable's Int(1).
  const obs_dates::ObservationTime after_obs{DateTime(obs.seconds_since_epoch() + 1, 0), std::nullopt};
  later.obs_time = &after_obs;
  VariableValues amount_var;
  amount_var["amount"][obs] = Value::Int(1);
  EXPECT_EQ(eval_text("@amount", nullptr, later, amount_var), "Num(10.0)");

  EvalContext no_obs = ctx;
  no_obs.obs_time = nullptr;
  // A variable cannot be read at all without an observation time, even though one is stored.
  EXPECT_EQ(eval_text("@v", nullptr, no_obs, vars),
            "error: Cannot evaluate a variable Single(\"v\") without an observation date");
  EvalContext no_event = ctx;
  no_event.event = nullptr;
  // Without a variable value or a context event, the context attribute has nothing to read.
  EXPECT_EQ(eval_text("@amount", nullptr, no_event, vars),
            "error: Context needed to evaluate context attributes Single(\"amount\") when evaluating expression "
            "ContextAttr(Single(\"amount\"))");
  // ctx_ sets no entities, so every @entities lookup fails this way.
  EXPECT_EQ(eval_text("@entities.user", nullptr, ctx_), "error: Entities needed");

  // Entity-id nodes read the context's entities only: u9 is found, and a type absent from it
  // fails.
  const Expr entity_user = Expr::make_entity_id(event::EntityType("user"));
  const Expr entity_shop = Expr::make_entity_id(event::EntityType("shop"));
  EXPECT_EQ(show(eval_simple_expr(entity_user, nullptr, ctx, {})), "Str(\"u9\")");
  EXPECT_EQ(show(eval_simple_expr(entity_shop, nullptr, ctx, {})),
            "error: Cannot extract entity type EntityType(\"shop\")");
  EXPECT_EQ(show(eval_simple_expr(entity_user, nullptr, ctx_, {})), "error: Entities needed");
}

// An empty set cannot be guessed. Any real value kind makes the attribute a normal lookup, and
// NotCalculatedYet counts like None. The two Wildcard/None sets differ only in the order they are
// listed in, yet give different answers, so that order decides.
TEST(ChooseUntypedKind, ValueKindsWinOverMissingData) {
  using U = EvalPlan::Untyped;
  using T = ValueType;
  struct Case {
    event_store::ValueTypeSet kinds;
    U expected;
  };
  const std::vector<Case> cases = {
      {{}, U::Unguessable},
      {{T::Num}, U::Attribute},
      {{T::None, T::Num}, U::Attribute},
      {{T::NotCalculatedYet, T::Wildcard, T::Str}, U::Attribute},
      {{T::None}, U::None},
      {{T::NotCalculatedYet}, U::None},
      {{T::Wildcard, T::None}, U::Wildcard},
      {{T::None, T::Wildcard}, U::None},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index names the failing case.
    SCOPED_TRACE(i);
    EXPECT_EQ(choose_untyped_kind(cases[i].kinds), cases[i].expected);
  }
}

// --- Event selection ---------------------------------------------------------

TEST(CheckEventTypeIndex, FirstEqualityThroughConjunctions) {
  // Only `event_type = <text literal>` counts, on either side, and the first one found through
  // `and` chains, nested ones included. or, !=, in and a comparison against an attribute give no
  // type.
  struct Case {
    std::string_view where;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"event_type = 'a' and amount > 1", "a"},
      {"amount > 1 and 'a' = event_type", "a"},
      {"event_type = 'a' and event_type = 'b'", "a"},
      {"amount > 1 and (event_type = 'b' and x = 1)", "b"},
      {"event_type = 'a' or event_type = 'b'", std::nullopt},
      {"event_type != 'a'", std::nullopt},
      {"event_type in ('a')", std::nullopt},
      {"name = 'a'", std::nullopt},
      {"event_type = name", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Expr cond = parse(c.where);
    EXPECT_EQ(event_index::check_event_type_index(cond), c.want);
    // The same condition as an aggregation's where clause must give the same type.
    const Expr agg = parse("count(x) over past where " + std::string(c.where));
    ASSERT_EQ(agg.kind(), Expr::Kind::Aggr);
    EXPECT_EQ(event_index::check_agg_event_type_index(agg.aggr()), c.want);
  }
  // The from clause wins whatever the condition says.
  const Expr from = parse("count(x) over past from b where event_type = 'a'");
  ASSERT_EQ(from.kind(), Expr::Kind::Aggr);
  // The from clause's type is taken even though the where clause names another.
  EXPECT_EQ(event_index::check_agg_event_type_index(from.aggr()), "b");
  // No where and no from: no type.
  EXPECT_EQ(event_index::check_agg_event_type_index(parse("count(x) over past").aggr()), std::nullopt);
}

class Selection : public ::testing::Test {
 protected:
  // The store has no filter function. The events sit around 2023-01-04, the day before the
  // window's observation time: one refund, purchases at both midnights and at 23:59:59.5, one
  // purchase without entities, one with an experiment id, and one device-only view.
  Selection() : store_(event_store::MemoryEventStore()) {
    for (std::string_view json : {
             R"({"event_type": "refund", "event_time": "2023-01-04 10:00:00", "entities": {"user": "u1", "device": "d7"}, "event_id": "r1"})",
             R"({"event_type": "purchase", "event_time": "2023-01-04 11:00:00", "entities": {"user": "u2"}, "event_id": "p2"})",
             R"({"event_type": "purchase", "event_time": "2023-01-04 12:00:00", "entities": {}, "event_id": "b1"})",
             R"({"event_type": "purchase", "event_time": "2023-01-04 13:00:00", "entities": {"user": "u1"}, "event_id": "x1", "experiment_id": "x"})",
             R"({"event_type": "view", "event_time": "2023-01-04 14:00:00", "entities": {"device": "d7"}, "event_id": "v1"})",
             R"({"event_type": "purchase", "event_time": "2023-01-04 23:59:59.500", "entities": {"user": "u1"}, "event_id": "p1"})",
             R"({"event_type": "purchase", "event_time": "2023-01-05 00:00:00", "entities": {"user": "u1"}, "event_id": "m1"})",
             R"({"event_type": "purchase", "event_time": "2023-01-04 00:00:00", "entities": {"user": "u1"}, "event_id": "m0"})",
         }) {
      Result<void> r = store_.insert(event_from(json));
      EXPECT_TRUE(r) << r.error().to_string();
    }
    // The config is default-built: with it the window's start is included and its end excluded, as
    // the first Selection cases show.
    ctx_.store = &store_;
    ctx_.query_config = &config_;
    ctx_.entities = &key_;
    ctx_.event_scope = &users_;
  }

  // Builds a related-entities scope from entity type names.
  static event_index::EventScopeConfig related(std::vector<std::string> types) {
    event_index::EventScopeConfig::RelatedEntitiesEvents r;
    for (const std::string& t : types) r.entity_types.emplace_back(t);
    return {r};
  }

  // The ids of the selected events in order, "absent", or "" for none.
  std::string select(std::string_view agg_text, const EvalContext& ctx) {
    // The window is materialized at 2023-01-05 10:00, that is Date(19362) plus 36000 seconds.
    const Expr agg = parse(agg_text);
    EXPECT_EQ(agg.kind(), Expr::Kind::Aggr);
    const std::optional<interval::NaiveDateTimeInterval> window = agg.aggr().when.materialize_interval(
        DateTime::from_date(platform::Date(19362), 36000), eval_window_bound);  // 2023-01-05 10:00
    EXPECT_TRUE(window);
    const event_store::TimeGroupedEvents groups = extract_interval_events(agg.aggr(), ctx, *window);
    // "absent" means no groups at all, unlike "", a selection that matched nothing.
    if (!groups) return "absent";
    std::string out;
    // Events come out in time order, as m0 before r1 in the results shows.
    for (const Event* e : event_index::concat_events(groups)) {
      if (!out.empty()) out += ",";
      // An event without an id would show as "?".
      out += e->event_id().value_or("?");
    }
    return out;
  }

  event_store::EventStoreImpl store_;
  event_index::QueryConfig config_;
  // The entity key has device d7 and user u1. Only the types named in a case's scope are used from
  // it.
  const event::Entities key_{{event::EntityType("device"), event::EntityID("d7")},
                             {event::EntityType("user"), event::EntityID("u1")}};
  const event_index::EventScopeConfig users_ = related({"user"});
  const event_index::EventScopeConfig all_events_{event_index::EventScopeConfig::AllEvents{}};
  // Declared after the members it points to, so they exist before the constructor body wires them
  // in.
  EvalContext ctx_;
};

TEST_F(Selection, RelatedEntitiesAndEventTypes) {
  struct Case {
    std::string label;
    std::vector<std::string> scope;
    std::string_view agg;
    std::string want;
  };
  // Yesterday runs from 2023-01-04 00:00 to 2023-01-05 00:00: m0 at the start is in, m1 at the end
  // is out. b1, which has no entities, is selected under every related scope here, x1 with its
  // experiment id never, and p2 (user u2) and the device-only v1 not under the user scope. The
  // from clause wins over where, as in the event-type index. Last 11 hours runs from 23:00, taking
  // p1 and m1.
  const Case cases[] = {
      // The whole day of yesterday, 23:59:59.5 included, next midnight out.
      {"user only", {"user"}, "count(x) over yesterday", "m0,r1,b1,p1"},
      {"typed by where", {"user"}, "count(x) over yesterday where event_type = 'refund'", "r1"},
      {"typed by from", {"user"}, "count(x) over yesterday from purchase where event_type = 'refund'", "m0,b1,p1"},
      {"a type nobody has: none, not absent", {"user"}, "count(x) over yesterday where event_type = 'zzz'", ""},
      {"both entities: the intersection", {"user", "device"}, "count(x) over yesterday", "r1,b1"},
      // The typed index would let device d7 (no purchase) pass u1's purchases.
      {"both entities, typed", {"user", "device"}, "count(x) over yesterday where event_type = 'purchase'", "b1"},
      {"no listed type: an empty key", {"shop"}, "count(x) over yesterday", "b1"},
      {"fixed window", {"user"}, "count(x) over last 11 hours", "p1,m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EvalContext ctx = ctx_;
    const event_index::EventScopeConfig scope = related(c.scope);
    ctx.event_scope = &scope;
    EXPECT_EQ(select(c.agg, ctx), c.want);
    // The plan's event type gives the same events.
    const Expr agg = parse(c.agg);
    // The plan carries the event type found at build time, and the selection with it must not
    // differ.
    EvalPlan plan = EvalPlan::build(agg, &store_);
    ctx.plan = &plan;
    EXPECT_EQ(select(c.agg, ctx), c.want);
  }
}

TEST_F(Selection, EdgeRulesExperimentsAndAllEvents) {
  // With the start excluded and the end included, 00:00 of the day moves out
  // and the next midnight in; 23:59:59.5 stays either way.
  event_index::QueryConfig include{.parallel = false, .include_events_on_obs_date = true};
  EvalContext ctx = ctx_;
  ctx.query_config = &include;
  EXPECT_EQ(select("count(x) over yesterday", ctx), "r1,b1,p1,m1");

  ctx = ctx_;
  const std::string experiment = "x";
  // With the experiment set to "x", x1 is selected too, in its 13:00 place.
  ctx.experiment_id = &experiment;
  EXPECT_EQ(select("count(x) over yesterday", ctx), "m0,r1,b1,x1,p1");

  // All events: the events with entities, both edges in; from clause and
  // experiment ignored.
  ctx.event_scope = &all_events_;
  // The all-events scope ignores the entity key, so p2 and v1 appear, and the next midnight is in.
  // b1 and x1 stay out.
  EXPECT_EQ(select("count(x) over yesterday from refund", ctx), "m0,r1,p2,v1,p1,m1");
}

// The same buffer is passed three times. Each call replaces its content rather than adding to it,
// and a failed call leaves it empty instead of holding the earlier four events.
TEST_F(Selection, ABufferReusedAcrossDatesHoldsOnlyTheLastAnswer) {
  const Expr all = parse("count(x) over yesterday");
  const Expr none = parse("count(x) over yesterday where event_type = 'zzz'");
  // 2023-01-04 (day 19361) to 2023-01-05, which holds m0, r1, b1 and p1 under the default rule.
  const interval::NaiveDateTimeInterval day{DateTime::from_date(platform::Date(19361)),
                                            DateTime::from_date(platform::Date(19362))};
  event_store::TimeGroups buffer;
  ASSERT_TRUE(extract_interval_events(all.aggr(), ctx_, day, buffer));
  EXPECT_EQ(buffer.event_count(), 4u);
  ASSERT_TRUE(extract_interval_events(none.aggr(), ctx_, day, buffer));
  EXPECT_EQ(buffer.event_count(), 0u);
  ASSERT_TRUE(extract_interval_events(all.aggr(), ctx_, day, buffer));
  EvalContext no_scope = ctx_;
  no_scope.event_scope = nullptr;
  EXPECT_FALSE(extract_interval_events(all.aggr(), no_scope, day, buffer));
  EXPECT_TRUE(buffer.empty());
}

// Each case clears one pointer from an otherwise complete context. Every one yields no groups at
// all, even the all-events scope, which needs no entity key but still needs the store.
TEST_F(Selection, MissingPiecesSelectNothing) {
  struct Case {
    std::string label;
    EvalContext ctx;
  };
  std::vector<Case> cases;
  cases.push_back({"no scope", ctx_});
  cases.back().ctx.event_scope = nullptr;
  cases.push_back({"no entity key", ctx_});
  cases.back().ctx.entities = nullptr;
  cases.push_back({"no store", ctx_});
  cases.back().ctx.store = nullptr;
  cases.push_back({"no configuration", ctx_});
  cases.back().ctx.query_config = nullptr;
  cases.push_back({"all events without store", ctx_});
  cases.back().ctx.event_scope = &all_events_;
  cases.back().ctx.store = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(select("count(x) over yesterday where event_type = 'purchase'", c.ctx), "absent");
  }
}

// --- The per-date loop -----------------------------------------------------

obs_dates::ObservationTime obs(int64_t secs, std::optional<std::string> event_id = std::nullopt) {
  // An observation at whole seconds, optionally tied to an event id.
  return {DateTime(secs, 0), std::move(event_id)};
}

// The values by date-time, ascending: "secs=value; ...".
std::string show(const Result<ObsDateValues>& r) {
  // The rows are sorted before rendering, so the string is ascending by date-time whatever order
  // the result holds them in.
  if (!r) return "error: " + r.error().to_string();
  std::vector<std::pair<DateTime, std::string>> rows;
  for (const auto& [t, v] : *r) rows.emplace_back(t, platform::debug_string(v));
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& [t, v] : rows) {
    if (!out.empty()) out += "; ";
    out += std::to_string(t.seconds_since_epoch()) + "=" + v;
  }
  return out;
}

TEST_F(Lookups, PerDateLoop) {
  // v has values only at 100 and 200 seconds, the two dates the cases use.
  VariableValues vars;
  vars["v"][DateTime(100, 0)] = Value::Int(1);
  vars["v"][DateTime(200, 0)] = Value::Int(2);
  struct Case {
    std::string label;
    std::optional<obs_dates::ObsDate> dates;
    std::string_view feature;
    std::string want;
  };
  // Each observation date gets its own value. Two observations at one time yield a single entry,
  // that of the later-listed one (e0). An unknown event id means no event, which only matters when
  // the feature reads the event. One failing date fails the whole result.
  const std::vector<Case> cases = {
      {"no dates", std::nullopt, "1", "error: need observation dates"},
      {"empty list", obs_dates::ObsDate{}, "event_type", ""},
      {"each date's time", obs_dates::ObsDate{obs(200), obs(100)}, "obs_dt", "100=DateTime(1970-01-01T00:01:40); 200=DateTime(1970-01-01T00:03:20)"},
      {"each date's variable", obs_dates::ObsDate{obs(100), obs(200)}, "@v * 10", "100=Num(10.0); 200=Num(20.0)"},
      {"the observation's event", obs_dates::ObsDate{obs(100, "e1"), obs(200, "e0")}, "event_type",
       "100=Str(\"purchase\"); 200=Str(\"refund\")"},
      {"the later of equal times wins", obs_dates::ObsDate{obs(100, "e1"), obs(100, "e0")}, "event_id",
       "100=Str(\"e0\")"},
      {"an unknown id: no event", obs_dates::ObsDate{obs(100, "nope")}, "1 + 1", "100=Num(2.0)"},
      {"no event where one is needed", obs_dates::ObsDate{obs(100), obs(200, "e1")}, "event_type",
       "error: Cannot evaluate expression EventType: Event wasn't provided during the evaluation"},
      {"the first failure ends the loop", obs_dates::ObsDate{obs(100, "e1"), obs(200, "nope")}, "event_type",
       "error: Cannot evaluate expression EventType: Event wasn't provided during the evaluation"},
      // Without an event scope no window has events: the sliding count
      // gives its empty Int 0, the wrapped one the same count plus 0, the
      // grouped one (date by date) None for the absent selection.
      {"wrapped aggregation: per date", obs_dates::ObsDate{obs(100)}, "count(x) over past + 0", "100=Num(0.0)"},
      {"bare aggregation: sliding", obs_dates::ObsDate{obs(100)}, "count(x) over past", "100=Int(0)"},
      {"grouped aggregation: per date", obs_dates::ObsDate{obs(100)}, "count(x) over past group by y", "100=None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EvalContext ctx = ctx_;
    // Dates are set only when given, so "no dates" reaches the loop without any.
    if (c.dates) ctx.obs_dates = *c.dates;
    const Expr e = parse(c.feature);
    EXPECT_EQ(show(eval_context_dispatcher(e, ctx, vars)), c.want);
  }
  const obs_dates::ObsDate one{obs(100, "e1")};
  EvalContext no_store;
  no_store.obs_dates = one;
  // Even a constant needs the store here: the check comes before any evaluation.
  EXPECT_EQ(show(eval_expr_many_obsdates(no_store, parse("1"), {})), "error: index needed");
}

// Last 2 hours from 10:00 holds e0 at 09:00 and e1 exactly at the end. Excluding the end counts 1,
// including it counts 2. The bare aggregation renders Int(n) and the wrapped one Num(n.0), hence
// the two substring checks.
TEST_F(Lookups, PerDateAggregationsKeepTheQueryEdgeRule) {
  // e1 lies exactly at the observation time, e0 an hour before it.
  const DateTime at_e1(1672912800, 0);  // 2023-01-05 10:00
  for (const bool include : {false, true}) {
    SCOPED_TRACE(include ? "end included" : "end excluded");
    const event_index::QueryConfig config{.parallel = false, .include_events_on_obs_date = include};
    const event_index::EventScopeConfig users{
        event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
    const event::Entities u1{{event::EntityType("user"), event::EntityID("u1")}};
    const obs_dates::ObsDate dates{{at_e1, std::nullopt}};
    EvalContext ctx = ctx_;
    ctx.query_config = &config;
    ctx.event_scope = &users;
    ctx.entities = &u1;
    ctx.obs_dates = dates;
    const std::string want = include ? "2" : "1";
    const std::string bare = show(eval_context_dispatcher(parse("count(event_id) over last 2 hours"), ctx, {}));
    const std::string wrapped =
        show(eval_context_dispatcher(parse("count(event_id) over last 2 hours + 0"), ctx, {}));
    EXPECT_NE(bare.find("(" + want), std::string::npos) << bare;
    EXPECT_NE(wrapped.find("(" + want + ".0)"), std::string::npos) << wrapped;
  }
}

// The dates are sorted ascending with duplicates kept. Without dates the call fails.
TEST(GetSortedObsDates, StableAscending) {
  EvalContext ctx;
  EXPECT_EQ(ctx.get_sorted_obs_dates().error().to_string(), "Needs observation datest");
  const obs_dates::ObsDate dates{obs(300, "a"), obs(100), obs(300, "b")};
  ctx.obs_dates = dates;
  EXPECT_EQ(ctx.get_sorted_obs_dates().value(),
            (std::vector<DateTime>{DateTime(100, 0), DateTime(300, 0), DateTime(300, 0)}));
}

// --- The store's filter ----------------------------------------------------

TEST_F(Lookups, StoreFilterRunsTheEvaluator) {
  struct Case {
    std::string_view condition;
    std::string want;  // ids in insertion order ("-" for none), or the error
  };
  // The filter visits the events in insertion order: e0, e1, then the id-less purchase, shown as
  // "-". e0's null amount makes `amount > 5` fail before e1 is reached, and coalesce avoids that
  // failure. A non-bool condition selects nothing instead of failing.
  const Case cases[] = {
      {"coalesce(amount, 0) > 5", "e1"},
      {"event_type = 'purchase'", "e1,-"},
      {"coalesce(amount, 0) * 2 + 1 > 3 and name in ('bob', 'ann')", "e1"},
      // Ordering a missing value is an error, and it ends the scan.
      {"amount > 5", "error: Cannot apply function"},
      {"entities.device = 'd1'", "e0"},
      {"amount", ""},  // numbers are not true
      {"nope = 1", "error: Cannot find attribute name nope in the schema"},
      {"obs_dt = 1", "error: Need observation date here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    const Expr cond = parse(c.condition);
    Result<std::vector<const Event*>> r = store_.filter_events(cond, event_index::QueryConfig{}, {}, nullptr);
    if (!r) {
      // Errors are compared by prefix, since their full forms carry more text.
      EXPECT_EQ(("error: " + r.error().to_string()).rfind(c.want, 0), 0u) << r.error().to_string();
      continue;
    }
    std::string ids;
    for (const Event* e : *r) ids += (ids.empty() ? "" : ",") + std::string(e->event_id().value_or("-"));
    EXPECT_EQ(ids, c.want);
  }
}

// --- Depth -----------------------------------------------------------------

// Runs `f` on a thread with a stack of `bytes`, half what a pool worker has.
void on_small_stack(size_t bytes, void (*f)(void*), void* arg) {
  struct Call {
    void (*f)(void*);
    void* arg;
  } call{f, arg};
  pthread_attr_t attr;
  // An ASSERT here returns early, so on failure no thread is created and none is joined.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->f(c->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Sanitizers make every frame many times larger (some ten times under the
// address sanitizer); the bound is about
// plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSmallStack = size_t{64} << 20;
#else
// 2 << 20 bytes is 2 MiB; the sanitizer builds get 64 MiB.
constexpr size_t kSmallStack = size_t{2} << 20;
#endif

TEST(EvalSimpleExpr, TreesAtTheDepthBoundEvaluateOnASmallStack) {
  // Every shape below reaches exactly the depth bound. The sum row expects 1000.0 from n ones, so
  // it holds only while the bound is 1000.
  const size_t n = ast::core::kMaxTreeDepth;
  auto chain = [](const char* op, const char* term, size_t terms) {
    std::string text = term;
    for (size_t i = 1; i < terms; ++i) (text += op) += term;
    return text;
  };
  // Calls nest deeper than the parser reads them; built directly.
  Expr nested = Expr::make_lit_int(-1);
  // n - 1 abs calls around the -1 leaf give depth n and evaluate to 1.0.
  for (size_t i = 1; i < n; ++i) {
    std::vector<Expr> args;
    args.push_back(std::move(nested));
    nested = Expr::make_function({ast::core::ExprFuncDiscriminants::Abs, std::move(args)});
  }
  ASSERT_EQ(nested.depth(), n);
  struct Case {
    std::string text;
    std::string want;
    std::string got;
  };
  // A product of n - 1 ones under a comparison adds one level, reaching depth n as well.
  std::vector<Case> cases = {
      {chain(" + ", "1", n), "Num(1000.0)", ""},
      {chain(" and ", "true", n), "Bool(true)", ""},
      {chain(" * ", "1", n - 1) + " > 0", "Bool(true)", ""},
      {"abs(...)", "Num(1.0)", ""},
  };
  for (Case& c : cases) {
    // "abs(...)" is only a marker that selects the directly built tree; every other text is
    // parsed.
    const Result<Expr> e = c.text == "abs(...)" ? Result<Expr>(nested.clone()) : Expr::from_str(c.text);
    ASSERT_TRUE(e) << c.text.substr(0, 30);
    ASSERT_EQ(e->depth(), n);
    struct Arg {
      const Expr* e;
      std::string* out;
    } arg{&*e, &c.got};
    on_small_stack(
        kSmallStack,
        [](void* p) {
          // The thread only records the rendered result. The comparisons happen on the test's own
          // thread afterwards.
          auto* a = static_cast<Arg*>(p);
          *a->out = show(eval_simple_expr(*a->e, nullptr, {}, {}));
        },
        &arg);
  }
  // Failing texts are long chains, so the trace shows only their first 30 characters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace veltrane::eval
