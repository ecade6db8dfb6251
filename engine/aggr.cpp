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
#include "engine/bare_rows.h"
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
  Extreme,    // a tree of the extreme row of ranges of rows (argmax, argmin)
  Runs,       // a tree of the runs of true values of ranges of rows (max_consecutive_true)
  Gaps,       // prefix sums of the whole days between true values (avg_time_between)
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

namespace {

// Whether one of the aggregation's expressions (the group-by and having
// ones with `all`) holds a node for which `reads` is true.
template <typename Reads>
bool any_node(const AggrExpr& aggr, bool all, Reads&& reads) {
  auto found = [&](const Expr& e) -> std::optional<std::string> {
    if (reads(e)) return std::string();
    return std::nullopt;
  };
  auto in = [&](const Expr* e) { return e != nullptr && !ast::traverse::traverse_expr(*e, found).empty(); };
  if (in(aggr.cond.get()) || in(aggr.agg_expr.get())) return true;
  return all && (in(aggr.groupby.get()) || (aggr.having && in(aggr.having->expr.get())));
}

bool reads_observation(const Expr& e) {
  const Expr::Kind k = e.kind();
  return k == Expr::Kind::ObservationDate || k == Expr::Kind::ContextAttr || k == Expr::Kind::Aggr;
}

// The same value read anywhere: of one kind and content, numbers by bits.
bool same_scalar(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::None:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Str:
    case Value::Kind::Date:
    case Value::Kind::DateTime:
      return a == b;
    case Value::Kind::Num:
      return std::bit_cast<uint32_t>(*a.get_if<float>()) == std::bit_cast<uint32_t>(*b.get_if<float>());
    default:
      return false;
  }
}

}  // namespace

bool needs_observation(const AggrExpr& aggr) { return any_node(aggr, false, reads_observation); }

const Value* constant_variable(std::string_view name, const VariableValues& vars, std::span<const DateTime> dates) {
  auto var = vars.find(std::string(name));
  if (var == vars.end() || dates.empty()) return nullptr;
  auto first = var->second.find(dates.front());
  if (first == var->second.end()) return nullptr;
  for (DateTime d : dates) {
    auto at = var->second.find(d);
    if (at == var->second.end() || !same_scalar(at->second, first->second)) return nullptr;
  }
  return &first->second;
}

bool needs_observation(const AggrExpr& aggr, const VariableValues& vars, std::span<const DateTime> dates) {
  return any_node(aggr, true, [&](const Expr& e) {
    if (e.kind() == Expr::Kind::ContextAttr && e.key().is_single()) {
      return constant_variable(e.key().parts.front(), vars, dates) == nullptr;
    }
    return reads_observation(e);
  });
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

  // Takes each row's value, evaluated already (one per row, the where
  // condition passed): nothing is evaluated again.
  void take_values(std::span<Value> values) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (drop_none_ && values[i].is_none()) {
        state_[i] = uint8_t(State::Dropped);
        continue;
      }
      values_[i] = std::move(values[i]);
      state_[i] = uint8_t(State::Present);
    }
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

// The rows the aggregation selects around each of `windows` (which the
// caller cuts exactly), for a computation over all of them: the entity's
// fetched rows where the context has them, else the store's answers. The
// store is asked for the windows merged where they overlap, piece by
// piece, so that the rows between far-apart windows are not read (the
// windows alone read none of them either). nullopt where the store
// answers absent for every piece.
// REQUIRES: windows is not empty.
std::optional<WindowEvents> select_rows_over(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                             std::span<const NaiveDateTimeInterval> windows, eval::Scratch& buf) {
  if (ctx.entity_events != nullptr && ctx.entity_events->rows(aggr, ctx)) {
    return select_rows(aggr, ctx, union_of(windows), buf);
  }
  // Widened, as select_rows widens; pieces whose widened spans meet are
  // merged, so that no event is answered by two pieces.
  std::vector<NaiveDateTimeInterval> pieces;
  pieces.reserve(windows.size());
  for (const NaiveDateTimeInterval& w : windows) pieces.push_back(widened(w));
  std::sort(pieces.begin(), pieces.end(), [](const NaiveDateTimeInterval& a, const NaiveDateTimeInterval& b) {
    return b.start && (!a.start || *a.start < *b.start);
  });
  size_t kept = 0;
  for (size_t i = 1; i < pieces.size(); ++i) {
    NaiveDateTimeInterval& last = pieces[kept];
    if (!last.end || !pieces[i].start || *pieces[i].start <= *last.end) {
      if (last.end && (!pieces[i].end || *pieces[i].end > *last.end)) last.end = pieces[i].end;
    } else {
      pieces[++kept] = pieces[i];
    }
  }
  pieces.resize(kept + 1);
  if (pieces.size() == 1) {
    if (!eval::extract_interval_events(aggr, ctx, pieces.front(), buf.groups)) return std::nullopt;
    return eval::EntityEvents::flatten(buf.groups, buf.times);
  }
  buf.groups.clear();
  event_store::TimeGroups piece;
  bool present = false;
  for (const NaiveDateTimeInterval& p : pieces) {
    if (!eval::extract_interval_events(aggr, ctx, p, piece)) continue;
    present = true;
    for (const event_store::TimeGroup g : piece) buf.groups.append(g.time, g.events);
  }
  if (!present) return std::nullopt;
  return eval::EntityEvents::flatten(buf.groups, buf.times);
}

// Moves one running state over `count` cuts of `rows`, the i-th [lo, hi) =
// cut_of(i): what left is subtracted and what entered added when the cut
// moved forward over its predecessor and that is cheaper; otherwise (a cut
// that moved backwards or jumped past its predecessor) the state is
// rebuilt. `on_cut(i, running, lo, hi)` is told each cut's state and
// answers whether to go on; false: whether every cut was met.
template <typename CutOf, typename OnCut>
Result<bool> move_running(K k, LazyRows& rows, size_t count, CutOf&& cut_of, OnCut&& on_cut) {
  Running running(k);
  Running scratch(k);  // reused for every subtraction
  size_t plo = 0;
  size_t phi = 0;
  for (size_t i = 0; i < count; ++i) {
    if (rows.ctx().interrupted()) return fail(platform::interrupted());
    auto [lo, hi] = cut_of(i);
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
    if (!VT_TRY(on_cut(i, running, lo, hi))) return false;
  }
  return true;
}

// The running state's value at each of `count` cuts of `rows` (as
// move_running); one value per cut.
template <typename CutOf>
Result<std::vector<Value>> slide_over(K k, LazyRows& rows, size_t count, CutOf&& cut_of) {
  std::vector<Value> out;
  out.reserve(count);
  VT_TRY(move_running(k, rows, count, cut_of, [&](size_t, const Running& running, size_t lo,
                                                   size_t hi) -> Result<bool> {
    if (running.foreign == 0) {
      out.push_back(running.state.evaluate());
      return true;
    }
    std::vector<ValueWithTimestamp> list;
    list.reserve(hi - lo);
    for (size_t j = lo; j < hi; ++j) {
      if (const Value* x = VT_TRY(rows.at(j))) list.push_back({*x, rows.times()[j]});
    }
    out.push_back(
        nan_to_none(VT_TRY(k == K::Min ? naive_aggregate_funcs::min(list) : naive_aggregate_funcs::max(list))));
    return true;
  }));
  return out;
}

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

  // Every own row of the span evaluated first: the sums' exactness and the
  // zeros' signs are known before the first window is merged. A row that
  // fails, or that the kind holds apart, is left to the merged rows.
  LazyRows rows(aggr, ctx, vars, *own, buf);
  const bool sums = k == K::Sum || k == K::Avg || k == K::Var || k == K::StDev;
  const bool extreme = k == K::Min || k == K::Max;
  bare_rows::Magnitudes magnitudes;
  bool negative_zero = false;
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
    negative_zero = negative_zero || (*x == 0.0f && std::signbit(*x));
  }
  if (sums && !bare_rows::Magnitudes::exact(magnitudes, column->magnitudes(), k == K::Var || k == K::StDev)) {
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
        std::optional<Value> v = column->merge(running.state, lo, hi, negative_zero, sums_buf);
        if (v) out.push_back(*std::move(v));
        return Result<bool>(v.has_value());
      });
  if (!merged) return fail(std::move(merged).error());
  if (!*merged) return std::nullopt;
  return out;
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
Result<eval::ObsDateValues> slide_at_dates(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                           const VariableValues& vars);
}  // namespace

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

}  // namespace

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

// A combination over ranges of rows: each row's leaf is set once, then the
// combination of the leaves of any range [lo, hi), in row order, costs
// O(log n). `combine` must be associative; it need not commute, and
// `identity` is its neutral leaf.
template <typename Node, typename Combine>
class RangeTree {
 public:
  template <typename Leaf>
  RangeTree(size_t n, Node identity, Combine combine, Leaf&& leaf)
      : size_(std::bit_ceil(std::max<size_t>(n, 1))), identity_(identity), combine_(combine),
        tree_(2 * size_, identity) {
    for (size_t i = 0; i < n; ++i) tree_[size_ + i] = leaf(i);
    for (size_t p = size_; p-- > 1;) tree_[p] = combine_(tree_[2 * p], tree_[2 * p + 1]);
  }

  Node over(size_t lo, size_t hi) const {
    Node left = identity_;
    Node right = identity_;
    for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) left = combine_(left, tree_[lo++]);
      if (hi & 1) right = combine_(tree_[--hi], right);
    }
    return combine_(left, right);
  }

 private:
  size_t size_;
  Node identity_;
  Combine combine_;
  std::vector<Node> tree_;
};

// ArgMax and ArgMin: a tree of the extreme row of ranges, ties to the later
// row for argmax and to the earlier for argmin, as the whole list's scan
// breaks them. The scan orders by Value::partial_cmp, which is a total order
// only within a class of values (below); where a window's values fall in one
// class the tree's pick is the scan's, whichever ranges it joins. A window
// that mixes classes or holds a value no class orders is left to eval_agg,
// for its error (or its single value's time).
void extreme_at_windows(K k, const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                        const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  // Whole numbers order exactly among themselves but as floats against
  // fractional ones: a whole number no float holds exactly is ordered with
  // whole numbers alone.
  enum Class : uint8_t { Bools, Ints, WideInts, Nums, Texts, Dates, DateTimes, Unordered, kClasses };
  constexpr uint32_t kOneClass[] = {1u << Bools, 1u << Ints | 1u << WideInts, 1u << Ints | 1u << Nums,
                                    1u << Texts, 1u << Dates,                 1u << DateTimes};
  auto class_of = [](const Value& v) {
    constexpr int32_t kExactInFloat = 1 << 24;
    switch (v.kind()) {
      case Value::Kind::Bool: return Bools;
      case Value::Kind::Int: {
        const int32_t i = *v.get_if<int32_t>();
        return i >= -kExactInFloat && i <= kExactInFloat ? Ints : WideInts;
      }
      case Value::Kind::Num: return Nums;
      case Value::Kind::Str: return Texts;
      case Value::Kind::Date: return Dates;
      case Value::Kind::DateTime: return DateTimes;
      default: return Unordered;
    }
  };
  constexpr uint32_t kNoRow = UINT32_MAX;
  const size_t n = rows.times().size();
  std::array<std::vector<size_t>, kClasses> in_class;  // each class's rows, ascending
  std::vector<uint32_t> leaves(n, kNoRow);
  for (size_t i = 0; i < n; ++i) {
    const Value* v = rows.evaluated(i);
    if (v == nullptr || skipped_by_arg_extremes(*v)) continue;
    in_class[class_of(*v)].push_back(i);
    leaves[i] = uint32_t(i);
  }
  const bool max = k == K::ArgMax;
  // `a` comes from rows before `b`'s.
  auto pick = [&](uint32_t a, uint32_t b) {
    if (a == kNoRow) return b;
    if (b == kNoRow) return a;
    const bool a_above = rows.evaluated(a)->partial_cmp(*rows.evaluated(b)) == std::partial_ordering::greater;
    return a_above == max ? a : b;
  };
  const RangeTree tree(n, kNoRow, pick, [&](size_t i) { return leaves[i]; });
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    uint32_t present = 0;
    for (size_t c = 0; c < kClasses; ++c) {
      if (any_in(in_class[c], lo, hi)) present |= 1u << c;
    }
    if (present != 0 && std::none_of(std::begin(kOneClass), std::end(kOneClass),
                                      [&](uint32_t one) { return (present & ~one) == 0; })) {
      continue;
    }
    const uint32_t best = tree.over(lo, hi);
    out[w] = best == kNoRow ? Value::None() : Value::DateTime(rows.times()[best]);
  }
}

// MaxConsecutiveTrue: a tree of the runs of true values of ranges. The
// whole list passes over values that are not booleans, so they neither
// extend nor break a run.
void runs_at_windows(const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                     const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  struct Runs {
    int32_t first;  // the run of true values that opens the range
    int32_t last;   // the run that closes it
    int32_t best;
    bool all;       // no false value in the range
  };
  auto join = [](const Runs& a, const Runs& b) {
    return Runs{a.all ? a.first + b.first : a.first, b.all ? a.last + b.last : b.last,
                std::max({a.best, b.best, a.last + b.first}), a.all && b.all};
  };
  const Runs none{0, 0, 0, true};
  const RangeTree tree(rows.times().size(), none, join, [&](size_t i) {
    const Value* v = rows.evaluated(i);
    const bool* b = v != nullptr ? v->get_if<bool>() : nullptr;
    if (b == nullptr) return none;
    return *b ? Runs{1, 1, 1, true} : Runs{0, 0, 0, false};
  });
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    out[w] = Value::Int(tree.over(lo, hi).best);
  }
}

// AvgDaysBetween: the whole list's answer from differences of prefixes: the
// rows kept (None ones too, as the whole list keeps them), the true values,
// and the whole days between neighbouring true values, each gap truncated
// on its own as the whole list truncates it.
void gaps_at_windows(const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                     const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  const size_t n = rows.times().size();
  std::vector<uint32_t> kept_before(n + 1, 0);
  std::vector<size_t> trues;
  std::vector<int64_t> days_to;  // the days from the first true value to each
  for (size_t i = 0; i < n; ++i) {
    const Value* v = rows.evaluated(i);
    kept_before[i + 1] = kept_before[i] + uint32_t(v != nullptr);
    if (v == nullptr || !is_true(*v)) continue;
    days_to.push_back(trues.empty() ? 0
                                    : days_to.back() + naive_aggregate_funcs::whole_days_between(
                                                           rows.times()[trues.back()], rows.times()[i]));
    trues.push_back(i);
  }
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    if (kept_before[hi] - kept_before[lo] < 2) {
      out[w] = Value::None();
      continue;
    }
    const size_t a = size_t(std::lower_bound(trues.begin(), trues.end(), lo) - trues.begin());
    const size_t b = size_t(std::lower_bound(trues.begin(), trues.end(), hi) - trues.begin());
    out[w] = naive_aggregate_funcs::mean_gap(b - a < 2 ? 0 : days_to[b - 1] - days_to[a], b - a);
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

// A kind that is not running at the cuts of `rows`, whose rows inside the
// cuts are evaluated; the windows holding a row of `failed` are left empty.
void answer_at_cuts(const AggrExpr& aggr, const LazyRows& rows, const VariableValues& vars,
                    std::span<const std::pair<size_t, size_t>> cuts, const std::vector<size_t>& failed,
                    std::vector<std::optional<Value>>& out) {
  const K k = aggr.agg_func.kind;
  switch (at_dates(k)) {
    case AtDates::Position: positional_at_windows(aggr, rows, vars, cuts, failed, out); break;
    case AtDates::Rank: median_at_windows(rows, cuts, failed, out); break;
    case AtDates::Truth: truth_at_windows(k, rows, cuts, failed, out); break;
    case AtDates::Counts: mode_at_windows(rows, cuts, failed, out); break;
    case AtDates::Extreme: extreme_at_windows(k, rows, cuts, failed, out); break;
    case AtDates::Runs: runs_at_windows(rows, cuts, failed, out); break;
    case AtDates::Gaps: gaps_at_windows(rows, cuts, failed, out); break;
    case AtDates::WholeList: whole_list_at_windows(aggr, rows, vars, cuts, failed, out); break;
    case AtDates::Running: internal_failure("a running kind is not answered here");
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
  const std::optional<WindowEvents> selected = select_rows_over(aggr, ctx, windows, buf);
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

  answer_at_cuts(aggr, rows, vars, cuts, failed, out);
  // The other kinds answer an absent window apart from an empty list: under
  // the all-events scope a window that cuts no row is absent, whatever its
  // rows would give.
  if (empty_window_is_absent(ctx)) {
    for (size_t w = 0; w < cuts.size(); ++w) {
      if (cuts[w].first == cuts[w].second) out[w] = empty_result(k);
    }
  }
  return out;
}

// The largest of numbers kept per position over a range of positions: a
// tree built once, O(log n) per range.
class RangeMax {
 public:
  explicit RangeMax(std::span<const uint32_t> leaves) : n_(leaves.size()), tree_(2 * leaves.size(), 0) {
    std::copy(leaves.begin(), leaves.end(), tree_.begin() + ptrdiff_t(n_));
    for (size_t i = n_; i-- > 1;) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
  }
  // The largest over [lo, hi); 0 for an empty range.
  uint32_t max(size_t lo, size_t hi) const {
    uint32_t m = 0;
    for (lo += n_, hi += n_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) m = std::max(m, tree_[lo++]);
      if (hi & 1) m = std::max(m, tree_[--hi]);
    }
    return m;
  }

 private:
  size_t n_;
  std::vector<uint32_t> tree_;
};

// The having values this path orders among themselves, decided by the first
// one met: numbers (Int and Num mixed, compared by value), or values of one
// kind that Value::cmp orders. Any other pair would fail or depend on the
// order of the comparisons: its windows are eval_agg's.
class HavingDomain {
 public:
  bool admits(const Value& h) {
    const bool number = value::number_of(h).has_value();
    if (!kind_) {
      const Value::Kind k = h.kind();
      if (!number && k != Value::Kind::Bool && k != Value::Kind::Str && k != Value::Kind::Date &&
          k != Value::Kind::DateTime) {
        return false;
      }
      numeric_ = number;
      kind_ = k;
      return true;
    }
    return numeric_ ? number : !number && h.kind() == *kind_;
  }
  // REQUIRES: both admitted.
  bool less(const Value& a, const Value& b) const {
    if (numeric_) return *value::number_of(a) < *value::number_of(b);
    return *a.cmp(b) < 0;
  }

 private:
  std::optional<Value::Kind> kind_;
  bool numeric_ = false;
};

// An aggregation with a group-by or a having clause at each window, as
// eval_agg gives it at the window's date; an entry is empty where eval_agg
// must answer itself (as at_windows). The rows are sorted once into
// classes, the groups of a group-by or the having values of a having
// clause, and each class is computed as a plain aggregation over its own
// rows at the windows that read it: those where the group is present, or
// whose extreme having value it holds. For a bounded number of groups the
// cost is linear in rows and windows; beyond, it grows with the size of the
// results. REQUIRES: group-by or having, not both.
std::vector<std::optional<Value>> classes_at_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                     const VariableValues& vars,
                                                     std::span<const NaiveDateTimeInterval> windows,
                                                     eval::Scratch& buf) {
  const K k = aggr.agg_func.kind;
  const bool grouped = aggr.groupby != nullptr;
  std::vector<std::optional<Value>> out(windows.size());
  if (windows.empty()) return out;
  // What eval_agg answers for an absent window.
  const Value absent = grouped ? Value::None() : empty_result(k);
  const std::optional<WindowEvents> selected = select_rows(aggr, ctx, union_of(windows), buf);
  if (!selected) {
    for (std::optional<Value>& v : out) v = absent;
    return out;
  }
  const WindowEvents rows = *selected;
  const size_t n = rows.times.size();
  Cutter cut_window(rows.times, edges_include_end(ctx));
  std::vector<std::pair<size_t, size_t>> cuts;
  cuts.reserve(windows.size());
  size_t read = 0;  // the rows the windows read, each date alone
  for (const NaiveDateTimeInterval& w : windows) {
    cuts.push_back(cut_window(w));
    read += cuts.back().second - cuts.back().first;
  }
  // Windows that overlap little read few rows twice: each date alone costs
  // about as much, with less to set up (a single date, above all).
  if (read <= 2 * n) return out;

  // Every row some window holds is evaluated once: where condition, group-by
  // or having value and aggregated value. A row that fails, or whose having
  // value is not ordered here, is noted and fails the windows that hold it.
  constexpr uint32_t kNoClass = UINT32_MAX;
  std::vector<uint32_t> class_of(n, kNoClass);
  std::vector<Value> values(n);
  std::vector<size_t> failed;
  std::vector<std::string> names;  // group-by: each group's key
  std::vector<Value> extremes;     // having: each class's having value
  absl::flat_hash_map<std::string, uint32_t> group_ids;
  absl::flat_hash_map<Value, uint32_t> having_ids;
  HavingDomain domain;
  {
    std::vector<std::pair<size_t, size_t>> spans = cuts;
    std::sort(spans.begin(), spans.end());
    size_t done = 0;
    size_t evaluated = 0;
    const Expr& by = grouped ? *aggr.groupby : *aggr.having->expr;
    for (const auto& [lo, hi] : spans) {
      for (size_t i = std::max(lo, done); i < hi; ++i) {
        if (!poll_every_rows(evaluated++, ctx)) return std::vector<std::optional<Value>>(windows.size());
        const Event* e = rows.events[i];
        const Result<bool> pass = passes_where(aggr, e, ctx, vars);
        if (pass && !*pass) continue;
        Result<Value> key = pass ? eval::eval_simple_expr(by, e, ctx, vars) : Result<Value>(Value::None());
        Result<Value> v = pass ? eval::eval_simple_expr(*aggr.agg_expr, e, ctx, vars) : Result<Value>(Value::None());
        if (!pass || !key || !v) {
          failed.push_back(i);
          continue;
        }
        uint32_t id;
        if (grouped) {
          auto [it, fresh] = group_ids.try_emplace(key->to_string(), uint32_t(names.size()));
          if (fresh) names.push_back(it->first);
          id = it->second;
        } else {
          // Missing data has no rank: such rows cannot be the extreme.
          if (skipped_by_arg_extremes(*key)) continue;
          if (!domain.admits(*key)) {
            failed.push_back(i);
            continue;
          }
          auto [it, fresh] = having_ids.try_emplace(*key, uint32_t(extremes.size()));
          if (fresh) extremes.push_back(*std::move(key));
          id = it->second;
        }
        class_of[i] = id;
        values[i] = *std::move(v);
      }
      done = std::max(done, hi);
    }
  }
  const size_t classes = grouped ? names.size() : extremes.size();

  // Which class each window reads, in window order: (class, window).
  std::vector<std::pair<uint32_t, uint32_t>> asks;
  // Group-by: the asks of window w are [first_ask[w], first_ask[w + 1]).
  std::vector<size_t> first_ask(grouped ? windows.size() + 1 : 0, 0);
  std::vector<uint8_t> mapped(grouped ? windows.size() : 0, 0);
  if (grouped) {
    // The groups present in the window, moved from window to window.
    std::vector<uint32_t> count(classes, 0);
    std::vector<uint32_t> present;
    std::vector<uint32_t> where(classes, 0);
    auto add = [&](size_t i) {
      const uint32_t c = class_of[i];
      if (c == kNoClass || count[c]++ != 0) return;
      where[c] = uint32_t(present.size());
      present.push_back(c);
    };
    auto remove = [&](size_t i) {
      const uint32_t c = class_of[i];
      if (c == kNoClass || --count[c] != 0) return;
      const uint32_t last = present.back();
      present[where[c]] = last;
      where[last] = where[c];
      present.pop_back();
    };
    WindowMover mover;
    for (size_t w = 0; w < windows.size(); ++w) {
      first_ask[w] = asks.size();
      const auto [lo, hi] = cuts[w];
      if (any_in(failed, lo, hi)) continue;
      if (lo == hi && empty_window_is_absent(ctx)) {
        out[w] = absent;
        continue;
      }
      mover.move(lo, hi, add, remove);
      mapped[w] = 1;
      for (uint32_t c : present) asks.emplace_back(c, uint32_t(w));
    }
    first_ask[windows.size()] = asks.size();
  } else {
    // Classes ranked by their having values, equal ones at one level
    // (1-based; 0 stands for no candidate). The window's extreme level is
    // found by a range query; its class is that of the level's last row in
    // the window for max, its first for min: the row the scan of eval_agg
    // ends on, whose value decides which rows are aggregated.
    const bool max = aggr.having->typ == ast::core::HavingExprType::MAX;
    std::vector<uint32_t> by_rank(classes);
    for (uint32_t c = 0; c < classes; ++c) by_rank[c] = c;
    std::sort(by_rank.begin(), by_rank.end(),
              [&](uint32_t a, uint32_t b) { return domain.less(extremes[a], extremes[b]); });
    std::vector<uint32_t> level(classes, 0);
    uint32_t levels = 0;
    for (size_t r = 0; r < classes; ++r) {
      if (r == 0 || domain.less(extremes[by_rank[r - 1]], extremes[by_rank[r]])) ++levels;
      level[by_rank[r]] = levels;
    }
    std::vector<uint32_t> leaves(n, 0);
    std::vector<uint32_t> level_start(levels + 2, 0);
    for (size_t i = 0; i < n; ++i) {
      if (class_of[i] == kNoClass) continue;
      const uint32_t l = level[class_of[i]];
      leaves[i] = max ? l : levels + 1 - l;
      ++level_start[l + 1];
    }
    for (size_t l = 1; l < level_start.size(); ++l) level_start[l] += level_start[l - 1];
    std::vector<size_t> level_rows(level_start.back());
    {
      std::vector<uint32_t> next(level_start.begin(), level_start.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        if (class_of[i] != kNoClass) level_rows[next[level[class_of[i]]]++] = i;
      }
    }
    const RangeMax extreme(leaves);
    for (size_t w = 0; w < windows.size(); ++w) {
      const auto [lo, hi] = cuts[w];
      if (any_in(failed, lo, hi)) continue;
      const uint32_t top = extreme.max(lo, hi);
      if (top == 0) {
        // No row to aggregate, the absent window's answer included.
        out[w] = absent;
        continue;
      }
      const uint32_t l = max ? top : levels + 1 - top;
      const auto first = level_rows.begin() + ptrdiff_t(level_start[l]);
      const auto last = level_rows.begin() + ptrdiff_t(level_start[l + 1]);
      const size_t row = max ? *(std::lower_bound(first, last, hi) - 1) : *std::lower_bound(first, last, lo);
      asks.emplace_back(class_of[row], uint32_t(w));
    }
  }

  // The rows of each class made contiguous, in row order, and its asks in
  // window order: one counting sort each.
  std::vector<uint32_t> row_start(classes + 1, 0);
  for (uint32_t c : class_of) {
    if (c != kNoClass) ++row_start[c + 1];
  }
  for (size_t c = 1; c <= classes; ++c) row_start[c] += row_start[c - 1];
  std::vector<DateTime> class_times(row_start.back());
  std::vector<const Event*> class_events(row_start.back());
  std::vector<Value> class_values(row_start.back());
  {
    std::vector<uint32_t> next(row_start.begin(), row_start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t c = class_of[i];
      if (c == kNoClass) continue;
      const uint32_t p = next[c]++;
      class_times[p] = rows.times[i];
      class_events[p] = rows.events[i];
      class_values[p] = std::move(values[i]);
    }
  }
  std::vector<uint32_t> ask_start(classes + 1, 0);
  for (const auto& [c, w] : asks) ++ask_start[c + 1];
  for (size_t c = 1; c <= classes; ++c) ask_start[c] += ask_start[c - 1];
  std::vector<uint32_t> class_asks(asks.size());
  {
    std::vector<uint32_t> next(ask_start.begin(), ask_start.end() - 1);
    for (size_t a = 0; a < asks.size(); ++a) class_asks[next[asks[a].first]++] = uint32_t(a);
  }

  // Each class that some window reads, as a plain aggregation over its rows.
  std::vector<std::optional<Value>> answers(asks.size());
  std::vector<std::pair<size_t, size_t>> class_cuts;
  std::vector<std::optional<Value>> class_out;
  const std::vector<size_t> none_failed;
  const bool include_end = edges_include_end(ctx);
  for (size_t c = 0; c < classes; ++c) {
    if (ask_start[c] == ask_start[c + 1]) continue;
    if (ctx.interrupted()) return std::vector<std::optional<Value>>(windows.size());
    const size_t from = row_start[c];
    const size_t size = row_start[c + 1] - from;
    LazyRows class_rows(aggr, ctx, vars,
                        WindowEvents{std::span<const DateTime>(class_times).subspan(from, size),
                                     std::span<const Event* const>(class_events).subspan(from, size)},
                        buf, /*drop_none=*/is_sliding_kind(k));
    class_rows.take_values(std::span<Value>(class_values).subspan(from, size));
    Cutter cut_class(class_rows.times(), include_end);
    const std::span<const uint32_t> mine =
        std::span<const uint32_t>(class_asks).subspan(ask_start[c], ask_start[c + 1] - ask_start[c]);
    class_cuts.clear();
    for (uint32_t a : mine) class_cuts.push_back(cut_class(windows[asks[a].second]));
    class_out.assign(mine.size(), std::nullopt);
    if (at_dates(k) == AtDates::Running) {
      Result<std::vector<Value>> r =
          slide_over(k, class_rows, class_cuts.size(), [&](size_t j) { return class_cuts[j]; });
      if (r) {
        for (size_t j = 0; j < mine.size(); ++j) class_out[j] = std::move((*r)[j]);
      }
    } else {
      answer_at_cuts(aggr, class_rows, vars, class_cuts, none_failed, class_out);
    }
    for (size_t j = 0; j < mine.size(); ++j) answers[mine[j]] = std::move(class_out[j]);
  }

  if (!grouped) {
    for (size_t a = 0; a < asks.size(); ++a) out[asks[a].second] = std::move(answers[a]);
    return out;
  }
  // A group whose computation fails leaves its windows to eval_agg, which
  // reports the failure.
  for (size_t w = 0; w < windows.size(); ++w) {
    if (!mapped[w]) continue;
    const size_t from = first_ask[w];
    const size_t to = first_ask[w + 1];
    if (!std::all_of(answers.begin() + ptrdiff_t(from), answers.begin() + ptrdiff_t(to),
                     [](const std::optional<Value>& v) { return v.has_value(); })) {
      continue;
    }
    value::ValueMap groups;
    groups.reserve(to - from);
    for (size_t a = from; a < to; ++a) {
      groups.emplace(value::AttributeName(names[asks[a].first]), *std::move(answers[a]));
    }
    out[w] = Value::Map(std::move(groups));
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
  // Both clauses at once are eval_agg's error.
  if ((aggr.groupby && aggr.having) || needs_observation(aggr, vars, dates_)) return {};
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  if (!windows_at(aggr, dates_, buf.windows)) return {};
  if (aggr.groupby || aggr.having) return classes_at_windows(aggr, ctx, vars, buf.windows, buf);
  return at_windows(aggr, ctx, vars, buf.windows, buf);
}

}  // namespace veltrane::aggr
