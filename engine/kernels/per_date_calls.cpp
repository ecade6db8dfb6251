#include "engine/kernels/per_date_calls.h"

#include <string>
#include <utility>

#include "engine/eval.h"
#include "engine/evaluation/families.h"

namespace veltrane::kernels {

using ast::core::Expr;
using Func = ast::core::ExprFuncDiscriminants;
using Kind = Expr::Kind;

namespace {

// The date-time the bound values are read at: any one, as long as it is
// the same for every read.
const platform::DateTime kBoundAt{};

// The names of the bound values, private to the Bindings: no variable of a
// query is ever looked up among them.
const char* const kBoundNames[kMaxBound] = {"$0", "$1", "$2"};

}  // namespace

std::optional<Call> make_call(const Expr& e, absl::FunctionRef<const Expr&(const Expr&)> resolve) {
  Call call;
  // Each operand as written where it is a literal, else a read of the next
  // bound value.
  auto operand = [&](const Expr& x) -> Expr {
    const Expr& r = resolve(x);
    if (ast::core::is_literal(r.kind())) return r.clone();
    const size_t i = call.operands.size();
    call.operands.push_back(&x);
    return Expr::make_attr(Kind::ContextAttr, event::AttributeKey({kBoundNames[i]}));
  };
  const Kind k = e.kind();
  if (k == Kind::In || k == Kind::NotIn) {
    Expr left = operand(e.left());
    Expr right = operand(e.right());
    call.node = std::make_shared<const Expr>(Expr::make_binary(k, std::move(left), std::move(right)));
    return call;
  }
  if (k == Kind::Not) {
    call.node = std::make_shared<const Expr>(Expr::make_not(operand(e.operand())));
    return call;
  }
  if (k != Kind::Function) return std::nullopt;
  const ast::core::ExprFunc& f = e.func();
  const ast::core::FuncFamily family = ast::core::family(f.kind);
  if (family != ast::core::FuncFamily::Text && family != ast::core::FuncFamily::Regex &&
      family != ast::core::FuncFamily::Date) {
    return std::nullopt;
  }
  if (f.args.size() != ast::core::arity(f.kind) || f.args.size() > kMaxBound) return std::nullopt;
  ast::core::ExprFunc stand_in{f.kind, {}};
  call.function = true;
  call.family = family;
  for (const Expr& arg : f.args) {
    const size_t bound = call.operands.size();
    stand_in.args.push_back(operand(arg));
    if (call.operands.size() != bound) call.positions.push_back(stand_in.args.size() - 1);
  }
  call.node = std::make_shared<const Expr>(Expr::make_function(std::move(stand_in)));
  return call;
}

Bindings::Bindings() {
  for (const char* name : kBoundNames) vars_[name][kBoundAt] = value::Value::None();
  // Taken once all are in: an insertion may move the others.
  for (size_t i = 0; i < kMaxBound; ++i) slots_[i] = &vars_.find(kBoundNames[i])->second.find(kBoundAt)->second;
}

const eval::EvalContext& Bindings::context(const eval::EvalContext& entity) {
  context_.query_config = entity.query_config;
  context_.interrupt = entity.interrupt;
  context_.variables_at = &kBoundAt;
  return context_;
}

Result<value::Value> Bindings::eval(const Expr& node, const eval::EvalContext& context) const {
  return eval::eval_simple_expr(node, nullptr, context, vars_);
}

std::span<Expr> Bindings::arguments(const Call& call) {
  if (args_of_ != call.node) {
    args_.clear();
    for (const Expr& arg : call.node->func().args) args_.push_back(arg.clone());
    args_of_ = call.node;
  }
  return args_;
}

Result<value::Value> Bindings::eval_function(const Call& call, const eval::EvalContext& context) const {
  return evaluation::eval_family_function(call.family, call.node->func().kind, nullptr, context, vars_, args_);
}

}  // namespace veltrane::kernels
