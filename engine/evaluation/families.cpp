#include "engine/evaluation/families.h"

#include <array>
#include <cmath>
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

// A row's evaluator: the family's function, or none (a definition of a
// function of numbers, or nullptr).
constexpr Evaluator evaluator_of(Evaluator e) { return e; }
template <typename T>
constexpr Evaluator evaluator_of(const T&) {
  return nullptr;
}

// Whether a row's evaluator column is the definition of a function of N
// floats to a float.
template <typename F, size_t N>
constexpr bool takes_floats() {
  if constexpr (N == 1) return std::is_invocable_r_v<float, F, float>;
  if constexpr (N == 2) return std::is_invocable_r_v<float, F, float, float>;
  return false;
}

// The evaluator column, by kind.
constexpr std::array<Evaluator, ast::core::kExprFuncCount> kEvaluators = {
#define VELTRANE_EXPR_FUNC_EVALUATOR(kind, language_name, arity, family, evaluator) evaluator_of(evaluator),
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_EVALUATOR)
#undef VELTRANE_EXPR_FUNC_EVALUATOR
};

// The rows that define a function of numbers, by kind.
constexpr std::array<bool, ast::core::kExprFuncCount> kMath = {
#define VELTRANE_EXPR_FUNC_MATH(kind, language_name, arity, family, evaluator) \
  FuncFamily::family == FuncFamily::Math && takes_floats<decltype(evaluator), arity>(),
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_MATH)
#undef VELTRANE_EXPR_FUNC_MATH
};

// Row `kind`'s definition over N floats, where it is one.
template <size_t N, typename F>
float apply_math(ExprFuncDiscriminants kind, const F& f, float a, float b) {
  if constexpr (takes_floats<F, N>()) {
    if constexpr (N == 1) {
      return f(a);
    } else {
      return f(a, b);
    }
  } else {
    internal_failure("not a mathematical function of " + std::to_string(N) +
                     " arguments: " + std::string(ast::core::name(kind)));
  }
}

template <size_t N>
float math(ExprFuncDiscriminants kind, float a, float b) {
  switch (kind) {
#define VELTRANE_EXPR_FUNC_APPLY(kind, language_name, arity, family, evaluator) \
  case ExprFuncDiscriminants::kind:                                           \
    return apply_math<N>(ExprFuncDiscriminants::kind, evaluator, a, b);
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_APPLY)
#undef VELTRANE_EXPR_FUNC_APPLY
  }
  internal_failure("function kind out of range");
}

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
  {FuncFamily::family, std::is_same_v<std::decay_t<decltype(evaluator)>, Evaluator>},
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

// A Math row's definition takes as many floats as its arity: one that did
// not would pass for a function the interpreter computes itself.
constexpr bool math_definitions_fit_their_arity() {
  constexpr bool kFits[] = {
#define VELTRANE_EXPR_FUNC_FITS(kind, language_name, arity, family, evaluator)                        \
  FuncFamily::family != FuncFamily::Math || std::is_same_v<decltype(evaluator), std::nullptr_t> || \
      takes_floats<decltype(evaluator), arity>(),
      VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_FITS)
#undef VELTRANE_EXPR_FUNC_FITS
  };
  for (bool fits : kFits) {
    if (!fits) return false;
  }
  return true;
}
static_assert(math_definitions_fit_their_arity());

}  // namespace

bool defines_math(ExprFuncDiscriminants kind) { return kMath[size_t(kind)]; }
float math1(ExprFuncDiscriminants kind, float x) { return math<1>(kind, x, 0.0f); }
float math2(ExprFuncDiscriminants kind, float a, float b) { return math<2>(kind, a, b); }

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
