#include "engine/kernels/row_exprs.h"

#include <string>

namespace veltrane::query_plan::row_exprs {

using ast::core::Expr;
using Kind = Expr::Kind;
using Func = ast::core::ExprFuncDiscriminants;
using value::Value;

namespace {

// The date-time at which the rows read their variables: any one, since
// each holds its literal at every date.
constexpr platform::DateTime kVariablesAt{};

// Whether every node of `e` is per-event; records the variables it reads.
bool per_event(const Expr& e, const eval::EvalPlan& plan,
               absl::FunctionRef<const Expr*(const Expr&)> literal_of, event_index::VariableValues& vars) {
  switch (e.kind()) {
    case Kind::None:
    case Kind::Wildcard:
    case Kind::LitBool:
    case Kind::LitNum:
    case Kind::LitInt:
    case Kind::LitStr:
    case Kind::LitDate:
    case Kind::LitDateTime:
    case Kind::TupleLitBool:
    case Kind::TupleLitNum:
    case Kind::TupleLitInt:
    case Kind::TupleLitStr:
    case Kind::EventTime:
    case Kind::EventType:
    case Kind::EventId:
    case Kind::AttrBool:
    case Kind::AttrNum:
    case Kind::AttrInt:
    case Kind::AttrStr:
    case Kind::AttrMapNum:
    case Kind::AttrMapStr:
    case Kind::AttrVecStr:
    case Kind::AttrVecInt:
    case Kind::AttrVecNum:
    case Kind::AttrVecBool:
    case Kind::AttrDate:
    case Kind::AttrDateTime:
      return true;
    case Kind::AttrUntyped: {
      // entities.<type> reads the event's entity key.
      if (!e.key().is_single() && e.key().parts.front() == "entities") return true;
      // A name that fails at every event is the interpreter's to report.
      const eval::EvalPlan::Untyped* u = plan.untyped(e);
      return u != nullptr && *u != eval::EvalPlan::Untyped::Unrecorded &&
             *u != eval::EvalPlan::Untyped::Unguessable;
    }
    case Kind::ContextAttr: {
      const Expr* literal = literal_of(e);
      if (literal == nullptr) return false;
      Result<Value> v = eval::eval_simple_expr(*literal, nullptr, eval::EvalContext{}, {});
      if (!v) return false;
      vars[e.key().parts.front()].insert_or_assign(kVariablesAt, *std::move(v));
      return true;
    }
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::GreaterEq:
    case Kind::LessEq:
    case Kind::Greater:
    case Kind::Less:
    case Kind::Eq:
    case Kind::Neq:
    case Kind::In:
    case Kind::NotIn:
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
    case Kind::Function: break;
    default: return false;
  }
  if (e.kind() == Kind::Function) {
    const Func f = e.func().kind;
    if (f == Func::Now || f == Func::CurrentDate || f == Func::CurrentTime || f == Func::Log) return false;
  }
  bool ok = true;
  e.for_each_child([&](const Expr& child) { ok = ok && per_event(child, plan, literal_of, vars); });
  return ok;
}

}  // namespace

std::optional<RowExpr> RowExpr::compile(const Expr& e, const eval::EvalPlan& plan,
                                        absl::FunctionRef<const Expr*(const Expr&)> literal_of) {
  RowExpr out;
  if (!per_event(e, plan, literal_of, out.vars_)) return std::nullopt;
  out.expr_ = &e;
  out.plan_ = &plan;
  return out;
}

eval::EvalContext RowExpr::rows_context(const eval::EvalContext& entity) {
  eval::EvalContext rows = entity;
  rows.obs_time = nullptr;
  rows.variables_at = &kVariablesAt;
  rows.date_aggregates = nullptr;
  rows.event = nullptr;
  return rows;
}

Result<Value> RowExpr::eval(const event::Event& event, eval::EvalContext& rows) const {
  rows.plan = plan_;
  return eval::eval_simple_expr(*expr_, &event, rows, vars_);
}

std::optional<bool> RowExpr::passes(const event::Event& event, eval::EvalContext& rows) const {
  Result<Value> v = eval(event, rows);
  if (!v) return std::nullopt;
  return value::is_true(*v);
}

}  // namespace veltrane::query_plan::row_exprs
