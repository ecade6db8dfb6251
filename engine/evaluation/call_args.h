// What the function families share in reading a call: the arguments
// evaluated in call order, and the refusals of argument kinds. Kinds are
// named as Value::type() names them (an aliased value by its inner kind).
//
// Thread safety: stateless.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/value.h"

namespace veltrane::evaluation::call_args {

// Texts this long make a call's work long enough to poll the interrupt for.
inline constexpr size_t kLongText = 4096;

// Evaluates the N arguments in call order; the first error ends the call.
// Where an argument holds a long text, then polls the interrupt: calls
// nested in the arguments have done their work by now, so a poll comes
// between the work of any two calls over long texts.
// REQUIRES: args.size() >= N.
template <size_t N>
Result<std::array<value::Value, N>> eval_args(const event::Event* event, const eval::EvalContext& ctx,
                                              const event_index::VariableValues& vars,
                                              std::span<const ast::core::Expr> args) {
  std::array<value::Value, N> out;
  bool long_text = false;
  for (size_t i = 0; i < N; ++i) {
    out[i] = VT_TRY(eval::eval_simple_expr(args[i], event, ctx, vars));
    const std::string* text = out[i].template get_if<std::string>();
    long_text |= text != nullptr && text->size() >= kLongText;
  }
  if (long_text && ctx.interrupted()) return fail(platform::interrupted());
  return out;
}

// The kinds of the values, separated by ", ".
std::string kind_list(std::span<const value::Value> values);

// "Invalid argument for <name>. It expects a compatible type. But the
// provided value type is <kind>".
std::unexpected<Error> refuse_one(std::string_view name, const value::Value& v);
// "Invalid arguments for <name>. It expects compatible types. But the
// provided value types are <kind_list(values)>".
std::unexpected<Error> refuse_two(std::string_view name, std::span<const value::Value> values);
// "Invalid arguments for <name>. It expects <expected>. But the provided
// value types are <provided>".
std::unexpected<Error> refuse_typed(std::string_view name, std::string_view expected, std::string_view provided);

}  // namespace veltrane::evaluation::call_args
