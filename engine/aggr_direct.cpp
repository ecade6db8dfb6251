/*
 * Computes one aggregation at the observation date. eval_agg returns a per-date answer the context
 * already holds, or else finds the window, selects rows around it into a leased scratch, cuts them
 * exactly and sends them down one of three paths. The plain path aggregates every row that passes
 * the where condition. The having path keeps only the rows whose having value ties the extreme.
 * The grouped path buckets rows by the text of their group key. Each path hands its timed values
 * to calc_agg.
 */
#include <compare>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/aggr_parts.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/debug.h"
#include "engine/platform/first_seen_map.h"

namespace veltrane::aggr {

// ---------------------------------------------------------------------------
// Direct path

namespace {

Result<Value> eval_plain(const AggrExpr& aggr, const WindowEvents& w, const eval::EvalContext& ctx,
                         const VariableValues& vars) {
  // Only the sliding kinds drop None values here; every other kind sees them in its list.
  const bool drop_none = is_sliding_kind(aggr.agg_func.kind);
  std::vector<ValueWithTimestamp> values;
  values.reserve(w.events.size());
  for (size_t i = 0; i < w.events.size(); ++i) {
    VT_TRY(poll_every_rows(i, ctx));
    if (!VT_TRY(passes_where(aggr, w.events[i], ctx, vars))) continue;
    Value v = VT_TRY(eval::eval_simple_expr(*aggr.agg_expr, w.events[i], ctx, vars));
    if (drop_none && v.is_none()) continue;
    values.push_back({std::move(v), w.times[i]});
  }
  return calc_agg(aggr, std::move(values), vars);
}

// Exact order of two having values; numbers by value (Int and Num mixed),
// other kinds by Value::cmp. A pair without order is an error.
Result<std::partial_ordering> having_order(const Value& a, const Value& b) {
  std::optional<float> x = value::number_of(a);
  std::optional<float> y = value::number_of(b);
  // When both sides read as numbers, Int and Num compare through their float forms, so 2 and 2.0
  // are equivalent rather than an error.
  if (x && y) return *x <=> *y;
  Result<std::strong_ordering> o = a.cmp(b);
  if (!o) {
    std::string msg = "Cannot compare having values ";
    debug_append(msg, a);
    msg += " and ";
    debug_append(msg, b);
    return fail(std::move(msg));
  }
  return std::partial_ordering(*o);
}

Result<Value> eval_having(const AggrExpr& aggr, const WindowEvents& w, const eval::EvalContext& ctx,
                          const VariableValues& vars) {
  const bool drop_none = is_sliding_kind(aggr.agg_func.kind);
  std::vector<AggrEvalRow> rows;
  std::vector<DateTime> times;
  rows.reserve(w.events.size());
  times.reserve(w.events.size());
  for (size_t i = 0; i < w.events.size(); ++i) {
    VT_TRY(poll_every_rows(i, ctx));
    if (!VT_TRY(passes_where(aggr, w.events[i], ctx, vars))) continue;
    Value v = VT_TRY(eval::eval_simple_expr(*aggr.agg_expr, w.events[i], ctx, vars));
    Value h = VT_TRY(eval::eval_simple_expr(*aggr.having->expr, w.events[i], ctx, vars));
    // Missing data has no rank: such rows cannot be the extreme.
    if (skipped_by_arg_extremes(h)) continue;
    rows.push_back(AggrEvalRow{std::move(v), std::nullopt, std::move(h)});
    times.push_back(w.times[i]);
  }
  // With no row that has a ranked having value, the answer is the kind's empty result, not a
  // failure.
  if (rows.empty()) return empty_result(aggr.agg_func.kind);
  const bool max = aggr.having->typ == ast::core::HavingExprType::MAX;
  const Value* best = &*rows.front().having;
  for (const AggrEvalRow& r : rows) {
    // For MAX, best moves whenever it is not greater than the row. For MIN, it moves only when it
    // is greater. Having values 3, 5, 5 under MAX go 3 → 5 → 5.
    std::partial_ordering o = VT_TRY(having_order(*best, *r.having));
    if (max ? o != std::partial_ordering::greater : o == std::partial_ordering::greater) best = &*r.having;
  }
  std::vector<ValueWithTimestamp> values;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Every row whose having value equals the extreme is aggregated, so ties all count.
    if (!(*rows[i].having == *best)) continue;
    if (drop_none && rows[i].value.is_none()) continue;
    values.push_back({std::move(rows[i].value), times[i]});
  }
  return calc_agg(aggr, std::move(values), vars);
}

Result<Value> eval_grouped(const AggrExpr& aggr, const WindowEvents& w, const eval::EvalContext& ctx,
                           const VariableValues& vars) {
  const bool drop_none = is_sliding_kind(aggr.agg_func.kind);
  // In the order of each group's first row: the map's order, and the order
  // in which the groups are computed, so the first that fails is reported.
  platform::FirstSeenMap<std::string, std::vector<ValueWithTimestamp>> groups;
  for (size_t i = 0; i < w.events.size(); ++i) {
    VT_TRY(poll_every_rows(i, ctx));
    if (!VT_TRY(passes_where(aggr, w.events[i], ctx, vars))) continue;
    AggrEvalRow row{Value(), VT_TRY(eval::eval_simple_expr(*aggr.groupby, w.events[i], ctx, vars)), std::nullopt};
    row.value = VT_TRY(eval::eval_simple_expr(*aggr.agg_expr, w.events[i], ctx, vars));
    // The group is created before the None check, so a key whose values are all dropped still
    // appears in the map, aggregated over an empty list. Keys with the same text share a group.
    auto it = groups.try_emplace(row.groupby->to_string()).first;
    std::vector<ValueWithTimestamp>& group = it->second;
    if (drop_none && row.value.is_none()) continue;
    group.push_back({std::move(row.value), w.times[i]});
  }
  value::ValueMap out;
  out.reserve(groups.size());
  for (auto& [key, values] : groups) {
    Result<Value> v = calc_agg(aggr, std::move(values), vars);
    // A group's failure is wrapped and ends the call. Groups are computed in first-seen order, so
    // the earliest failing group is the one reported.
    if (!v) return fail("Error evaluating aggregation: " + v.error().to_string());
    out.emplace(value::AttributeName(key), *std::move(v));
  }
  return Value::Map(std::move(out));
}

}  // namespace

Result<Value> eval_agg(const AggrExpr& aggr, const eval::EvalContext& ctx, const VariableValues& vars) {
  if (ctx.interrupted()) return fail(platform::interrupted());
  if (!ctx.obs_time) return fail("Cannot extract date");
  if (ctx.date_aggregates != nullptr) {
    // A precomputed answer is returned before any window is derived or any row is read.
    if (const Value* v = ctx.date_aggregates->find(aggr, ctx, vars)) return *v;
  }
  const NaiveDateTimeInterval window = VT_TRY(window_at(aggr, ctx.obs_time->datetime));
  // This check runs after window_at, so a window failure is reported ahead of this conflict.
  if (aggr.groupby && aggr.having) return fail("Group by and Having cannot be defined in the same aggregation");
  // The lease is held until return, and the selected rows may view into buf, so buf must outlive
  // every path below.
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  const std::optional<WindowEvents> selected = select_rows(aggr, ctx, window, buf);
  const K k = aggr.agg_func.kind;
  // When the store answers absent, a grouped aggregation gives None and the others give their
  // kind's empty result.
  if (!selected) return aggr.groupby ? Value::None() : empty_result(k);
  const WindowEvents events = cut_rows(*selected, window, edges_include_end(ctx));
  // An empty exact cut is absent only in the all-events scope. Otherwise the paths run on zero
  // rows, so grouped returns an empty map.
  if (events.events.empty() && empty_window_is_absent(ctx)) return aggr.groupby ? Value::None() : empty_result(k);
  if (aggr.groupby) return eval_grouped(aggr, events, ctx, vars);
  if (aggr.having) return eval_having(aggr, events, ctx, vars);
  return eval_plain(aggr, events, ctx, vars);
}

}  // namespace veltrane::aggr
