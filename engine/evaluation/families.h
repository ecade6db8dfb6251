// The calls of the built-in function families that live outside the
// interpreter (text, regex, date), and the functions of numbers: each is
// computed from its row's definition in VELTRANE_EXPR_FUNCS (ast/core.h)
// alone, for the interpreter and the per-date columns alike, so a new
// function is its row, nothing here. text.h, regex.h and date.h hold the
// parts that several definitions share.
//
// Thread safety: stateless; callable from concurrent evaluations.
#pragma once

#include <span>

#include "engine/ast/core.h"
#include "engine/eval_context.h"

namespace veltrane::evaluation {

// Evaluates a call of `kind` by its row's definition.
// REQUIRES: args.size() == ast::core::arity(kind) and ast::core::family(kind)
// == family, one of Text, Regex and Date; a kind of another family is an
// internal failure: the interpreter sends each family only its own kinds.
Result<value::Value> eval_family_function(ast::core::FuncFamily family, ast::core::ExprFuncDiscriminants kind,
                                          const event::Event* event, const eval::EvalContext& ctx,
                                          const event_index::VariableValues& vars,
                                          std::span<const ast::core::Expr> args);

// Whether the table's row defines `kind` as a function of its arity's
// floats to a float (every Math kind but log and clamp).
bool defines_math(ast::core::ExprFuncDiscriminants kind);
// That function's value. REQUIRES: defines_math(kind), of arity 1 (math1)
// or 2 (math2); another kind is an internal failure.
float math1(ast::core::ExprFuncDiscriminants kind, float x);
float math2(ast::core::ExprFuncDiscriminants kind, float a, float b);

namespace text {
// A call of one of the text family's kinds (evaluation/text.h).
inline Result<value::Value> eval_text_function(ast::core::ExprFuncDiscriminants kind, const event::Event* event,
                                               const eval::EvalContext& ctx, const event_index::VariableValues& vars,
                                               std::span<const ast::core::Expr> args) {
  return eval_family_function(ast::core::FuncFamily::Text, kind, event, ctx, vars, args);
}
}  // namespace text

namespace regex {
// A call of one of the regex family's kinds (evaluation/regex.h).
inline Result<value::Value> eval_regex_function(ast::core::ExprFuncDiscriminants kind, const event::Event* event,
                                                const eval::EvalContext& ctx,
                                                const event_index::VariableValues& vars,
                                                std::span<const ast::core::Expr> args) {
  return eval_family_function(ast::core::FuncFamily::Regex, kind, event, ctx, vars, args);
}
}  // namespace regex

namespace date {
// A call of one of the date family's kinds, the clock kinds included
// (evaluation/date.h).
inline Result<value::Value> eval_date_function(ast::core::ExprFuncDiscriminants kind, const event::Event* event,
                                               const eval::EvalContext& ctx, const event_index::VariableValues& vars,
                                               std::span<const ast::core::Expr> args) {
  return eval_family_function(ast::core::FuncFamily::Date, kind, event, ctx, vars, args);
}
}  // namespace date

}  // namespace veltrane::evaluation
