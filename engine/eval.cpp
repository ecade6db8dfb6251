#include "engine/eval.h"

#include <algorithm>

namespace veltrane::eval {

using ast::core::Expr;
using value::Value;

Result<std::vector<platform::DateTime>> EvalContext::get_sorted_obs_dates() const {
  if (!obs_dates) return fail("Needs observation datest");
  std::vector<platform::DateTime> out;
  out.reserve(obs_dates->size());
  for (const auto& o : *obs_dates) out.push_back(o.datetime);
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Placeholder until the interpreter lands: literals only.
Result<Value> eval_simple_expr(const Expr& expr, const event::Event*, const EvalContext&,
                               const event_index::VariableValues&) {
  switch (expr.kind()) {
    case Expr::Kind::None: return Value::None();
    case Expr::Kind::LitBool: return Value::Bool(expr.lit_bool());
    case Expr::Kind::LitNum: return Value::Num(expr.lit_num());
    case Expr::Kind::LitInt: return Value::Int(expr.lit_int());
    case Expr::Kind::LitStr: return Value::Str(expr.text());
    case Expr::Kind::LitDate: return Value::Date(expr.lit_date());
    case Expr::Kind::LitDateTime: return Value::DateTime(expr.lit_datetime());
    default: return fail("not available");
  }
}

Result<ObsDateValues> eval_context_dispatcher(const Expr& expr, const EvalContext& ctx,
                                              const event_index::VariableValues& vars) {
  return eval_expr_many_obsdates(ctx, expr, vars);
}

Result<ObsDateValues> eval_expr_many_obsdates(const EvalContext&, const Expr&,
                                              const event_index::VariableValues&) {
  return fail("not available");
}

}  // namespace veltrane::eval
