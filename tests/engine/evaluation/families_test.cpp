#include "engine/evaluation/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "engine/eval.h"
#include "engine/platform/error.h"
#include "engine/query_plan_exprs.h"

namespace veltrane::evaluation {
namespace {

using ast::core::Expr;
using ast::core::ExprFuncDiscriminants;
using ast::core::FuncFamily;

// A family takes its own kinds only: every other pairing of a kind with a
// family is an internal failure that names both, before any argument is
// evaluated (the arguments here are too few for any kind that has some).
TEST(Families, EachTakesItsOwnKindsOnly) {
  const eval::EvalContext ctx;
  const event_index::VariableValues vars;
  const std::vector<Expr> no_args;
  for (FuncFamily family : {FuncFamily::Math, FuncFamily::Choice, FuncFamily::Text, FuncFamily::Regex,
                            FuncFamily::Date}) {
    ast::core::ExprFuncDiscriminantsIter kinds;
    while (const std::optional<ExprFuncDiscriminants> kind = kinds.next()) {
      const bool own = ast::core::family(*kind) == family;
      const bool taken = own && family != FuncFamily::Math && family != FuncFamily::Choice;
      if (taken) continue;
      SCOPED_TRACE(std::string(ast::core::name(family)) + " " + std::string(ast::core::name(*kind)));
      const std::string message =
          "not a " + std::string(ast::core::name(family)) + " function: " + std::string(ast::core::name(*kind));
      EXPECT_THAT([&] { (void)eval_family_function(family, *kind, nullptr, ctx, vars, no_args); },
                  ::testing::ThrowsMessage<InternalFailure>(::testing::StrEq(message)));
    }
  }
}

// A function of numbers is its row of the table: the interpreter's call and
// the per-date column both compute it from that row's definition, at every
// argument, bit for bit; every other Math kind is computed by the
// interpreter itself.
TEST(Families, AFunctionOfNumbersIsComputedFromItsRowAlone) {
  using query_plan::exprs::Column;
  using query_plan::exprs::Program;
  int defined = 0;
  ast::core::ExprFuncDiscriminantsIter kinds;
  while (const std::optional<ExprFuncDiscriminants> kind = kinds.next()) {
    if (!defines_math(*kind)) {
      EXPECT_TRUE(ast::core::family(*kind) != FuncFamily::Math || *kind == ExprFuncDiscriminants::Log ||
                  *kind == ExprFuncDiscriminants::Clamp);
      continue;
    }
    ++defined;
    const size_t arity = ast::core::arity(*kind);
    ASSERT_TRUE(arity == 1 || arity == 2);
    for (float a : {0.5f, -2.0f, 3.0f}) {
      for (float b : {2.0f, -0.5f}) {
        SCOPED_TRACE(std::string(ast::core::name(*kind)) + " " + std::to_string(a) + " " + std::to_string(b));
        const float want = arity == 1 ? math1(*kind, a) : math2(*kind, a, b);
        ast::core::ExprFunc f{*kind, {}};
        f.args.push_back(Expr::make_lit_num(a));
        if (arity == 2) f.args.push_back(Expr::make_lit_num(b));
        const Expr call = Expr::make_function(std::move(f));
        Result<value::Value> v = eval::eval_simple_expr(call, nullptr, {}, {});
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        ASSERT_NE(v->get_if<float>(), nullptr);
        EXPECT_EQ(std::bit_cast<uint32_t>(*v->get_if<float>()), std::bit_cast<uint32_t>(want));
        std::optional<Program> p = Program::compile(
            call, [](const Expr&) { return std::optional<size_t>(); }, [](const Expr& x) -> const Expr& { return x; });
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(p->calls());
        std::vector<Column> columns(p->width());
        Column out;
        out.reset(1);
        ASSERT_TRUE(p->run(1, columns, [](size_t, Column&) { return false; }, {}, out));
        EXPECT_EQ(std::bit_cast<uint32_t>(out.nums[0]), std::bit_cast<uint32_t>(want));
      }
    }
  }
  EXPECT_GE(defined, 29);
}

}  // namespace
}  // namespace veltrane::evaluation
