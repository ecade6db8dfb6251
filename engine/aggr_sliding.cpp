#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/aggr_parts.h"
#include "engine/platform/hash_room.h"
#include "engine/bare_rows.h"
#include "engine/platform/debug.h"

namespace veltrane::aggr {

// ---------------------------------------------------------------------------
// Sliding path

// The context line the date-by-date loop puts over a feature's error, so
// that a message does not depend on the path either.
Error in_feature(Error e, const AggrExpr& aggr) {
  std::string context = "Cannot evaluate expression Aggr(";
  ast::core::debug_append(context, aggr);
  context += ")";
  return std::move(e).wrap(std::move(context));
}

namespace {

// The running kinds that merge (bare_rows::merges) over the entity's own
// rows, each window's part of the events without entities added from the
// query's column of them; nullopt where that cannot give what the merged
// rows give (bare_rows.h), and then over_windows aggregates those.
// It never reports an evaluation error, only an interruption: a row of the
// windows' span that fails, or that the kind cannot hold as a number, is
// left to the merged rows, which report it as they always did.
std::optional<Result<std::vector<Value>>> over_windows_merged(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                              const VariableValues& vars,
                                                              std::span<const NaiveDateTimeInterval> windows,
                                                              eval::Scratch& buf) {
  const K k = aggr.agg_func.kind;
  if (!bare_rows::merges(k) || ctx.plan == nullptr || ctx.entity_events == nullptr) return std::nullopt;
  const bare_rows::BareRows* bare = ctx.plan->bare_rows(aggr);
  if (bare == nullptr) return std::nullopt;
  const std::optional<WindowEvents> own = ctx.entity_events->own_rows(aggr, ctx);
  if (!own) return std::nullopt;
  const bare_rows::Column* column = bare->column(aggr, ctx);
  if (column == nullptr) return std::nullopt;
  const bool include_end = edges_include_end(ctx);
  const NaiveDateTimeInterval span = union_of(windows);
  const auto [bare_lo, bare_hi] = cut(bare->times(), span, include_end);
  if (!column->clean(bare_lo, bare_hi)) return std::nullopt;

  // Every own row of the span evaluated first: the sums' exactness is known
  // before the first window is merged. A row that fails, or that the kind
  // holds apart, is left to the merged rows.
  LazyRows rows(aggr, ctx, vars, *own, buf);
  const uint8_t parts = kernels::kinds::moments(k)->parts;
  const bool sums = (parts & kernels::kinds::kPartSum) != 0;
  const bool extreme = (parts & kernels::kinds::kPartExtremes) != 0;
  bare_rows::Magnitudes magnitudes;
  const auto [own_lo, own_hi] = cut(rows.times(), span, include_end);
  for (size_t i = own_lo; i < own_hi; ++i) {
    if (Result<void> polled = poll_every_rows(i - own_lo, ctx); !polled) return fail(std::move(polled).error());
    const Result<const Value*> v = rows.at(i);
    if (!v) return std::nullopt;
    if (*v == nullptr || !(sums || extreme)) continue;
    if (extreme && !partial_agg::numeric_extreme_holds(**v)) return std::nullopt;
    const Result<float> x = partial_agg::state_number(**v);
    if (!x) return std::nullopt;
    magnitudes.add(*x);
  }
  if (sums && !bare_rows::Magnitudes::exact(magnitudes, column->magnitudes(), (parts & kernels::kinds::kPartSumSq) != 0)) {
    return std::nullopt;
  }

  std::vector<Value> out;
  out.reserve(windows.size());
  Cutter cut_bare(bare->times(), include_end);
  bare_rows::Column::Sums sums_buf;
  Cutter cut_window(rows.times(), include_end);
  Result<bool> merged = move_running(
      k, rows, windows.size(), [&](size_t i) { return cut_window(windows[i]); },
      [&](size_t i, const Running& running, size_t, size_t) {
        const auto [lo, hi] = cut_bare(windows[i]);
        out.push_back(column->merge(running.state, lo, hi, sums_buf));
        return Result<bool>(true);
      });
  if (!merged) return fail(std::move(merged).error());
  return out;
}

Result<eval::ObsDateValues> slide_at_dates(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                           const VariableValues& vars);

}  // namespace

Result<std::vector<Value>> over_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                        const VariableValues& vars, std::span<const NaiveDateTimeInterval> windows,
                                        eval::Scratch& buf) {
  std::vector<Value> out;
  if (windows.empty()) return out;
  out.reserve(windows.size());
  const K k = aggr.agg_func.kind;
  if (counts_rows(aggr)) {
    // Every row counts and none can fail: the count is the cut's size. The
    // events without entities, the same for every entity, are counted
    // apart where the plan holds them, instead of being merged into this
    // entity's rows.
    const bare_rows::BareRows* bare = ctx.plan != nullptr ? ctx.plan->bare_rows(aggr) : nullptr;
    std::optional<WindowEvents> own;
    if (bare != nullptr && ctx.entity_events != nullptr) own = ctx.entity_events->own_rows(aggr, ctx);
    std::optional<WindowEvents> selected;
    if (!own) selected = select_rows(aggr, ctx, union_of(windows), buf);
    std::span<const DateTime> times, bare_times;
    if (own) {
      times = own->times;
      bare_times = bare->times();
    } else if (selected) {
      times = selected->times;
    }
    Cutter cut_window(times, edges_include_end(ctx));
    Cutter cut_bare(bare_times, edges_include_end(ctx));
    for (const NaiveDateTimeInterval& w : windows) {
      if (ctx.interrupted()) return fail(platform::interrupted());
      const auto [lo, hi] = cut_window(w);
      const auto [bare_lo, bare_hi] = cut_bare(w);
      out.push_back(Value::Int(int32_t(std::min<size_t>(hi - lo + (bare_hi - bare_lo), INT32_MAX))));
    }
    return out;
  }
  if (std::optional<Result<std::vector<Value>>> merged = over_windows_merged(aggr, ctx, vars, windows, buf)) {
    return *std::move(merged);
  }
  const std::optional<WindowEvents> selected = select_rows(aggr, ctx, union_of(windows), buf);
  LazyRows rows(aggr, ctx, vars, selected.value_or(WindowEvents{}), buf);
  Cutter cut_window(rows.times(), edges_include_end(ctx));
  return slide_over(k, rows, windows.size(), [&](size_t i) { return cut_window(windows[i]); });
}

Result<std::vector<Value>> eval_agg_over_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                 const VariableValues& vars,
                                                 std::span<const NaiveDateTimeInterval> windows) {
  ScratchLease lease(ctx);
  return over_windows(aggr, ctx, vars, windows, lease.get());
}

Result<eval::ObsDateValues> eval_agg_using_partial_agg(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                       const VariableValues& vars) {
  // Variables that hold one value at every date are read at the first: the
  // aggregation then slides as it would with that value written inline.
  eval::EvalContext at_any_date = ctx;
  DateTime first_date;
  if (needs_observation(aggr)) {
    Result<std::vector<DateTime>> all = ctx.get_sorted_obs_dates();
    if (!all || needs_observation(aggr, vars, *all)) {
      return eval::eval_expr_many_obsdates(ctx, Expr::make_aggr(aggr.clone()), vars);
    }
    first_date = all->front();
    at_any_date.variables_at = &first_date;
  }
  return slide_at_dates(aggr, at_any_date, vars);
}

namespace {

Result<eval::ObsDateValues> slide_at_dates(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                           const VariableValues& vars) {
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  VT_TRY(ctx.sorted_obs_dates_into(buf.dates));
  const std::vector<DateTime>& dates = buf.dates;
  std::vector<NaiveDateTimeInterval>& windows = buf.windows;
  if (Result<void> made = windows_at(aggr, dates, windows); !made) {
    return fail(in_feature(std::move(made).error(), aggr));
  }
  // First and Last are found by position rather than held in a state; the
  // running state answers only where a window fails, for its exact error.
  const K k = aggr.agg_func.kind;
  if (at_dates(k) == AtDates::Position) {
    std::vector<std::optional<Value>> found = at_windows(aggr, ctx, vars, windows, buf);
    if (std::all_of(found.begin(), found.end(), [](const std::optional<Value>& v) { return v.has_value(); })) {
      auto out = platform::hash_with_room<eval::ObsDateValues>(dates.size());
      for (size_t i = 0; i < dates.size(); ++i) {
        VT_TRY(poll_every_rows(i, ctx));
        out.insert_or_assign(dates[i], *std::move(found[i]));
      }
      return out;
    }
  }
  Result<std::vector<Value>> values = over_windows(aggr, ctx, vars, windows, buf);
  if (!values) return fail(in_feature(std::move(values).error(), aggr));
  auto out = platform::hash_with_room<eval::ObsDateValues>(dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    VT_TRY(poll_every_rows(i, ctx));
    out.insert_or_assign(dates[i], std::move((*values)[i]));
  }
  return out;
}

}  // namespace

}  // namespace veltrane::aggr
