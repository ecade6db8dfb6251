// The built-in regex functions of the language. Each receives its argument
// expressions unevaluated and evaluates them itself, in call order, through
// the interpreter; the first failing argument ends the call unchanged.
//
// Thread safety: stateless apart from what the header says; callable from
// concurrent evaluations.
#pragma once

#include <span>

#include "engine/ast/core.h"
#include "engine/eval.h"

namespace veltrane::evaluation::regex {

// Evaluates a call of one of this family's function kinds.
// REQUIRES: args.size() == ast::core::arity(kind) and kind belongs to this family.
Result<value::Value> eval_regex_function(ast::core::ExprFuncDiscriminants kind, const event::Event* event,
                                      const eval::EvalContext& ctx, const event_index::VariableValues& vars,
                                      std::span<const ast::core::Expr> args);

}  // namespace veltrane::evaluation::regex
