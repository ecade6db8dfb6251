#include "engine/aggr.h"

#include <algorithm>
#include <array>
#include <bit>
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
#define VELTRANE_AGGREGATE_KIND_EMPTY(kind, language_name, slides, empty, state, at_dates) \
  case K::kind:                                                                  \
    return Value::empty;
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_EMPTY)
#undef VELTRANE_AGGREGATE_KIND_EMPTY
  }
  internal_failure("aggregate kind out of range");
}

constexpr std::array<bool, ast::core::AggregateFunction::kCount> kSlides = {
#define VELTRANE_AGGREGATE_KIND_SLIDES(kind, language_name, slides, empty, state, at_dates) slides,
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_SLIDES)
#undef VELTRANE_AGGREGATE_KIND_SLIDES
};

// How DateAggregates computes a kind at all dates of a per-date loop at
// once (the kind table's column; see VELTRANE_AGGREGATE_KINDS).
enum class AtDates : uint8_t {
  Running,    // the sliding path's running state
  Position,   // by position among the rows that count
  Rank,       // a running count per rank of the numbers (median)
  Truth,      // counts of true and of false values
  Counts,     // a running count per distinct value (mode)
  WholeList,  // the whole list of each window's rows, evaluated once for all windows
};

constexpr std::array<AtDates, ast::core::AggregateFunction::kCount> kAtDates = {
#define VELTRANE_AGGREGATE_KIND_AT_DATES(kind, language_name, slides, empty, state, at_dates) AtDates::at_dates,
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_AT_DATES)
#undef VELTRANE_AGGREGATE_KIND_AT_DATES
};

AtDates at_dates(K k) { return kAtDates[size_t(k)]; }

bool edges_include_end(const eval::EvalContext& ctx) {
  return ctx.query_config != nullptr && ctx.query_config->include_events_on_obs_date;
}

// Whether a window without events is absent rather than empty: the
// all-events scope's answer is absent when the window holds no event,
// while the related-entities scope's presence does not depend on the
// window. The rows are fetched around the window (widened() below), so
// absence is decided on the exact cut, never on events outside it.
bool empty_window_is_absent(const eval::EvalContext& ctx) {
  return ctx.event_scope != nullptr &&
         std::holds_alternative<event_index::EventScopeConfig::AllEvents>(ctx.event_scope->scope);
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

// cut() for a sequence of windows: each edge's position is found by
// galloping on from the previous window's when the edge did not move
// earlier, so windows that move forward cost O(q log(n / q)) in all, rows
// between far-apart dates included.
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
        // Steps that double until one lands past the edge, then a binary
        // search within the last step.
        size_t step = 1;
        size_t lo = pos;
        while (pos < times.size() && before(times[pos])) {
          lo = pos + 1;
          pos = std::min(times.size(), pos + step);
          step *= 2;
        }
        pos = size_t(std::partition_point(times.begin() + ptrdiff_t(lo), times.begin() + ptrdiff_t(pos), before) -
                     times.begin());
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

// The interruption poll of a loop over a window's rows, every kRowsPerPoll
// rows (the window itself was polled before the loop; a row's function
// calls poll too).
Result<void> poll_every_rows(size_t i, const eval::EvalContext& ctx) {
  if (i != 0 && i % eval::EvalContext::kRowsPerPoll == 0 && ctx.interrupted()) {
    return fail(platform::interrupted());
  }
  return {};
}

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

// The window of `aggr` at each of `dates`, in their order, into `out`; the
// first date whose window fails ends it with that failure.
Result<void> windows_at(const AggrExpr& aggr, std::span<const DateTime> dates,
                        std::vector<NaiveDateTimeInterval>& out) {
  out.clear();
  out.reserve(dates.size());
  for (DateTime d : dates) out.push_back(VT_TRY(window_at(aggr, d)));
  return {};
}

// ---------------------------------------------------------------------------
// Whole-list computations

// Sum, Avg, Var or StDev of a list without None.
Result<Value> moments(K k, const std::vector<ValueWithTimestamp>& values) {
  if (values.empty()) return empty_result(k);
  std::vector<float> xs;
  xs.reserve(values.size());
  for (const ValueWithTimestamp& v : values) xs.push_back(VT_TRY(partial_agg::state_number(v.value)));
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

bool slides(const AggrExpr& aggr) { return !aggr.having && !aggr.groupby && is_sliding_kind(aggr.agg_func.kind); }

Result<int64_t> nth_position(const event_index::VariableValues& vars, const ast::core::Expr& n_expr) {
  Result<Value> nv = eval::eval_simple_expr(n_expr, nullptr, eval::EvalContext{}, vars);
  if (!nv) return fail(std::move(nv).error().wrap("Cannot parse nth expression argument"));
  int64_t n;
  if (const int32_t* i = nv->get_if<int32_t>()) {
    n = *i;
  } else if (const float* x = nv->get_if<float>()) {
    if (std::isnan(*x)) {
      n = 0;
    } else if (*x >= 2147483648.0f) {
      n = 2147483647;
    } else if (*x < -2147483648.0f) {
      n = -2147483648LL;
    } else {
      n = int64_t(std::trunc(*x));
    }
  } else {
    std::string msg = "Cannot evaluate nth n_expr ";
    ast::core::debug_append(msg, n_expr);
    msg += " as integer";
    return fail(std::move(msg));
  }
  return n;
}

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
    case K::Nth: return naive_aggregate_funcs::nth(values, VT_TRY(nth_position(vars, *aggr.agg_func.nth)));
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

bool counts_rows(const AggrExpr& aggr) {
  return aggr.agg_func.kind == K::Count && !aggr.cond && aggr.agg_expr->kind() == Expr::Kind::Wildcard;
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

// Rows of time and event, ascending by time; views into the entity's
// fetched events or into a scratch.
using WindowEvents = eval::EntityEvents::Rows;

// The rows the aggregation selects around `w`, a window that holds every
// window the caller cuts from them (which the caller cuts exactly): the
// entity's fetched rows cut by binary search where the context has them,
// else the store's answer for `w` widened, flattened into `buf`. nullopt
// where the store answers absent.
std::optional<WindowEvents> select_rows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                        const NaiveDateTimeInterval& w, eval::Scratch& buf) {
  const NaiveDateTimeInterval wide = widened(w);
  if (ctx.entity_events != nullptr) {
    if (std::optional<WindowEvents> all = ctx.entity_events->rows(aggr, ctx)) {
      // Both edges included, as in the widened query.
      const std::span<const DateTime> t = all->times;
      const size_t lo = wide.start ? size_t(std::lower_bound(t.begin(), t.end(), *wide.start) - t.begin()) : 0;
      const size_t hi = wide.end ? size_t(std::upper_bound(t.begin(), t.end(), *wide.end) - t.begin()) : t.size();
      const size_t n = std::max(lo, hi) - lo;
      return WindowEvents{t.subspan(lo, n), all->events.subspan(lo, n)};
    }
  }
  if (!eval::extract_interval_events(aggr, ctx, wide, buf.groups)) return std::nullopt;
  return eval::EntityEvents::flatten(buf.groups, buf.times);
}

// The rows of `rows` inside the window, cut exactly.
WindowEvents cut_rows(const WindowEvents& rows, const NaiveDateTimeInterval& w, bool include_end) {
  auto [lo, hi] = cut(rows.times, w, include_end);
  return WindowEvents{rows.times.subspan(lo, hi - lo), rows.events.subspan(lo, hi - lo)};
}

Result<Value> eval_plain(const AggrExpr& aggr, const WindowEvents& w, const eval::EvalContext& ctx,
                         const VariableValues& vars) {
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
    VT_TRY(poll_every_rows(i, ctx));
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
  if (ctx.interrupted()) return fail(platform::interrupted());
  if (!ctx.obs_time) return fail("Cannot extract date");
  if (ctx.date_aggregates != nullptr) {
    if (const Value* v = ctx.date_aggregates->find(aggr, ctx, vars)) return *v;
  }
  const NaiveDateTimeInterval window = VT_TRY(window_at(aggr, ctx.obs_time->datetime));
  if (aggr.groupby && aggr.having) return fail("Group by and Having cannot be defined in the same aggregation");
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  const std::optional<WindowEvents> selected = select_rows(aggr, ctx, window, buf);
  const K k = aggr.agg_func.kind;
  if (!selected) return aggr.groupby ? Value::None() : empty_result(k);
  const WindowEvents events = cut_rows(*selected, window, edges_include_end(ctx));
  if (events.events.empty() && empty_window_is_absent(ctx)) return aggr.groupby ? Value::None() : empty_result(k);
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
  // `rows`: the selected rows (none when the store answered absent),
  // borrowed; the rows' states and values live in `buf`'s vectors.
  // `drop_none`: a None value drops its row (the sliding kinds drop them).
  LazyRows(const AggrExpr& aggr, const eval::EvalContext& ctx, const VariableValues& vars, WindowEvents rows,
           eval::Scratch& buf, bool drop_none = true)
      : aggr_(aggr), ctx_(ctx), vars_(vars), drop_none_(drop_none), times_(rows.times), events_(rows.events),
        state_(buf.states), values_(buf.values) {
    state_.assign(events_.size(), uint8_t(State::Unevaluated));
    values_.clear();
    values_.resize(events_.size());
  }

  std::span<const DateTime> times() const { return times_; }
  const eval::EvalContext& ctx() const { return ctx_; }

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
    if (drop_none_ && v.is_none()) return nullptr;
    values_[i] = std::move(v);
    state_[i] = uint8_t(State::Present);
    return &values_[i];
  }

  // The row's value when it was evaluated and kept, else null; evaluates
  // nothing.
  const Value* evaluated(size_t i) const {
    return State(state_[i]) == State::Present ? &values_[i] : nullptr;
  }

 private:
  enum class State : uint8_t { Unevaluated, Dropped, Present };

  const AggrExpr& aggr_;
  const eval::EvalContext& ctx_;
  const VariableValues& vars_;
  bool drop_none_;
  std::span<const DateTime> times_;
  std::span<const Event* const> events_;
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
  // Adds the rows [lo, hi) that are kept. Errors: the first row whose
  // evaluation fails; a value the state cannot read fails after the rows
  // that follow it up to `hi` are evaluated, since the whole list reports
  // an evaluation error of any of its rows first.
  Result<void> add(LazyRows& rows, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      VT_TRY(poll_every_rows(i - lo, rows.ctx()));
      const Value* v = VT_TRY(rows.at(i));
      if (v == nullptr) continue;
      if (extreme && !partial_agg::numeric_extreme_holds(*v)) {
        ++foreign;
        continue;
      }
      Result<void> r = state.update(*v, rows.times()[i]);
      if (!r) {
        for (size_t j = i + 1; j < hi; ++j) VT_TRY(rows.at(j));
        return r;
      }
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

// The span of all windows. Windows may move backwards (between-dates
// bounds): it runs from the earliest start to the latest end.
// REQUIRES: windows is not empty.
NaiveDateTimeInterval union_of(std::span<const NaiveDateTimeInterval> windows) {
  NaiveDateTimeInterval all = windows.front();
  for (const NaiveDateTimeInterval& w : windows) {
    if (all.start && w.start && *w.start < *all.start) all.start = w.start;
    if (all.end && w.end && *w.end > *all.end) all.end = w.end;
  }
  for (const NaiveDateTimeInterval& w : windows) {
    if (!w.start) all.start.reset();
    if (!w.end) all.end.reset();
  }
  return all;
}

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
    // apart where the plan holds their times, instead of being merged
    // into this entity's rows.
    const std::vector<DateTime>* bare = ctx.plan != nullptr ? ctx.plan->bare_times(aggr) : nullptr;
    std::optional<WindowEvents> own;
    if (bare != nullptr && ctx.entity_events != nullptr) {
      // Without such events the entity's rows are its own: the fetch the
      // other aggregations share serves.
      own = bare->empty() ? ctx.entity_events->rows(aggr, ctx) : ctx.entity_events->own_rows(aggr, ctx);
    }
    std::optional<WindowEvents> selected;
    if (!own) selected = select_rows(aggr, ctx, union_of(windows), buf);
    std::span<const DateTime> times, bare_times;
    if (own) {
      times = own->times;
      bare_times = *bare;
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
  const std::optional<WindowEvents> selected = select_rows(aggr, ctx, union_of(windows), buf);
  LazyRows rows(aggr, ctx, vars, selected.value_or(WindowEvents{}), buf);
  Cutter cut_window(rows.times(), edges_include_end(ctx));
  Running running(k);
  Running scratch(k);  // reused for every subtraction
  size_t plo = 0;
  size_t phi = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (ctx.interrupted()) return fail(platform::interrupted());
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

namespace {
std::vector<std::optional<Value>> at_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                             const VariableValues& vars,
                                             std::span<const NaiveDateTimeInterval> windows, eval::Scratch& buf);
}  // namespace

Result<eval::ObsDateValues> eval_agg_using_partial_agg(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                       const VariableValues& vars) {
  if (needs_observation(aggr)) return eval::eval_expr_many_obsdates(ctx, Expr::make_aggr(aggr.clone()), vars);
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
      eval::ObsDateValues out;
      out.reserve(dates.size());
      for (size_t i = 0; i < dates.size(); ++i) {
        VT_TRY(poll_every_rows(i, ctx));
        out.insert_or_assign(dates[i], *std::move(found[i]));
      }
      return out;
    }
  }
  Result<std::vector<Value>> values = over_windows(aggr, ctx, vars, windows, buf);
  if (!values) return fail(in_feature(std::move(values).error(), aggr));
  eval::ObsDateValues out;
  out.reserve(dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    VT_TRY(poll_every_rows(i, ctx));
    out.insert_or_assign(dates[i], std::move((*values)[i]));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The dates of a per-date loop at once

namespace {

// Counts of rows per rank (a Fenwick tree): the running order statistic of
// the median. Ranks are 0-based.
class RankCounts {
 public:
  explicit RankCounts(size_t ranks) : tree_(ranks + 1, 0), top_(std::bit_floor(ranks + 1)) {}

  void add(size_t rank, int32_t d) {
    total_ += d;
    for (size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += d;
  }
  size_t total() const { return size_t(total_); }
  // The rank of the k-th (0-based) counted row. REQUIRES: k < total().
  size_t kth(size_t k) const {
    size_t pos = 0;
    int64_t rest = int64_t(k);
    for (size_t step = top_; step != 0; step >>= 1) {
      if (pos + step < tree_.size() && tree_[pos + step] <= rest) {
        pos += step;
        rest -= tree_[pos];
      }
    }
    return pos;
  }

 private:
  std::vector<int32_t> tree_;
  size_t top_;
  int64_t total_ = 0;
};

// Moves a running state from the rows [lo, hi) of one window to those of
// the next: adds the rows that entered and removes those that left, so no
// count ever goes below zero; a window that does not overlap the last one
// is built afresh. Windows that move forward cost O(n) in all.
class WindowMover {
 public:
  template <typename Add, typename Remove>
  void move(size_t lo, size_t hi, Add&& add, Remove&& remove) {
    if (lo >= hi_ || hi <= lo_) {
      for (size_t i = lo_; i < hi_; ++i) remove(i);
      for (size_t i = lo; i < hi; ++i) add(i);
    } else {
      for (size_t i = lo; i < lo_; ++i) add(i);
      for (size_t i = hi_; i < hi; ++i) add(i);
      for (size_t i = lo_; i < lo; ++i) remove(i);
      // From the end backwards: each row removed there is the last of its
      // value still in the window.
      for (size_t i = hi_; i-- > hi;) remove(i);
    }
    lo_ = lo;
    hi_ = hi;
  }

 private:
  size_t lo_ = 0;
  size_t hi_ = 0;
};

// Whether a row of ascending `rows` lies in [lo, hi).
bool any_in(const std::vector<size_t>& rows, size_t lo, size_t hi) {
  auto it = std::lower_bound(rows.begin(), rows.end(), lo);
  return it != rows.end() && *it < hi;
}

// Positional kinds: the window's answer is found among the positions of the
// rows that count (present rows; the true ones for the time-of kinds) by two
// binary searches, without reading the window.
void positional_at_windows(const AggrExpr& aggr, const LazyRows& rows, const VariableValues& vars,
                           std::span<const std::pair<size_t, size_t>> cuts, const std::vector<size_t>& failed,
                           std::vector<std::optional<Value>>& out) {
  const K k = aggr.agg_func.kind;
  const bool trues = k == K::TimeOfFirst || k == K::TimeOfLast || k == K::TimeOfNext;
  std::vector<size_t> pos;
  for (size_t i = 0; i < rows.times().size(); ++i) {
    const Value* v = rows.evaluated(i);
    if (v != nullptr && (!trues || is_true(*v))) pos.push_back(i);
  }
  // nth's n depends on the variables alone: evaluated once.
  std::optional<Result<int64_t>> n;
  if (k == K::Nth) n = nth_position(vars, *aggr.agg_func.nth);
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    const size_t a = size_t(std::lower_bound(pos.begin(), pos.end(), lo) - pos.begin());
    const size_t b = size_t(std::lower_bound(pos.begin(), pos.end(), hi) - pos.begin());
    if (k == K::Nth) {
      if (!*n) continue;  // eval_agg reports the error
      std::optional<size_t> i = naive_aggregate_funcs::nth_index(**n, b - a);
      out[w] = i ? *rows.evaluated(pos[a + *i]) : Value::None();
    } else if (a == b) {
      out[w] = Value::None();
    } else if (k == K::First) {
      out[w] = nan_to_none(*rows.evaluated(pos[a]));
    } else if (k == K::Last) {
      out[w] = nan_to_none(*rows.evaluated(pos[b - 1]));
    } else {
      out[w] = Value::DateTime(rows.times()[k == K::TimeOfLast ? pos[b - 1] : pos[a]]);
    }
  }
}

// Median: a count per rank of the window's numbers, moved from window to
// window; the two middle numbers are found by rank. Ranks order the numbers
// as the whole-list sort does (stable, NaN last), so the interpolation reads
// the very numbers it reads.
void median_at_windows(const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                       const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  struct Number {
    float x;
    size_t row;
  };
  std::vector<Number> numbers;
  std::vector<size_t> unreadable;  // rows whose value has no number: the median fails
  for (size_t i = 0; i < rows.times().size(); ++i) {
    const Value* v = rows.evaluated(i);
    if (v == nullptr || v->is_none()) continue;
    Result<float> x = eval::extract_inner_value(*v);
    if (!x) {
      unreadable.push_back(i);
      continue;
    }
    numbers.push_back({*x, i});
  }
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const Number& a, const Number& b) { return stats::sorts_before(a.x, b.x); });
  constexpr uint32_t kNoRank = UINT32_MAX;
  std::vector<uint32_t> rank(rows.times().size(), kNoRank);
  for (size_t r = 0; r < numbers.size(); ++r) rank[numbers[r].row] = uint32_t(r);

  RankCounts counts(numbers.size());
  WindowMover mover;
  auto add = [&](size_t i) {
    if (rank[i] != kNoRank) counts.add(rank[i], 1);
  };
  auto remove = [&](size_t i) {
    if (rank[i] != kNoRank) counts.add(rank[i], -1);
  };
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi) || any_in(unreadable, lo, hi)) continue;
    mover.move(lo, hi, add, remove);
    const size_t m = counts.total();
    if (m == 0) {
      out[w] = Value::None();
      continue;
    }
    out[w] = Value::Num(stats::percentile_of_ranked(m, 50.0f, [&](size_t j) { return numbers[counts.kth(j)].x; }));
  }
}

// Any and All: counts of the rows that decide them, as prefix sums.
void truth_at_windows(K k, const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                      const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  // Any counts the true values, All the false ones.
  std::vector<uint32_t> before(rows.times().size() + 1, 0);
  for (size_t i = 0; i < rows.times().size(); ++i) {
    const Value* v = rows.evaluated(i);
    const bool* b = v != nullptr ? v->get_if<bool>() : nullptr;
    const bool hit = b != nullptr && *b == (k == K::Any);
    before[i + 1] = before[i] + uint32_t(hit);
  }
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    const bool some = before[hi] != before[lo];
    out[w] = Value::Bool(k == K::Any ? some : !some);
  }
}

// The largest of numbers kept per position, and the first position that
// holds it: a tree of maxima, O(log n) per change.
class LeftmostMax {
 public:
  explicit LeftmostMax(size_t n) : size_(std::bit_ceil(std::max<size_t>(n, 1))), tree_(2 * size_, 0) {}

  void set(size_t i, uint32_t x) {
    size_t p = i + size_;
    tree_[p] = x;
    for (p /= 2; p != 0; p /= 2) tree_[p] = std::max(tree_[2 * p], tree_[2 * p + 1]);
  }
  uint32_t max() const { return tree_[1]; }
  // REQUIRES: max() != 0.
  size_t leftmost() const {
    size_t p = 1;
    while (p < size_) p = tree_[2 * p] == tree_[p] ? 2 * p : 2 * p + 1;
    return p - size_;
  }

 private:
  size_t size_;
  std::vector<uint32_t> tree_;
};

// Mode: each value's count in the window is kept at the value's last row in
// the window (every other row holds 0). The largest count is the mode's, and
// the first row that holds it is the last row of the value that reaches that
// count first in row order: the value the whole list picks among equally
// frequent ones. Moved from window to window, O(log n) per row that enters
// or leaves.
void mode_at_windows(const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                     const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  const size_t n = rows.times().size();
  // Values are told apart as the whole list's counts tell them: by the
  // hash map's equality (so each NaN stands alone).
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> id(n, kNone);
  std::vector<size_t> previous(n, 0);  // the row before of the same value
  std::vector<const Value*> value_of;
  {
    absl::flat_hash_map<Value, uint32_t> ids;
    std::vector<size_t> seen;  // each value's latest row so far
    for (size_t i = 0; i < n; ++i) {
      const Value* v = rows.evaluated(i);
      if (v == nullptr) continue;
      auto [it, fresh] = ids.try_emplace(*v, uint32_t(value_of.size()));
      if (fresh) {
        value_of.push_back(v);
        seen.push_back(i);
      }
      id[i] = it->second;
      previous[i] = seen[it->second];
      seen[it->second] = i;
    }
  }
  std::vector<uint32_t> count(value_of.size(), 0);
  std::vector<size_t> last(value_of.size(), 0);  // the value's last row in the window, while counted
  LeftmostMax at_last(n);
  auto add = [&](size_t i) {
    const uint32_t v = id[i];
    if (v == kNone) return;
    if (count[v] != 0) {
      at_last.set(last[v], 0);
      last[v] = std::max(last[v], i);
    } else {
      last[v] = i;
    }
    at_last.set(last[v], ++count[v]);
  };
  // A row leaves either from the window's start, when it is not its
  // value's last unless it is the only one, or from its end, backwards
  // (WindowMover), when the value's row before it is its last one left.
  auto remove = [&](size_t i) {
    const uint32_t v = id[i];
    if (v == kNone) return;
    at_last.set(last[v], 0);
    if (--count[v] == 0) return;
    if (last[v] == i) last[v] = previous[i];
    at_last.set(last[v], count[v]);
  };
  WindowMover mover;
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    mover.move(lo, hi, add, remove);
    out[w] = at_last.max() == 0 ? Value::None() : *value_of[id[at_last.leftmost()]];
  }
}

// The other kinds: the whole-list computation over the window's rows,
// evaluated once for all windows.
void whole_list_at_windows(const AggrExpr& aggr, const LazyRows& rows, const VariableValues& vars,
                           std::span<const std::pair<size_t, size_t>> cuts, const std::vector<size_t>& failed,
                           std::vector<std::optional<Value>>& out) {
  // None of these kinds slides, so calc_kind gives what calc_agg would;
  // one list serves every window.
  std::vector<ValueWithTimestamp> list;
  for (size_t w = 0; w < cuts.size(); ++w) {
    // Each window reads its whole list. Interrupted, the windows left
    // empty go to eval_agg, which reports the interruption.
    if (rows.ctx().interrupted()) return;
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    list.clear();
    for (size_t i = lo; i < hi; ++i) {
      if (const Value* v = rows.evaluated(i)) list.push_back({*v, rows.times()[i]});
    }
    Result<Value> r = calc_kind(aggr, list, vars);
    if (r) out[w] = *std::move(r);
  }
}

// The aggregation at each window, as eval_agg gives it at the window's
// date; an entry is empty where eval_agg must answer itself: the window
// holds a row whose evaluation fails, or the computation fails.
// REQUIRES: no group-by, no having; needs_observation(aggr) is false.
std::vector<std::optional<Value>> at_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                             const VariableValues& vars,
                                             std::span<const NaiveDateTimeInterval> windows, eval::Scratch& buf) {
  const K k = aggr.agg_func.kind;
  std::vector<std::optional<Value>> out(windows.size());
  if (windows.empty()) return out;
  const bool sliding = is_sliding_kind(k);
  const AtDates how = at_dates(k);
  if (how == AtDates::Running) {
    // A failure anywhere leaves every date to eval_agg: errors are rare.
    Result<std::vector<Value>> r = over_windows(aggr, ctx, vars, windows, buf);
    if (r) {
      for (size_t i = 0; i < windows.size(); ++i) out[i] = std::move((*r)[i]);
    }
    return out;
  }
  // The other kinds answer an absent window apart from an empty list: where
  // absence depends on the window, eval_agg answers each date.
  if (!sliding && (!ctx.event_scope || empty_window_is_absent(ctx))) return out;
  const std::optional<WindowEvents> selected = select_rows(aggr, ctx, union_of(windows), buf);
  if (!selected) {
    for (std::optional<Value>& v : out) v = empty_result(k);
    return out;
  }
  LazyRows rows(aggr, ctx, vars, *selected, buf, /*drop_none=*/sliding);
  Cutter cut_window(rows.times(), edges_include_end(ctx));
  std::vector<std::pair<size_t, size_t>> cuts;
  cuts.reserve(windows.size());
  for (const NaiveDateTimeInterval& w : windows) cuts.push_back(cut_window(w));

  // Every row some window holds is evaluated once; one that fails is noted
  // and fails the windows that hold it. Rows outside every window are never
  // evaluated, as on the direct path.
  // Interrupted, every window is left to eval_agg, which reports it.
  std::vector<size_t> failed;
  {
    std::vector<std::pair<size_t, size_t>> spans = cuts;
    std::sort(spans.begin(), spans.end());
    size_t done = 0;
    size_t evaluated = 0;
    for (const auto& [lo, hi] : spans) {
      for (size_t i = std::max(lo, done); i < hi; ++i) {
        if (!poll_every_rows(evaluated++, ctx)) return std::vector<std::optional<Value>>(windows.size());
        if (!rows.at(i)) failed.push_back(i);
      }
      done = std::max(done, hi);
    }
  }

  switch (how) {
    case AtDates::Position: positional_at_windows(aggr, rows, vars, cuts, failed, out); break;
    case AtDates::Rank: median_at_windows(rows, cuts, failed, out); break;
    case AtDates::Truth: truth_at_windows(k, rows, cuts, failed, out); break;
    case AtDates::Counts: mode_at_windows(rows, cuts, failed, out); break;
    case AtDates::WholeList: whole_list_at_windows(aggr, rows, vars, cuts, failed, out); break;
    case AtDates::Running: internal_failure("a running kind is not answered here");
  }
  return out;
}

}  // namespace

DateAggregates::DateAggregates(std::span<const DateTime> dates) : dates_(dates) {}

const Value* DateAggregates::find(const AggrExpr& aggr, const eval::EvalContext& ctx, const VariableValues& vars) {
  // A context of another date (one made from the loop's) is not served.
  if (date_ >= dates_.size() || !ctx.obs_time || ctx.obs_time->datetime != dates_[date_]) return nullptr;
  auto it = values_.find(&aggr);
  if (it == values_.end()) it = values_.emplace(&aggr, compute(aggr, ctx, vars)).first;
  const std::vector<std::optional<Value>>& values = it->second;
  return date_ < values.size() && values[date_] ? &*values[date_] : nullptr;
}

std::vector<std::optional<Value>> DateAggregates::compute(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                          const VariableValues& vars) const {
  if (aggr.groupby || aggr.having || needs_observation(aggr)) return {};
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  if (!windows_at(aggr, dates_, buf.windows)) return {};
  return at_windows(aggr, ctx, vars, buf.windows, buf);
}

}  // namespace veltrane::aggr
