/*
 * Tests the expression tree: debug printing, deep copy, equality, depth, payload and arity checks,
 * kind names and the float wrapper's order. Small helpers build untyped attributes, boxed
 * children, function calls and argument lists. Two aggregation builders fill every clause or a
 * between-dates window, so printing, copying and depth all meet nested optional parts. Expected
 * texts use a Debug-like form in which optional parts print as Some(...) or None.
 */
#include "engine/ast/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/debug.h"

namespace veltrane::ast::core {
namespace {

using K = Expr::Kind;

// An untyped attribute on a single-part key, which prints as AttrUntyped(Single("name")).
Expr attr(std::string name) { return Expr::make_attr(K::AttrUntyped, event::AttributeKey{{std::move(name)}}); }
// Children sit behind owning ExprPtr pointers, so subexpressions are boxed before they go into an
// AggrExpr or HavingExpr.
ExprPtr box(Expr e) { return std::make_unique<Expr>(std::move(e)); }
std::string dbg(const Expr& e) { return platform::debug_string(e); }

Expr call(ExprFuncDiscriminants kind, std::vector<Expr> args) {
  return Expr::make_function(ExprFunc{kind, std::move(args)});
}

// Moves each argument into the vector through a fold, since an initializer list only allows
// copying from its elements.
template <typename... E>
std::vector<Expr> list(E... es) {
  std::vector<Expr> out;
  (out.push_back(std::move(es)), ...);
  return out;
}

// An aggregation with every clause: sum(amount) over last 7 days from
// purchase where amount > 1 group by country having max amount.
Expr full_aggregation() {
  // Fields in order: function, argument, source event type, window, group-by, condition, having.
  // Here every one is set, so each prints as Some(...).
  return Expr::make_aggr(AggrExpr{
      AggregateFunction{AggregateFunction::Kind::Sum, nullptr},
      box(attr("amount")),
      "purchase",
      interval::NewInterval{interval::FixedInterval{interval::Direction::Last, 7, interval::Unit::Day}},
      box(attr("country")),
      box(Expr::make_binary(K::Greater, attr("amount"), Expr::make_lit_int(1))),
      HavingExpr{HavingExprType::MAX, box(attr("amount"))},
  });
}

Expr nth_between_aggregation() {
  // The Nth function carries its own boxed argument (2). The window runs from the observation date
  // minus 7 to the observation date, and null pointers and nullopt print as None.
  return Expr::make_aggr(AggrExpr{
      AggregateFunction{AggregateFunction::Kind::Nth, box(Expr::make_lit_int(2))},
      box(attr("price")),
      std::nullopt,
      interval::NewInterval{interval::BetweenDatesExpressions(
          box(Expr::make_binary(K::Sub, Expr::make_leaf(K::ObservationDate), Expr::make_lit_int(7))),
          box(Expr::make_leaf(K::ObservationDate)))},
      nullptr,
      nullptr,
      std::nullopt,
  });
}

TEST(ExprDebug, PrintedForms) {
  struct Case {
    Expr expr;
    std::string want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Case> cases;
  auto add = [&](Expr e, std::string want) { cases.push_back(Case{std::move(e), std::move(want)}); };

  add(full_aggregation(),
      "Aggr(AggrExpr { agg_func: Sum, agg_expr: AttrUntyped(Single(\"amount\")), from: Some(\"purchase\"), "
      "when: FixedInterval(FixedInterval { direction: Last, int: 7, unit: Day }), "
      "groupby: Some(AttrUntyped(Single(\"country\"))), "
      "cond: Some(Greater(AttrUntyped(Single(\"amount\")), LitInt(1))), "
      "having: Some(HavingExpr { typ: MAX, expr: AttrUntyped(Single(\"amount\")) }) })");
  add(nth_between_aggregation(),
      "Aggr(AggrExpr { agg_func: Nth(LitInt(2)), agg_expr: AttrUntyped(Single(\"price\")), from: None, "
      "when: BetweenDatesExpressions(BetweenDatesExpressions { from_date: Sub(ObservationDate, LitInt(7)), "
      "to_date: ObservationDate }), groupby: None, cond: None, having: None })");
  add(Expr::make_aggr(AggrExpr{AggregateFunction{AggregateFunction::Kind::Count, nullptr}, box(Expr::make_leaf(K::Wildcard)),
                               std::nullopt, interval::NewInterval{interval::OpenDirection::Past}, nullptr, nullptr,
                               std::nullopt}),
      "Aggr(AggrExpr { agg_func: Count, agg_expr: Wildcard, from: None, when: DirectionOnly(Past), "
      "groupby: None, cond: None, having: None })");

  // Floats in their wrapper.
  add(Expr::make_lit_num(2.0f), "LitNum(OrderedFloat(2.0))");
  // Numbers keep at least one fraction digit or use exponent form, so 2.0f prints as 2.0 and 1e-5f
  // as 1e-5.
  add(Expr::make_lit_num(0.1f), "LitNum(OrderedFloat(0.1))");
  add(Expr::make_lit_num(1e-5f), "LitNum(OrderedFloat(1e-5))");
  add(Expr::make_lit_num(1e16f), "LitNum(OrderedFloat(1e16))");
  add(Expr::make_lit_num(-0.0f), "LitNum(OrderedFloat(-0.0))");
  add(Expr::make_lit_num(nan), "LitNum(OrderedFloat(NaN))");
  add(Expr::make_lit_num(inf), "LitNum(OrderedFloat(inf))");
  add(Expr::make_lit_num(-inf), "LitNum(OrderedFloat(-inf))");
  add(Expr::make_tuple_num({OrderedFloat{1.5f}, OrderedFloat{2.0f}}),
      "TupleLitNum([OrderedFloat(1.5), OrderedFloat(2.0)])");

  // Texts: quote, backslash, tab, a combining acute accent, a single quote.
  add(Expr::make_lit_str("a\"b\\c\td\xcc\x81'"), "LitStr(\"a\\\"b\\\\c\\td\\u{301}'\")");
  add(Expr::make_lit_str(""), "LitStr(\"\")");
  add(Expr::make_parsing_error("not implemented foo"), "ParsingError(\"not implemented foo\")");

  // Dates and date-times with 0, 3, 6 and 9 fraction digits.
  const platform::Date day = *platform::Date::from_ymd(2023, 1, 5);
  add(Expr::make_lit_date(day), "LitDate(2023-01-05)");
  // from_date takes seconds into the day plus optional nanoseconds, so 36000 s is 10:00:00. The
  // fraction prints in groups of 3, 6 or 9 digits: 500,000,000 ns gives .500 and 250,000 ns gives
  // .000250.
  add(Expr::make_lit_datetime(platform::DateTime::from_date(day, 36000)), "LitDateTime(2023-01-05T10:00:00)");
  add(Expr::make_lit_datetime(platform::DateTime::from_date(day, 36000, 500'000'000)),
      "LitDateTime(2023-01-05T10:00:00.500)");
  add(Expr::make_lit_datetime(platform::DateTime::from_date(day, 36000, 250'000)),
      "LitDateTime(2023-01-05T10:00:00.000250)");
  add(Expr::make_lit_datetime(platform::DateTime::from_date(day, 36000, 123'456'789)),
      "LitDateTime(2023-01-05T10:00:00.123456789)");

  // Calls.
  add(call(ExprFuncDiscriminants::Now, {}), "Function(Now)");
  add(call(ExprFuncDiscriminants::CurrentDate, {}), "Function(CurrentDate)");
  add(call(ExprFuncDiscriminants::If,
           list(Expr::make_lit_bool(true), Expr::make_lit_int(1), Expr::make_lit_int(-1))),
      "Function(If(LitBool(true), LitInt(1), LitInt(-1)))");

  // Leaves, attributes, tuples, operators.
  add(Expr::make_leaf(K::EventType), "EventType");
  add(Expr::make_leaf(K::None), "None");
  add(Expr::make_entity_id(event::EntityType("user")), "EntityId(EntityType(\"user\"))");
  add(Expr::make_attr(K::AttrNum, event::AttributeKey{{"price"}}), "AttrNum(Single(\"price\"))");
  add(Expr::make_attr(K::ContextAttr, event::AttributeKey{{"entity", "user"}}),
      "ContextAttr(Nested([\"entity\", \"user\"]))");
  add(Expr::make_tuple_str({}), "TupleLitStr([])");
  add(Expr::make_tuple_bool({true, false}), "TupleLitBool([true, false])");
  add(Expr::make_binary(K::NotIn, Expr::make_leaf(K::EventType), Expr::make_tuple_int({1, -2})),
      "NotIn(EventType, TupleLitInt([1, -2]))");
  add(Expr::make_binary(K::Cons, Expr::make_leaf(K::EventTime), Expr::make_leaf(K::EventId)),
      "Cons(EventTime, EventId)");
  add(Expr::make_not(Expr::make_lit_bool(false)), "Not(LitBool(false))");
  add(Expr::make_having(HavingExpr{HavingExprType::MIN, box(attr("a"))}),
      "Having(HavingExpr { typ: MIN, expr: AttrUntyped(Single(\"a\")) })");
  add(Expr::make_alias("s", Expr::make_binary(K::Add, attr("a"), attr("b"))),
      "Alias(\"s\", Add(AttrUntyped(Single(\"a\")), AttrUntyped(Single(\"b\"))))");
  add(Expr::make_variable_assign("total", Expr::make_lit_int(5)), "VariableAssign(\"total\", LitInt(5))");
  add(Expr::make_select(SelectExpr{list(attr("a"), Expr::make_alias("y", attr("b")))}),
      "Select(SelectExpr { expressions: [AttrUntyped(Single(\"a\")), Alias(\"y\", AttrUntyped(Single(\"b\")))] })");
  add(Expr::make_full_query(FullQuery{}), "FullQuery(FullQuery { select_exprs: [] })");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(dbg(c.expr), c.want);
  }
}

TEST(ExprCopy, DeepCopyIsEqualAndIndependent) {
  std::vector<Expr> trees = list(full_aggregation(), nth_between_aggregation(),
                                 Expr::make_select(SelectExpr{list(attr("a"), Expr::make_lit_num(std::nanf("")))}),
                                 call(ExprFuncDiscriminants::Clamp,
                                      list(attr("x"), Expr::make_lit_int(0), Expr::make_lit_int(9))));
  for (const Expr& tree : trees) {
    const std::string before = dbg(tree);
    SCOPED_TRACE(before);
    // The source is a separate heap clone so it can be destroyed. If the copy shared nodes with
    // it, printing the copy after the reset would no longer work.
    auto original = std::make_unique<Expr>(tree.clone());
    Expr copy = original->clone();
    EXPECT_EQ(copy, *original);  // NaN literals compare equal through OrderedFloat
    EXPECT_EQ(copy.depth(), original->depth());
    original.reset();
    EXPECT_EQ(dbg(copy), before);
  }
}

TEST(ExprCopy, EqualityLooksAtEveryPart) {
  EXPECT_NE(full_aggregation(), nth_between_aggregation());
  Expr a = Expr::make_binary(K::Add, attr("a"), attr("b"));
  EXPECT_NE(a, Expr::make_binary(K::Sub, attr("a"), attr("b")));
  EXPECT_NE(a, Expr::make_binary(K::Add, attr("a"), attr("c")));
  EXPECT_NE(Expr::make_lit_int(1), Expr::make_lit_num(1.0f));
  // 0.0 and -0.0 literals compare equal, matching the OrderedFloat equality tested below.
  EXPECT_EQ(Expr::make_lit_num(0.0f), Expr::make_lit_num(-0.0f));
}

TEST(ExprShape, DepthCountsEveryOwnedSubtree) {
  // Depth counts nodes on the longest path: a lone attribute is 1, and Add over Not over an
  // attribute is 3.
  EXPECT_EQ(attr("a").depth(), 1u);
  EXPECT_EQ(Expr::make_binary(K::Add, attr("a"), Expr::make_not(attr("b"))).depth(), 3u);
  // The window bounds (Sub under the between window) are the deepest part.
  EXPECT_EQ(nth_between_aggregation().depth(), 3u);
}

TEST(ExprShape, WrongPayloadOrArityIsAnInternalFailure) {
  // Each of these throws InternalFailure: reading the text of an integer literal or its left
  // operand, making a leaf from an operator kind, making an attribute from a literal kind, or
  // calling Floor with no argument.
  const Expr lit = Expr::make_lit_int(1);
  EXPECT_THROW((void)lit.text(), InternalFailure);
  EXPECT_THROW((void)lit.left(), InternalFailure);
  EXPECT_THROW(Expr::make_leaf(K::Add), InternalFailure);
  EXPECT_THROW(Expr::make_attr(K::LitInt, event::AttributeKey{{"a"}}), InternalFailure);
  EXPECT_THROW(call(ExprFuncDiscriminants::Floor, {}), InternalFailure);
}

TEST(ExprKinds, NamesFollowDeclarationOrder) {
  EXPECT_EQ(name(K::FullQuery), "FullQuery");
  EXPECT_EQ(name(K::ContextAttr), "ContextAttr");
  EXPECT_EQ(name(K::Function), "Function");
  EXPECT_EQ(name(K::ParsingError), "ParsingError");
  // ParsingError is the last kind, so its index plus one equals the kind count.
  EXPECT_EQ(size_t(K::ParsingError) + 1, Expr::kKindCount);
  EXPECT_EQ(name(AggregateFunction::Kind::AvgDaysBetween), "AvgDaysBetween");
  EXPECT_EQ(name(AggregateFunction::Kind::MaxConsecutiveTrue), "MaxConsecutiveTrue");
}

TEST(OrderedFloatOrder, NanIsLargestAndEqualToItself) {
  // Unlike raw floats, where NaN is unequal to itself, the wrapper gives a total order with NaN
  // above infinity.
  const OrderedFloat nan{std::nanf("")}, one{1.0f}, inf{std::numeric_limits<float>::infinity()};
  EXPECT_EQ(nan, nan);
  EXPECT_LT(one, inf);
  EXPECT_LT(inf, nan);
  EXPECT_EQ(OrderedFloat{0.0f}, OrderedFloat{-0.0f});
}

}  // namespace
}  // namespace veltrane::ast::core
