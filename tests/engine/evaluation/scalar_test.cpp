#include "engine/evaluation/scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/eval.h"
#include "engine/platform/debug.h"
#include "engine/query_plan_exprs.h"

namespace veltrane::evaluation::scalar {
namespace {

using ast::core::Expr;
using value::Value;
using Kind = Expr::Kind;

// One operand of every kind the operators tell apart, with the corner
// cases of each: None, ±0, NaN, infinities, an Int beyond a float's exact
// range and the float next to it, numbers within the float epsilon of
// each other, texts that read like numbers, a date, a date-time and an
// aliased number.
std::vector<Expr> operands() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Expr> out;
  out.push_back(Expr::make_leaf(Kind::None));
  for (bool b : {true, false}) out.push_back(Expr::make_lit_bool(b));
  for (int32_t n : {0, 1, -1, 16777217, std::numeric_limits<int32_t>::min()}) out.push_back(Expr::make_lit_int(n));
  for (float x : {0.0f, -0.0f, 1.0f, 16777216.0f, 1e-8f, 1.0000001f, nan, inf, -inf}) {
    out.push_back(Expr::make_lit_num(x));
  }
  for (const char* s : {"", "1", "a"}) out.push_back(Expr::make_lit_str(s));
  out.push_back(Expr::make_lit_date(platform::Date(1)));
  out.push_back(Expr::make_lit_datetime(platform::DateTime()));
  out.push_back(Expr::make_alias("x", Expr::make_lit_int(1)));
  return out;
}

// A value, or an error's message.
struct Outcome {
  std::optional<Value> value;
  std::string error;
};

Outcome interpreted(const Expr& e) {
  Result<Value> v = eval::eval_simple_expr(e, nullptr, {}, {});
  if (!v) return {std::nullopt, v.error().to_string()};
  return {*std::move(v), ""};
}

// Equal bit for bit (NaN and -0 by their bits); an error that begins with
// the expected message.
void expect_same(const Outcome& want, const Outcome& got) {
  ASSERT_EQ(want.value.has_value(), got.value.has_value())
      << (want.value ? platform::debug_string(*want.value) : want.error) << " vs "
      << (got.value ? platform::debug_string(*got.value) : got.error);
  if (!want.value) {
    EXPECT_TRUE(want.error.starts_with(got.error)) << want.error << " vs " << got.error;
    return;
  }
  const float* x = want.value->get_if<float>();
  const float* y = got.value->get_if<float>();
  if (x != nullptr && y != nullptr) {
    EXPECT_EQ(std::bit_cast<uint32_t>(*x), std::bit_cast<uint32_t>(*y)) << *x << " vs " << *y;
    return;
  }
  EXPECT_EQ(platform::debug_string(*want.value), platform::debug_string(*got.value));
}

// What the rules give for `a op b`, in the interpreter's messages.
Outcome by_the_rules(Kind op, const Value& a, const Value& b) {
  const Scalar l = of(a), r = of(b);
  switch (op) {
    case Kind::Eq:
    case Kind::Neq: {
      const std::optional<bool> eq = equal(l, r);
      if (!eq) return {std::nullopt, "Incomparable types"};
      return {Value::Bool(*eq == (op == Kind::Eq)), ""};
    }
    case Kind::And:
    case Kind::Or: return {Value::Bool(logic(op == Kind::And, truth(l), truth(r))), ""};
    default: break;
  }
  const std::optional<float> x = number(l), y = number(r);
  if (!x || !y) return {std::nullopt, "Cannot apply function"};
  const Op o = op == Kind::Add   ? Op::Add
               : op == Kind::Sub ? Op::Sub
               : op == Kind::Mul ? Op::Mul
               : op == Kind::Div ? Op::Div
               : op == Kind::Less ? Op::Less
               : op == Kind::LessEq ? Op::LessEq
               : op == Kind::Greater ? Op::Greater
                                     : Op::GreaterEq;
  if (is_ordering(o)) return {Value::Bool(order(o, *x, *y)), ""};
  return {Value::Num(arithmetic(o, *x, *y)), ""};
}

// The per-date columns' value of `e` at one row: none where the row fails.
Outcome in_columns(const Expr& e) {
  std::optional<query_plan::exprs::Program> p = query_plan::exprs::Program::compile(
      e, [](const Expr&) { return std::optional<size_t>(); }, [](const Expr& x) -> const Expr& { return x; });
  if (!p) return {std::nullopt, "not compiled"};
  std::vector<query_plan::exprs::Column> columns(p->width());
  query_plan::exprs::Column out;
  out.reset(1);
  const bool ran = p->run(1, columns, [](size_t, query_plan::exprs::Column&) { return false; }, {}, out);
  if (!ran) return {std::nullopt, "failed"};
  Value v;
  query_plan::exprs::value_into(out, 0, v);
  return {std::move(v), ""};
}

// The columns hold the kinds of the literals they compile.
bool column_literal(const Expr& e) {
  const Kind k = e.kind();
  return k == Kind::None || k == Kind::LitBool || k == Kind::LitInt || k == Kind::LitNum || k == Kind::LitStr;
}

// Every binary operator over every pair of operands: the interpreter's
// value (or error) is what the rules give, and so is the per-date
// columns' (which fail where the interpreter errs).
TEST(Scalar, EveryOperatorOverEveryPairOfKindsAsTheInterpreterHasIt) {
  const std::vector<Expr> xs = operands();
  const Kind ops[] = {Kind::Eq,  Kind::Neq,  Kind::Less, Kind::LessEq, Kind::Greater, Kind::GreaterEq,
                      Kind::Add, Kind::Sub,  Kind::Mul,  Kind::Div,    Kind::And,     Kind::Or};
  int columns = 0;
  for (const Expr& a : xs) {
    for (const Expr& b : xs) {
      const Value va = *interpreted(a).value, vb = *interpreted(b).value;
      for (Kind op : ops) {
        const Expr e = Expr::make_binary(op, a.clone(), b.clone());
        SCOPED_TRACE(platform::debug_string(e));
        const Outcome want = interpreted(e);
        expect_same(want, by_the_rules(op, va, vb));
        if (!column_literal(a) || !column_literal(b)) continue;
        const Outcome got = in_columns(e);
        if (want.value) {
          expect_same(want, got);
        } else {
          EXPECT_FALSE(got.value.has_value());
        }
        ++columns;
      }
    }
  }
  EXPECT_GT(columns, 4000);
}

// The unary rules: not and if's condition take Booleans alone; a where
// condition passes at Bool true alone; the reading as a number.
TEST(Scalar, TruthAndNumbersOfEveryKindAsTheInterpreterHasThem) {
  for (const Expr& a : operands()) {
    SCOPED_TRACE(platform::debug_string(a));
    const Value v = *interpreted(a).value;
    const Scalar s = of(v);
    const std::optional<bool> c = condition(s);
    expect_same(interpreted(Expr::make_not(a.clone())),
                c ? Outcome{Value::Bool(!*c), ""} : Outcome{std::nullopt, "Not expression must"});
    ast::core::ExprFunc call{ast::core::ExprFuncDiscriminants::If, {}};
    call.args.push_back(a.clone());
    call.args.push_back(Expr::make_lit_int(1));
    call.args.push_back(Expr::make_lit_int(2));
    expect_same(interpreted(Expr::make_function(std::move(call))),
                c ? Outcome{Value::Int(*c ? 1 : 2), ""} : Outcome{std::nullopt, "Condition must be"});
    EXPECT_EQ(passes(truth(s)), value::is_true(v));
    const Result<float> x = eval::eval_and_convert_to_float(a, nullptr, {}, {});
    ASSERT_EQ(x.has_value(), number(s).has_value());
    if (x) {
      EXPECT_EQ(std::bit_cast<uint32_t>(*x), std::bit_cast<uint32_t>(*number(s)));
    }
    // The aggregations' reading of a value as a number is the same.
    const std::optional<float> n = value::number_of(v);
    ASSERT_EQ(n.has_value(), number(s).has_value());
    if (n) {
      EXPECT_EQ(std::bit_cast<uint32_t>(*n), std::bit_cast<uint32_t>(*number(s)));
    }
  }
}

// The rows that decide the rules, as a reader checks them.
TEST(Scalar, TheRulesAtTheirCorners) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    Scalar a, b;
    std::optional<bool> eq;
  };
  const Row rows[] = {
      {Scalar::none(), Scalar::none(), false},
      {Scalar::none(), Scalar::str("a"), false},
      {Scalar::integer(16777217), Scalar::integer(16777216), false},   // two Ints: exact
      {Scalar::integer(16777217), Scalar::number(16777216.0f), true},  // a Num: as floats
      {Scalar::number(0.0f), Scalar::number(-0.0f), true},
      {Scalar::number(0.0f), Scalar::number(1e-8f), true},             // within the epsilon
      {Scalar::number(inf), Scalar::number(inf), true},
      {Scalar::number(nan), Scalar::number(nan), false},
      {Scalar::str("1"), Scalar::integer(1), std::nullopt},
      {Scalar::boolean(true), Scalar::integer(1), std::nullopt},
      {Scalar::other(), Scalar::other(), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(equal(row.a, row.b), row.eq);
  EXPECT_FALSE(logic(false, Truth::NotBool, Truth::True));
  EXPECT_TRUE(logic(false, Truth::False, Truth::True));
  EXPECT_EQ(number(Scalar::boolean(true)), std::nullopt);
}

}  // namespace
}  // namespace veltrane::evaluation::scalar
