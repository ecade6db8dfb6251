#include "engine/evaluation/families.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/eval.h"
#include "engine/evaluation/call_args.h"
#include "engine/evaluation/date.h"
#include "engine/evaluation/date_common.h"
#include "engine/evaluation/regex.h"
#include "engine/evaluation/text.h"

namespace veltrane::evaluation {

namespace {

using ast::core::Expr;
using ast::core::ExprFuncDiscriminants;
using ast::core::FuncFamily;
using value::Value;

// A definition whose refusals name the function otherwise than by its
// language name (the date family's own names).
template <typename F>
struct Named {
  std::string_view name;
  F f;
};
template <typename F>
constexpr Named<F> named(std::string_view name, F f) {
  return {name, f};
}

template <typename F>
constexpr const F& function_of(const F& f) {
  return f;
}
template <typename F>
constexpr const F& function_of(const Named<F>& n) {
  return n.f;
}
template <typename F>
constexpr std::string_view name_of(const F&, std::string_view language_name) {
  return language_name;
}
template <typename F>
constexpr std::string_view name_of(const Named<F>& n, std::string_view) {
  return n.name;
}

// The parameters of a definition (a lambda without captures, or a function).
template <typename... Ts>
struct Params {
  static constexpr size_t kCount = sizeof...(Ts);
  template <size_t I>
  using At = std::tuple_element_t<I, std::tuple<Ts...>>;
};
template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename R, typename C, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Type = Params<std::remove_cvref_t<A>...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Type = Params<std::remove_cvref_t<A>...>;
};
template <typename F>
using ParamsOf = typename Signature<std::decay_t<F>>::Type;

template <typename T>
constexpr bool kTakesText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

// A parameter's kind, as Value::type() names it, for refusals that list
// the kinds a function expects.
template <typename T>
constexpr std::string_view kind_name() {
  if constexpr (kTakesText<T>) {
    return "Str";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "Int";
  } else if constexpr (std::is_same_v<T, platform::Date>) {
    return "Date";
  } else if constexpr (std::is_same_v<T, platform::DateTime>) {
    return "DateTime";
  } else {
    static_assert(std::is_same_v<T, Value>, "a parameter of a definition takes a kind of value");
    return "Value";
  }
}

// Whether argument value `v` (or the text literal borrowed in its place)
// is of the kind parameter T takes; a Value parameter takes every kind.
template <typename T>
bool accepts(const Value& v, const std::string* literal) {
  if constexpr (kTakesText<T>) {
    return literal != nullptr || v.get_if<std::string>() != nullptr;
  } else if constexpr (std::is_same_v<T, Value>) {
    return true;
  } else {
    return v.get_if<T>() != nullptr;
  }
}

// The argument as parameter T takes it. REQUIRES: accepts<T>(v, literal).
// A text taken whole is moved out of its value, which is the call's own.
template <typename T>
decltype(auto) take(Value& v, const std::string* literal) {
  if constexpr (std::is_same_v<T, std::string>) {
    return literal != nullptr ? std::string(*literal) : std::move(*v.get_if<std::string>());
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return std::string_view(literal != nullptr ? *literal : *v.get_if<std::string>());
  } else if constexpr (std::is_same_v<T, Value>) {
    return static_cast<const Value&>(v);
  } else {
    return *v.get_if<T>();
  }
}

template <typename R>
Result<Value> as_result(R&& r) {
  return Result<Value>(std::forward<R>(r));
}

// A call of a function of the text, regex or date family: its arguments
// evaluated in call order (the first error ends the call unchanged), then
// their kinds tested on the Value variant itself (an aliased value is
// refused, the message naming its inner kind), then the definition over
// them. Refusals: of one argument "Invalid argument for <name>. It expects
// a compatible type. But the provided value type is <kind>", of two "...
// It expects compatible types ...", of three, and of every regex call,
// "Invalid arguments for <name>. It expects <kinds>. But the provided value
// types are <kinds>".
template <FuncFamily family, typename F>
Result<Value> call(std::string_view name, const F& f, const event::Event* event, const eval::EvalContext& ctx,
                   const event_index::VariableValues& vars, std::span<const Expr> args) {
  using P = ParamsOf<F>;
  constexpr size_t N = P::kCount;
  // Filled in place: the arguments are read once per event.
  std::array<Value, N> values;
  std::array<const std::string*, N> literals{};
  bool long_text = false;
  for (size_t i = 0; i < N; ++i) {
    if constexpr (family == FuncFamily::Regex) {
      // A text literal (the usual pattern) is borrowed from the tree
      // instead of being copied into a Value at every event: evaluating it
      // could only give that text.
      if (args[i].kind() == Expr::Kind::LitStr) {
        literals[i] = &args[i].text();
        continue;
      }
    }
    values[i] = VT_TRY(eval::eval_simple_expr(args[i], event, ctx, vars));
    const std::string* text = values[i].template get_if<std::string>();
    long_text |= text != nullptr && text->size() >= call_args::kLongText;
  }
  // Then the interrupt is polled where the call's work may be long: calls
  // nested in the arguments have done their work by now, so a poll comes
  // between the work of any two such calls. A regex call may always take
  // long; another one where an argument holds a long text.
  if ((family == FuncFamily::Regex || long_text) && ctx.interrupted()) return fail(platform::interrupted());
  return [&]<size_t... I>(std::index_sequence<I...>) -> Result<Value> {
    if ((accepts<typename P::template At<I>>(values[I], literals[I]) && ...)) {
      return as_result(f(take<typename P::template At<I>>(values[I], literals[I])...));
    }
    std::string expected;
    ((expected += (I > 0 ? ", " : ""), expected += kind_name<typename P::template At<I>>()), ...);
    if constexpr (family == FuncFamily::Regex) {
      std::string provided;
      for (size_t i = 0; i < N; ++i) {
        if (i > 0) provided += ", ";
        provided += literals[i] != nullptr ? value::to_string(value::ValueType::Str) : value::to_string(values[i].type());
      }
      return call_args::refuse_typed(name, expected, provided);
    } else if constexpr (N == 1) {
      return call_args::refuse_one(name, values[0]);
    } else if constexpr (N == 2) {
      return call_args::refuse_two(name, values);
    } else {
      return call_args::refuse_typed(name, expected, call_args::kind_list(values));
    }
  }(std::make_index_sequence<N>());
}

// Row `kind`'s call where its family is `family`, from its definition.
template <FuncFamily row_family, size_t arity, typename D>
Result<Value> call_row(FuncFamily family, ExprFuncDiscriminants kind, std::string_view language_name,
                       const D& definition, const event::Event* event, const eval::EvalContext& ctx,
                       const event_index::VariableValues& vars, std::span<const Expr> args) {
  if constexpr (row_family == FuncFamily::Text || row_family == FuncFamily::Regex ||
                row_family == FuncFamily::Date) {
    static_assert(ParamsOf<decltype(function_of(definition))>::kCount == arity,
                  "a definition takes as many arguments as its row's arity");
    if (family == row_family) {
      return call<row_family>(name_of(definition, language_name), function_of(definition), event, ctx, vars, args);
    }
  }
  internal_failure("not a " + std::string(ast::core::name(family)) + " function: " + std::string(ast::core::name(kind)));
}

// Whether a row's definition column is the definition of a function of N
// floats to a float.
template <typename F, size_t N>
constexpr bool takes_floats() {
  if constexpr (N == 1) return std::is_invocable_r_v<float, F, float>;
  if constexpr (N == 2) return std::is_invocable_r_v<float, F, float, float>;
  return false;
}

// The rows that define a function of numbers, by kind. (Told inside a
// function: the definitions may hold statement expressions, VT_TRY's.)
constexpr std::array<bool, ast::core::kExprFuncCount> math_rows() {
  return {
#define VELTRANE_EXPR_FUNC_MATH(kind, language_name, arity, family, definition) \
  FuncFamily::family == FuncFamily::Math && takes_floats<decltype(definition), arity>(),
      VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_MATH)
#undef VELTRANE_EXPR_FUNC_MATH
  };
}
constexpr std::array<bool, ast::core::kExprFuncCount> kMath = math_rows();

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
#define VELTRANE_EXPR_FUNC_APPLY(kind, language_name, arity, family, definition) \
  case ExprFuncDiscriminants::kind:                                            \
    return apply_math<N>(ExprFuncDiscriminants::kind, definition, a, b);
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_APPLY)
#undef VELTRANE_EXPR_FUNC_APPLY
  }
  internal_failure("function kind out of range");
}

// A Math row's definition takes as many floats as its arity: one that did
// not would pass for a function the interpreter computes itself.
constexpr bool math_definitions_fit_their_arity() {
  constexpr bool kFits[] = {
#define VELTRANE_EXPR_FUNC_FITS(kind, language_name, arity, family, definition)                        \
  FuncFamily::family != FuncFamily::Math || std::is_same_v<decltype(definition), std::nullptr_t> || \
      takes_floats<decltype(definition), arity>(),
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
                                          std::span<const Expr> args) {
  switch (kind) {
#define VELTRANE_EXPR_FUNC_CALL(kind, language_name, arity, row_family, definition)                           \
  case ExprFuncDiscriminants::kind:                                                                           \
    return call_row<FuncFamily::row_family, arity>(family, ExprFuncDiscriminants::kind, language_name, definition, \
                                                   event, ctx, vars, args);
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_CALL)
#undef VELTRANE_EXPR_FUNC_CALL
  }
  internal_failure("function kind out of range");
}

}  // namespace veltrane::evaluation
