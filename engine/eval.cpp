#include "engine/eval.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/aggr.h"
#include "engine/platform/debug.h"
#include "engine/platform/hash_room.h"

namespace veltrane::eval {

using ast::core::Expr;
using event::Event;
using event_index::VariableValues;
using platform::debug_string;
using value::Value;
using Kind = Expr::Kind;

// ---------------------------------------------------------------------------
// Per date

Result<ObsDateValues> eval_context_dispatcher(const Expr& expr, const EvalContext& ctx,
                                              const VariableValues& vars) {
  // Without a plan from the query driver, one for this entity's call: the
  // untyped kinds are then looked up once here instead of once per event.
  std::optional<EvalPlan> local_plan;
  std::optional<EvalContext> planned;
  const EvalContext* c = &ctx;
  if (!ctx.plan && ctx.store) {
    local_plan.emplace(EvalPlan::build(expr, ctx.store));
    planned.emplace(ctx);
    planned->plan = &*local_plan;
    c = &*planned;
  }
  if (expr.kind() == Kind::Aggr && aggr::slides(expr.aggr())) {
    return aggr::eval_agg_using_partial_agg(expr.aggr(), *c, vars);
  }
  return eval_expr_many_obsdates(*c, expr, vars);
}

Result<ObsDateValues> eval_expr_many_obsdates(const EvalContext& ctx, const Expr& expr,
                                              const VariableValues& vars) {
  if (!ctx.obs_dates) return fail("need observation dates");
  ObsDateValues out;
  if (ctx.obs_dates->empty()) return out;
  out = platform::hash_with_room<ObsDateValues>(ctx.obs_dates->size());
  // The per-date configuration keeps the query's edge rule, as the sliding
  // path does: a wrapped aggregation must read the window its bare form reads.
  const event_index::QueryConfig config{
      .parallel = false,
      .include_events_on_obs_date = ctx.query_config && ctx.query_config->include_events_on_obs_date};
  // One per-date context, its observation fields set anew at each date.
  EvalContext date_ctx;
  date_ctx.event_scope = ctx.event_scope;
  date_ctx.entities = ctx.entities;
  date_ctx.experiment_id = ctx.experiment_id;
  date_ctx.store = ctx.store;
  date_ctx.query_config = &config;
  date_ctx.plan = ctx.plan;
  date_ctx.scratch = ctx.scratch;
  date_ctx.interrupt = ctx.interrupt;
  // An aggregation inside the expression is computed for every date the
  // first time it is met, not window by window.
  std::vector<platform::DateTime> dates;
  dates.reserve(ctx.obs_dates->size());
  for (const obs_dates::ObservationTime& obs : *ctx.obs_dates) dates.push_back(obs.datetime);
  aggr::DateAggregates aggregates(dates);
  date_ctx.date_aggregates = &aggregates;
  date_ctx.entity_events = ctx.entity_events;
  size_t date_index = 0;
  for (const obs_dates::ObservationTime& obs : *ctx.obs_dates) {
    if (ctx.interrupted()) return fail(platform::interrupted());
    aggregates.set_date(date_index++);
    const Event* event = nullptr;
    if (obs.event_id) {
      if (!ctx.store) return fail("index needed");
      const auto* memory = ctx.store->memory();
      if (!memory) internal_failure("not yet implemented");
      event = memory->get_event_by_id(*obs.event_id);
    }
    date_ctx.obs_time = &obs;
    date_ctx.obs_dates = std::span(&obs, 1);
    date_ctx.event = event;
    Result<Value> v = eval_simple_expr(expr, event, date_ctx, vars);
    if (!v) return fail(std::move(v).error().wrap("Cannot evaluate expression " + debug_string(expr)));
    out.insert_or_assign(obs.datetime, *std::move(v));
  }
  return out;
}

}  // namespace veltrane::eval
