#include "engine/aggr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/ast/traverse.h"
#include "engine/naive_aggregate_funcs.h"
#include "engine/partial_agg.h"
#include "engine/platform/debug.h"
#include "engine/stats.h"

namespace veltrane::aggr {

using ast::core::AggrExpr;
using ast::core::Expr;
using event::Event;
using event_index::VariableValues;
using interval::NaiveDateTimeInterval;
using partial_agg::nan_to_none;
using partial_agg::PartialAggregateWrapper;
using platform::DateTime;
using value::is_true;
using value::Value;
using value::ValueWithTimestamp;
using K = ast::core::AggregateFunction::Kind;

namespace {

// The kind's result when the window selects no rows (the kind table's
// column).
Value empty_result(K k) {
  switch (k) {
#define VELTRANE_AGGREGATE_KIND_EMPTY(kind, language_name, slides, empty, state) \
  case K::kind:                                                                  \
    return Value::empty;
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_EMPTY)
#undef VELTRANE_AGGREGATE_KIND_EMPTY
  }
  internal_failure("aggregate kind out of range");
}

constexpr std::array<bool, ast::core::AggregateFunction::kCount> kSlides = {
#define VELTRANE_AGGREGATE_KIND_SLIDES(kind, language_name, slides, empty, state) slides,
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_SLIDES)
#undef VELTRANE_AGGREGATE_KIND_SLIDES
};

bool edges_include_end(const eval::EvalContext& ctx) {
  return ctx.query_config != nullptr && ctx.query_config->include_events_on_obs_date;
}

// The window widened by a second at each present edge: the store moves
// excluded edges by a millisecond and the all-events scope includes both,
// so the exact cut is made here, the same on both paths.
NaiveDateTimeInterval widened(const NaiveDateTimeInterval& w) {
  NaiveDateTimeInterval out = w;
  if (out.start) out.start = DateTime(out.start->seconds_since_epoch() - 1, out.start->nanos());
  if (out.end) out.end = DateTime(out.end->seconds_since_epoch() + 1, out.end->nanos());
  return out;
}

// Positions [lo, hi) of the rows of ascending `times` that the window cuts:
// [start, end), or (start, end] when include_end.
std::pair<size_t, size_t> cut(std::span<const DateTime> times, const NaiveDateTimeInterval& w, bool include_end) {
  auto bound = [&](const DateTime& t) {
    return size_t((include_end ? std::upper_bound(times.begin(), times.end(), t)
                               : std::lower_bound(times.begin(), times.end(), t)) -
                  times.begin());
  };
  size_t lo = w.start ? bound(*w.start) : 0;
  size_t hi = w.end ? bound(*w.end) : times.size();
  return {lo, std::max(lo, hi)};
}

// cut() for a sequence of windows: each edge's position is found by walking
// on from the previous window's when the edge did not move earlier, so
// windows that move forward cost O(n + q) in all.
class Cutter {
 public:
  Cutter(std::span<const DateTime> times, bool include_end) : times_(times), include_end_(include_end) {}

  std::pair<size_t, size_t> operator()(const NaiveDateTimeInterval& w) {
    size_t lo = w.start ? start_.position(times_, *w.start, include_end_) : 0;
    size_t hi = w.end ? end_.position(times_, *w.end, include_end_) : times_.size();
    return {lo, std::max(lo, hi)};
  }

 private:
  struct Edge {
    std::optional<DateTime> last;
    size_t pos = 0;

    size_t position(std::span<const DateTime> times, DateTime t, bool include_end) {
      auto before = [&](const DateTime& x) { return include_end ? x <= t : x < t; };
      if (last && *last <= t) {
        while (pos < times.size() && before(times[pos])) ++pos;
      } else {
        pos = size_t(std::partition_point(times.begin(), times.end(), before) - times.begin());
      }
      last = t;
      return pos;
    }
  };

  std::span<const DateTime> times_;
  bool include_end_;
  Edge start_;
  Edge end_;
};

std::string where_error(const Error& e) { return "Error evaluating where expression: " + e.to_string(); }

Result<bool> passes_where(const AggrExpr& aggr, const Event* e, const eval::EvalContext& ctx,
                          const VariableValues& vars) {
  if (!aggr.cond) return true;
  Result<Value> c = eval::eval_simple_expr(*aggr.cond, e, ctx, vars);
  if (!c) return fail(where_error(c.error()));
  return value::is_true(*c);
}

Result<NaiveDateTimeInterval> window_at(const AggrExpr& aggr, DateTime obs) {
  std::optional<NaiveDateTimeInterval> w = aggr.when.materialize_interval(obs, eval::eval_window_bound);
  if (!w) return fail("Couldn't parse the interval");
  return *w;
}

// ---------------------------------------------------------------------------
// Whole-list computations

// Sum, Avg, Var or StDev of a list without None.
Result<Value> moments(K k, const std::vector<ValueWithTimestamp>& values) {
  if (values.empty()) return empty_result(k);
  std::vector<float> xs;
  xs.reserve(values.size());
  for (const ValueWithTimestamp& v : values) xs.push_back(VT_TRY(partial_agg::to_number(v.value)));
  const float n = float(xs.size());
  if (k == K::Sum) return Value::Num(stats::Stats::sum(xs));
  if (k == K::Avg) return Value::Num(stats::Stats::sum(xs) / n);
  if (xs.size() < 2) return Value::Num(0.0f);
  float var = naive_aggregate_funcs::two_pass_var(xs);
  return Value::Num(k == K::Var ? var : std::sqrt(var));
}

bool skipped_by_arg_extremes(const Value& v) {
  if (v.is_none()) return true;
  const float* x = v.get_if<float>();
  return x != nullptr && std::isnan(*x);
}

// ArgMax (last of equal largest) or ArgMin (first of equal smallest); None
// and NaN are passed over; a pair without order is an error.
Result<Value> arg_extreme(const std::vector<ValueWithTimestamp>& values, bool max) {
  const ValueWithTimestamp* best = nullptr;
  for (const ValueWithTimestamp& v : values) {
    if (skipped_by_arg_extremes(v.value)) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    std::partial_ordering o = best->value.partial_cmp(v.value);
    if (o == std::partial_ordering::unordered) {
      std::string msg = std::string("Cannot order ") + (max ? "argmax" : "argmin") + " values ";
      debug_append(msg, best->value);
      msg += " and ";
      debug_append(msg, v.value);
      return fail(std::move(msg));
    }
    if (max ? o != std::partial_ordering::greater : o == std::partial_ordering::greater) best = &v;
  }
  return best ? Value::DateTime(best->timestamp) : Value::None();
}

}  // namespace

bool is_sliding_kind(K k) { return kSlides[size_t(k)]; }

bool slides(const AggrExpr& aggr) { return !aggr.having && !aggr.groupby && is_sliding_kind(aggr.agg_func.kind); }

namespace {

Result<Value> calc_kind(const AggrExpr& aggr, std::vector<ValueWithTimestamp>& values, const VariableValues& vars) {
  const K k = aggr.agg_func.kind;
  switch (k) {
    case K::Count: return Value::Int(int32_t(std::min<size_t>(values.size(), INT32_MAX)));
    case K::Sum:
    case K::Avg:
    case K::Var:
    case K::StDev:
      return moments(k, values);
    case K::Min: return naive_aggregate_funcs::min(values);
    case K::Max: return naive_aggregate_funcs::max(values);
    case K::First: return values.empty() ? Value::None() : std::move(values.front().value);
    case K::Last: return values.empty() ? Value::None() : std::move(values.back().value);
    case K::Median: return naive_aggregate_funcs::median(values);
    case K::Nth: return naive_aggregate_funcs::nth(values, vars, *aggr.agg_func.nth);
    case K::TimeOfLast:
      for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (is_true(it->value)) return Value::DateTime(it->timestamp);
      }
      return Value::None();
    case K::TimeOfFirst:
    case K::TimeOfNext:
      for (const ValueWithTimestamp& v : values) {
        if (is_true(v.value)) return Value::DateTime(v.timestamp);
      }
      return Value::None();
    case K::AvgDaysBetween: return naive_aggregate_funcs::avg_days_between(values);
    case K::Values: return naive_aggregate_funcs::values(values);
    case K::ArgMax: return arg_extreme(values, true);
    case K::ArgMin: return arg_extreme(values, false);
    case K::Mode: return naive_aggregate_funcs::mode(values);
    case K::Any:
      return Value::Bool(std::any_of(values.begin(), values.end(), [](const ValueWithTimestamp& v) { return is_true(v.value); }));
    case K::All:
      return Value::Bool(std::none_of(values.begin(), values.end(), [](const ValueWithTimestamp& v) {
        const bool* b = v.value.get_if<bool>();
        return b != nullptr && !*b;
      }));
    case K::MaxConsecutiveTrue: {
      int32_t run = 0;
      int32_t best = 0;
      for (const ValueWithTimestamp& v : values) {
        const bool* b = v.value.get_if<bool>();
        if (b == nullptr) continue;
        run = *b ? run + 1 : 0;
        best = std::max(best, run);
      }
      return Value::Int(best);
    }
  }
  internal_failure("aggregate kind out of range");
}

}  // namespace

Result<Value> calc_agg(const AggrExpr& aggr, std::vector<ValueWithTimestamp> values, const VariableValues& vars) {
  Value v = VT_TRY(calc_kind(aggr, values, vars));
  // A sliding kind gives what its running state gives, NaN included.
  return is_sliding_kind(aggr.agg_func.kind) ? nan_to_none(std::move(v)) : v;
}

bool needs_observation(const AggrExpr& aggr) {
  auto reads_observation = [](const Expr& e) -> std::optional<std::string> {
    const Expr::Kind k = e.kind();
    if (k == Expr::Kind::ObservationDate || k == Expr::Kind::ContextAttr || k == Expr::Kind::Aggr) {
      return std::string();
    }
    return std::nullopt;
  };
  if (aggr.cond && !ast::traverse::traverse_expr(*aggr.cond, reads_observation).empty()) return true;
  return !ast::traverse::traverse_expr(*aggr.agg_expr, reads_observation).empty();
}

// ---------------------------------------------------------------------------
// Direct path

namespace {

// The context's scratch while no other evaluation holds it, else buffers
// of this call's own.
class ScratchLease {
 public:
  explicit ScratchLease(const eval::EvalContext& ctx) {
    if (ctx.scratch != nullptr && !ctx.scratch->in_use) {
      shared_ = ctx.scratch;
      shared_->in_use = true;
    } else {
      own_.emplace();
    }
  }
  ~ScratchLease() {
    if (shared_) shared_->in_use = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  eval::Scratch& get() { return shared_ ? *shared_ : *own_; }

 private:
  eval::Scratch* shared_ = nullptr;
  std::optional<eval::Scratch> own_;
};

// The window's events with their times, cut exactly; views into a scratch.
struct WindowEvents {
  std::span<const DateTime> times;
  std::span<const Event* const> events;
};

WindowEvents flatten(const event_store::TimeGroups& groups, const NaiveDateTimeInterval& w, bool include_end,
                     eval::Scratch& buf) {
  buf.times.clear();
  buf.events.clear();
  buf.times.reserve(groups.event_count());
  buf.events.reserve(groups.event_count());
  for (const event_store::TimeGroup g : groups) {
    for (const Event* e : g.events) {
      buf.times.push_back(g.time);
      buf.events.push_back(e);
    }
  }
  auto [lo, hi] = cut(buf.times, w, include_end);
  return WindowEvents{std::span<const DateTime>(buf.times).subspan(lo, hi - lo),
                      std::span<const Event* const>(buf.events).subspan(lo, hi - lo)};
}

Result<Value> eval_plain(const AggrExpr& aggr, const WindowEvents& w, const eval::EvalContext& ctx,
                         const VariableValues& vars) {
  const bool drop_none = is_sliding_kind(aggr.agg_func.kind);
  std::vector<ValueWithTimestamp> values;
  values.reserve(w.events.size());
  for (size_t i = 0; i < w.events.size(); ++i) {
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
    if (!VT_TRY(passes_where(aggr, w.events[i], ctx, vars))) continue;
    Value v = VT_TRY(eval::eval_simple_expr(*aggr.agg_expr, w.events[i], ctx, vars));
    Value h = VT_TRY(eval::eval_simple_expr(*aggr.having->expr, w.events[i], ctx, vars));
    // Missing data has no rank: such rows cannot be the extreme.
    if (skipped_by_arg_extremes(h)) continue;
    rows.push_back(AggrEvalRow{std::move(v), std::nullopt, std::move(h)});
    times.push_back(w.times[i]);
  }
  if (rows.empty()) return empty_result(aggr.agg_func.kind);
  const bool max = aggr.having->typ == ast::core::HavingExprType::MAX;
  const Value* best = &*rows.front().having;
  for (const AggrEvalRow& r : rows) {
    std::partial_ordering o = VT_TRY(having_order(*best, *r.having));
    if (max ? o != std::partial_ordering::greater : o == std::partial_ordering::greater) best = &*r.having;
  }
  std::vector<ValueWithTimestamp> values;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!(*rows[i].having == *best)) continue;
    if (drop_none && rows[i].value.is_none()) continue;
    values.push_back({std::move(rows[i].value), times[i]});
  }
  return calc_agg(aggr, std::move(values), vars);
}

Result<Value> eval_grouped(const AggrExpr& aggr, const WindowEvents& w, const eval::EvalContext& ctx,
                           const VariableValues& vars) {
  const bool drop_none = is_sliding_kind(aggr.agg_func.kind);
  absl::flat_hash_map<std::string, std::vector<ValueWithTimestamp>> groups;
  for (size_t i = 0; i < w.events.size(); ++i) {
    if (!VT_TRY(passes_where(aggr, w.events[i], ctx, vars))) continue;
    AggrEvalRow row{Value(), VT_TRY(eval::eval_simple_expr(*aggr.groupby, w.events[i], ctx, vars)), std::nullopt};
    row.value = VT_TRY(eval::eval_simple_expr(*aggr.agg_expr, w.events[i], ctx, vars));
    std::vector<ValueWithTimestamp>& group = groups[row.groupby->to_string()];
    if (drop_none && row.value.is_none()) continue;
    group.push_back({std::move(row.value), w.times[i]});
  }
  value::ValueMap out;
  out.reserve(groups.size());
  for (auto& [key, values] : groups) {
    Result<Value> v = calc_agg(aggr, std::move(values), vars);
    if (!v) return fail("Error evaluating aggregation: " + v.error().to_string());
    out.emplace(value::AttributeName(key), *std::move(v));
  }
  return Value::Map(std::move(out));
}

}  // namespace

Result<Value> eval_agg(const AggrExpr& aggr, const eval::EvalContext& ctx, const VariableValues& vars) {
  if (!ctx.obs_time) return fail("Cannot extract date");
  const NaiveDateTimeInterval window = VT_TRY(window_at(aggr, ctx.obs_time->datetime));
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  const bool selected = eval::extract_interval_events(aggr, ctx, widened(window), buf.groups);
  if (aggr.groupby && aggr.having) return fail("Group by and Having cannot be defined in the same aggregation");
  const K k = aggr.agg_func.kind;
  if (!selected) return aggr.groupby ? Value::None() : empty_result(k);
  const WindowEvents events = flatten(buf.groups, window, edges_include_end(ctx), buf);
  if (aggr.groupby) return eval_grouped(aggr, events, ctx, vars);
  if (aggr.having) return eval_having(aggr, events, ctx, vars);
  return eval_plain(aggr, events, ctx, vars);
}

// ---------------------------------------------------------------------------
// Sliding path

namespace {

// The union window's rows, evaluated on first use: an event outside every
// window is never evaluated, so its failures cannot fail the aggregation
// (as on the direct path), and no event is evaluated twice.
class LazyRows {
 public:
  // `groups` null: absent. The rows live in `buf`'s vectors.
  LazyRows(const AggrExpr& aggr, const eval::EvalContext& ctx, const VariableValues& vars,
           const event_store::TimeGroups* groups, eval::Scratch& buf)
      : aggr_(aggr), ctx_(ctx), vars_(vars), times_(buf.times), events_(buf.events), state_(buf.states),
        values_(buf.values) {
    times_.clear();
    events_.clear();
    state_.clear();
    values_.clear();
    if (!groups) return;
    times_.reserve(groups->event_count());
    events_.reserve(groups->event_count());
    for (const event_store::TimeGroup g : *groups) {
      for (const Event* e : g.events) {
        times_.push_back(g.time);
        events_.push_back(e);
      }
    }
    state_.assign(events_.size(), uint8_t(State::Unevaluated));
    values_.resize(events_.size());
  }

  std::span<const DateTime> times() const { return times_; }

  // The row's value, or null when the row is dropped.
  Result<const Value*> at(size_t i) {
    switch (State(state_[i])) {
      case State::Dropped: return nullptr;
      case State::Present: return &values_[i];
      case State::Unevaluated: break;
    }
    state_[i] = uint8_t(State::Dropped);
    if (!VT_TRY(passes_where(aggr_, events_[i], ctx_, vars_))) return nullptr;
    Value v = VT_TRY(eval::eval_simple_expr(*aggr_.agg_expr, events_[i], ctx_, vars_));
    if (v.is_none()) return nullptr;
    values_[i] = std::move(v);
    state_[i] = uint8_t(State::Present);
    return &values_[i];
  }

 private:
  enum class State : uint8_t { Unevaluated, Dropped, Present };

  const AggrExpr& aggr_;
  const eval::EvalContext& ctx_;
  const VariableValues& vars_;
  std::vector<DateTime>& times_;
  std::vector<const Event*>& events_;
  std::vector<uint8_t>& state_;  // a State per row
  std::vector<Value>& values_;
};

// The running state with what the numeric Min / Max states cannot hold
// (texts, dates, booleans): those rows are counted, and while any is in the
// window the extreme is computed from the window's whole list instead.
struct Running {
  PartialAggregateWrapper state;
  bool extreme;         // Min or Max
  uint64_t foreign = 0;  // rows held outside `state`

  explicit Running(K k) : state(k), extreme(k == K::Min || k == K::Max) {}

  void clear() {
    state.clear();
    foreign = 0;
  }
  Result<void> add(LazyRows& rows, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const Value* v = VT_TRY(rows.at(i));
      if (v == nullptr) continue;
      if (extreme && !partial_agg::numeric_extreme_holds(*v)) {
        ++foreign;
        continue;
      }
      VT_TRY(state.update(*v, rows.times()[i]));
    }
    return {};
  }
};

// The context line the date-by-date loop puts over a feature's error, so
// that a message does not depend on the path either.
Error in_feature(Error e, const AggrExpr& aggr) {
  std::string context = "Cannot evaluate expression Aggr(";
  ast::core::debug_append(context, aggr);
  context += ")";
  return std::move(e).wrap(std::move(context));
}

}  // namespace

namespace {

Result<std::vector<Value>> over_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                        const VariableValues& vars, std::span<const NaiveDateTimeInterval> windows,
                                        eval::Scratch& buf) {
  std::vector<Value> out;
  if (windows.empty()) return out;
  out.reserve(windows.size());
  // Windows may move backwards (between-dates bounds): the union spans the
  // earliest start and the latest end.
  NaiveDateTimeInterval all = windows.front();
  for (const NaiveDateTimeInterval& w : windows) {
    if (all.start && w.start && *w.start < *all.start) all.start = w.start;
    if (all.end && w.end && *w.end > *all.end) all.end = w.end;
  }
  for (const NaiveDateTimeInterval& w : windows) {
    if (!w.start) all.start.reset();
    if (!w.end) all.end.reset();
  }

  const bool present = eval::extract_interval_events(aggr, ctx, widened(all), buf.groups);
  LazyRows rows(aggr, ctx, vars, present ? &buf.groups : nullptr, buf);
  Cutter cut_window(rows.times(), edges_include_end(ctx));
  const K k = aggr.agg_func.kind;
  Running running(k);
  Running scratch(k);  // reused for every subtraction
  size_t plo = 0;
  size_t phi = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    auto [lo, hi] = cut_window(windows[i]);
    // Subtract what left and add what entered when the window moved forward
    // over its predecessor and that is cheaper; otherwise (a window that
    // moved backwards or jumped past its predecessor) rebuild.
    const bool slide = i > 0 && lo >= plo && hi >= phi && lo < phi && lo - plo <= hi - lo;
    if (slide) {
      if (lo > plo) {
        scratch.clear();
        VT_TRY(scratch.add(rows, plo, lo));
        running.state.subtract_inplace(scratch.state);
        running.foreign -= scratch.foreign;
      }
      VT_TRY(running.add(rows, phi, hi));
    } else {
      running.clear();
      VT_TRY(running.add(rows, lo, hi));
    }
    plo = lo;
    phi = hi;
    if (running.foreign == 0) {
      out.push_back(running.state.evaluate());
      continue;
    }
    std::vector<ValueWithTimestamp> list;
    list.reserve(hi - lo);
    for (size_t j = lo; j < hi; ++j) {
      if (const Value* x = VT_TRY(rows.at(j))) list.push_back({*x, rows.times()[j]});
    }
    out.push_back(
        nan_to_none(VT_TRY(k == K::Min ? naive_aggregate_funcs::min(list) : naive_aggregate_funcs::max(list))));
  }
  return out;
}

}  // namespace

Result<std::vector<Value>> eval_agg_over_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                 const VariableValues& vars,
                                                 std::span<const NaiveDateTimeInterval> windows) {
  ScratchLease lease(ctx);
  return over_windows(aggr, ctx, vars, windows, lease.get());
}

Result<eval::ObsDateValues> eval_agg_using_partial_agg(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                       const VariableValues& vars) {
  if (needs_observation(aggr)) return eval::eval_expr_many_obsdates(ctx, Expr::make_aggr(aggr.clone()), vars);
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  VT_TRY(ctx.sorted_obs_dates_into(buf.dates));
  const std::vector<DateTime>& dates = buf.dates;
  std::vector<NaiveDateTimeInterval>& windows = buf.windows;
  windows.clear();
  windows.reserve(dates.size());
  for (DateTime d : dates) {
    Result<NaiveDateTimeInterval> w = window_at(aggr, d);
    if (!w) return fail(in_feature(std::move(w).error(), aggr));
    windows.push_back(*w);
  }
  Result<std::vector<Value>> values = over_windows(aggr, ctx, vars, windows, buf);
  if (!values) return fail(in_feature(std::move(values).error(), aggr));
  eval::ObsDateValues out;
  out.reserve(dates.size());
  for (size_t i = 0; i < dates.size(); ++i) out.insert_or_assign(dates[i], std::move((*values)[i]));
  return out;
}

}  // namespace veltrane::aggr
