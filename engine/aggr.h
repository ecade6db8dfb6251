// The two ways an aggregation is computed: directly at one observation date
// from the whole list of its window's values, and sliding over all
// observation dates of an entity with one running partial aggregate.
//
// Both give the same value for the same aggregation and date, whichever the
// dispatcher picks (a feature `count(x) over past 30 days` slides, the same
// count inside `... + 0` is direct):
//  1. A window is cut [start, end) by default and (start, end] when the
//     query's include_events_on_obs_date is set, under every event scope; an
//     open edge has no bound.
//  2. For the sliding kinds (VELTRANE_AGGREGATE_KINDS), rows whose
//     aggregated value is None are dropped before aggregating, an empty or
//     absent window gives the kind's result over no rows, and a NaN result
//     is None. An absent window gives that result for every kind without
//     group-by.
//  3. A where condition or aggregated expression that fails on an event of
//     the window fails the aggregation with its error.
//  4. An aggregation whose where condition or aggregated expression reads
//     the observation date, a context attribute (@name) other than a
//     variable that holds one value at every date, or holds a nested
//     aggregation is computed date by date even when the dispatcher sends it
//     to the sliding path: the per-entity context has no observation. A
//     variable that holds one value at every date is read as that value.
//
// Thread safety: stateless; callable from concurrent evaluations.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/value.h"

namespace veltrane::aggr {

// One event's contribution to a direct aggregation: the aggregated value,
// and the group-by or having value when the aggregation has that clause.
struct AggrEvalRow {
  value::Value value;
  std::optional<value::Value> groupby;
  std::optional<value::Value> having;
};

// The aggregation at the observation time of `ctx` (the per-date context).
// Errors: "Cannot extract date" (no observation time), "Couldn't parse the
// interval", "Group by and Having cannot be defined in the same
// aggregation", "Error evaluating where expression: <error>", "Error
// evaluating aggregation: <error>" (a group's computation), and the errors
// of the aggregated, group-by and having expressions and of the whole-list
// functions, unchanged.
Result<value::Value> eval_agg(const ast::core::AggrExpr& aggr, const eval::EvalContext& ctx,
                              const event_index::VariableValues& vars);

// The aggregation at every observation date of `ctx` (the per-entity
// context), from one store query and one running state moved from window to
// window (O(n + q) for n events and q dates when windows move forward).
// REQUIRES: a sliding kind; no group-by,
// no having. Errors: those of get_sorted_obs_dates, "Couldn't parse the
// interval", the where error of eval_agg, "Cannot evaluate expression
// Aggr(...)" over the aggregated expression's error, "Cannot convert
// <value> to FLOAT TYPE" for a value a numeric kind cannot read.
Result<eval::ObsDateValues> eval_agg_using_partial_agg(const ast::core::AggrExpr& aggr,
                                                       const eval::EvalContext& ctx,
                                                       const event_index::VariableValues& vars);

// The sliding computation over given windows, in their order (which need not
// be ascending: a window that moves backwards rebuilds the state). One value
// per window. REQUIRES: as eval_agg_using_partial_agg, whose windows these
// are; needs_observation(aggr) is false.
Result<std::vector<value::Value>> eval_agg_over_windows(const ast::core::AggrExpr& aggr,
                                                        const eval::EvalContext& ctx,
                                                        const event_index::VariableValues& vars,
                                                        std::span<const interval::NaiveDateTimeInterval> windows);

// Positions [lo, hi) of the rows of ascending `times` that the window cuts:
// [start, end), or (start, end] when include_end (invariant 1).
std::pair<size_t, size_t> cut(std::span<const platform::DateTime> times, const interval::NaiveDateTimeInterval& w,
                              bool include_end);

// The n of an nth aggregation: `n_expr` evaluated without event or context,
// an Int as itself, a Num truncated towards zero (NaN 0, beyond the Int
// range its nearest end). Errors: "Cannot parse nth expression argument"
// (caused by the evaluation's error), "Cannot evaluate nth n_expr <printed
// n_expr> as integer" for any other kind.
[[nodiscard]] Result<int64_t> nth_position(const event_index::VariableValues& vars, const ast::core::Expr& n_expr);

// Whether the kind slides (the kind table's column; invariant 2).
bool is_sliding_kind(ast::core::AggregateFunction::Kind kind);

// Whether eval_agg_using_partial_agg computes the aggregation: a sliding
// kind without group-by or having.
bool slides(const ast::core::AggrExpr& aggr);

// Whether the aggregation counts every row of its windows: count(*)
// without a where condition, whose rows are all kept (the wildcard is never
// None) and never fail, so that its value at a window is the number of
// rows the window cuts.
bool counts_rows(const ast::core::AggrExpr& aggr);

// Whether the aggregation can only be computed with an observation time
// (invariant 4 above).
bool needs_observation(const ast::core::AggrExpr& aggr);

// The same for an aggregation computed at `dates` with `vars`, its group-by
// and having expressions included: a variable that holds one value at
// every one of the dates (constant_variable) reads the same at any of them,
// so it does not tie the aggregation to its date.
bool needs_observation(const ast::core::AggrExpr& aggr, const event_index::VariableValues& vars,
                       std::span<const platform::DateTime> dates);

// The value the variable `name` holds at every one of `dates`, or null where
// it is not defined at one of them or differs between two: values of the
// same kind and content, numbers by their bits (so 0.0 and -0.0 differ);
// lists and maps are never taken as one value.
const value::Value* constant_variable(std::string_view name, const event_index::VariableValues& vars,
                                      std::span<const platform::DateTime> dates);

// The aggregations met inside a per-date loop's expression (an aggregation
// in arithmetic, a variable's definition, a kind without a sliding state),
// each computed for all of the loop's dates at once the first time it is
// met, from one selection of rows (the store asked once per run of
// overlapping windows) that evaluates every row once, each kind as its
// table row says (VELTRANE_AGGREGATE_KINDS, "at dates"): positional kinds
// by binary search among the rows that count, median from a running count
// per rank, any / all from counts, mode from running counts, argmax /
// argmin and max_consecutive_true from trees over ranges of rows,
// avg_time_between from prefix sums, the sliding kinds with their running
// states: O((n + q) log n) for n rows and q dates. Values evaluates its
// rows once too, but makes the list of a date only when the date reads it:
// its lists at every date would hold as many values as all the windows
// together (coalesce(last(x) over past, values(x) over past) reads one, at
// the first date). An aggregation with a group-by or
// having clause is split into its groups (or having values) once, and each
// group is computed so at the dates that read it: where it is present, or
// holds the extreme having value. Under the all-events scope a window that
// cuts no event is absent, as the store answers it. A value it gives is the
// one eval_agg computes at that date. It gives none for an aggregation that
// needs the observation at the loop's dates (needs_observation with the
// variables), has both a group-by and a having clause, is values with one
// of them (its lists per group at every date), or has a window that
// cannot be materialised; nor at a date whose window holds a having value not
// ordered with the first one met (a number against a text, say); nor at a
// date whose window holds a row that fails, whose computation fails, or
// (argmax, argmin) whose values are not all of one ordered kind: eval_agg
// then computes that date itself, errors included.
//
// Thread safety: one owner, the loop's; values borrowed from it live until
// the next find().
class DateAggregates {
 public:
  // `dates`: the loop's observation date-times, in its order; borrowed.
  explicit DateAggregates(std::span<const platform::DateTime> dates);
  ~DateAggregates();
  DateAggregates(const DateAggregates&) = delete;
  DateAggregates& operator=(const DateAggregates&) = delete;

  // The loop moves to its i-th date.
  void set_date(size_t i) { date_ = i; }
  // The value of `aggr` at the current date, or null where eval_agg must
  // compute it. `ctx` is the loop's context at that date.
  const value::Value* find(const ast::core::AggrExpr& aggr, const eval::EvalContext& ctx,
                           const event_index::VariableValues& vars);

 private:
  struct WholeLists;  // date_aggregates.cpp

  std::vector<std::optional<value::Value>> compute(const ast::core::AggrExpr& aggr, const eval::EvalContext& ctx,
                                                   const event_index::VariableValues& vars) const;
  const value::Value* list_at(const ast::core::AggrExpr& aggr, const eval::EvalContext& ctx,
                              const event_index::VariableValues& vars);

  std::span<const platform::DateTime> dates_;
  size_t date_ = 0;
  // Per aggregation, a value or nothing per date; empty when not served.
  absl::flat_hash_map<const ast::core::AggrExpr*, std::vector<std::optional<value::Value>>> values_;
  // values() without group-by or having: its rows, evaluated once, and
  // each date's cut of them; the list of a date is made when it is read.
  absl::flat_hash_map<const ast::core::AggrExpr*, std::unique_ptr<WholeLists>> lists_;
};

// The whole-list computation of one aggregate kind (`calc_agg`): consumes
// `values`. For a sliding kind `values` must hold no None.
Result<value::Value> calc_agg(const ast::core::AggrExpr& aggr, std::vector<value::ValueWithTimestamp> values,
                              const event_index::VariableValues& vars);

}  // namespace veltrane::aggr
