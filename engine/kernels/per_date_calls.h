// The per-date nodes that the columns of a per-date expression
// (query_plan_exprs.h) compute by the interpreter's own code, one row at a
// time: the calls of the text, regex and date families, in / not in, and
// not. Each such node is kept as a stand-in: the node itself, its literal
// operands as written (a regex pattern, the list of an in), every other
// operand a value put in per row. A call is computed from its row's
// definition (evaluation/families.h), as the interpreter computes it, with
// the row's operand values as literal arguments; in / not in and not are evaluated whole, their operands read
// as bound values. Either way the very code the interpreter runs computes
// the node, so that a function's semantics stay in one place.
//
// Thread safety: a Call is immutable and shared by the workers; a Bindings
// has one owner (a worker).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"
#include "engine/eval_context.h"
#include "engine/platform/error.h"
#include "engine/query_config.h"
#include "engine/value.h"

namespace veltrane::kernels {

// The operands a stand-in reads at most (a call of three arguments).
inline constexpr size_t kMaxBound = 3;

// A node computed by its stand-in.
struct Call {
  std::shared_ptr<const ast::core::Expr> node;   // the stand-in
  std::vector<const ast::core::Expr*> operands;  // the operands bound per row, in binding order (borrowed)
  bool function = false;        // a call of a family's function: `positions` give its operands' arguments
  ast::core::FuncFamily family = ast::core::FuncFamily::Text;
  std::vector<size_t> positions;
};

// The stand-in of `e`; `resolve(node)`: the literal a variable holds, or
// `node` itself. nullopt for a node of another kind, or one the interpreter
// does not compute (log).
std::optional<Call> make_call(const ast::core::Expr& e,
                              absl::FunctionRef<const ast::core::Expr&(const ast::core::Expr&)> resolve);

// One worker's values bound to the stand-ins' operands.
class Bindings {
 public:
  Bindings();
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // Where operand i's value goes before eval(). REQUIRES: i < kMaxBound.
  value::Value& slot(size_t i) { return *slots_[i]; }

  // The context a stand-in is evaluated in: the entity's interrupt and
  // configuration, and the bound values.
  const eval::EvalContext& context(const eval::EvalContext& entity);

  // The stand-in's value, or the interpreter's error for these operands.
  Result<value::Value> eval(const ast::core::Expr& node, const eval::EvalContext& context) const;

  // A function's arguments, as its stand-in has them until the operands'
  // literals are put at their positions. REQUIRES: call.function.
  std::span<ast::core::Expr> arguments(const Call& call);
  // The function's value over `arguments(call)`, by its row's definition.
  Result<value::Value> eval_function(const Call& call, const eval::EvalContext& context) const;

 private:
  event_index::VariableValues vars_;
  std::array<value::Value*, kMaxBound> slots_{};
  eval::EvalContext context_;
  // The stand-in whose arguments args_ holds, kept alive so that no other
  // one takes its address (a worker's buffers may outlive a query).
  std::shared_ptr<const ast::core::Expr> args_of_;
  std::vector<ast::core::Expr> args_;
};

}  // namespace veltrane::kernels
