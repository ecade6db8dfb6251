#include "engine/evaluation/families.h"

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

#include "engine/evaluation/date.h"
#include "engine/evaluation/regex.h"
#include "engine/evaluation/text.h"

namespace veltrane::evaluation {

namespace {

using ast::core::ExprFuncDiscriminants;
using ast::core::FuncFamily;

using Evaluator = Result<value::Value> (*)(const event::Event*, const eval::EvalContext&,
                                           const event_index::VariableValues&, std::span<const ast::core::Expr>);

// The evaluator column, by kind.
constexpr std::array<Evaluator, ast::core::kExprFuncCount> kEvaluators = {
#define VELTRANE_EXPR_FUNC_EVALUATOR(kind, language_name, arity, family, evaluator) evaluator,
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_EVALUATOR)
#undef VELTRANE_EXPR_FUNC_EVALUATOR
};

// Exactly the kinds the interpreter does not compute itself have an
// evaluator. (Told by the column's type: whether a function's address is null
// is no constant under every sanitizer.)
constexpr bool evaluators_follow_families() {
  struct Row {
    FuncFamily family;
    bool has_evaluator;
  };
  constexpr Row kRows[] = {
#define VELTRANE_EXPR_FUNC_ROW(kind, language_name, arity, family, evaluator) \
  {FuncFamily::family, !std::is_same_v<decltype(evaluator), std::nullptr_t>},
      VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_ROW)
#undef VELTRANE_EXPR_FUNC_ROW
  };
  for (const Row& row : kRows) {
    const bool interpreted = row.family == FuncFamily::Math || row.family == FuncFamily::Choice;
    if (row.has_evaluator == interpreted) return false;
  }
  return true;
}
static_assert(evaluators_follow_families());

}  // namespace

Result<value::Value> eval_family_function(FuncFamily family, ExprFuncDiscriminants kind, const event::Event* event,
                                          const eval::EvalContext& ctx, const event_index::VariableValues& vars,
                                          std::span<const ast::core::Expr> args) {
  const Evaluator evaluator = kEvaluators[size_t(kind)];
  if (ast::core::family(kind) != family || evaluator == nullptr) {
    internal_failure("not a " + std::string(ast::core::name(family)) +
                     " function: " + std::string(ast::core::name(kind)));
  }
  return evaluator(event, ctx, vars, args);
}

}  // namespace veltrane::evaluation
