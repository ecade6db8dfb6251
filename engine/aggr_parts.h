// What the aggregations' files share: the kind facts the paths read, the
// windows and rows an aggregation selects, the running state moved over
// cuts of rows, and the entries by which one path hands over to another.
// Not a contract for other modules, whose entry is aggr.h; only aggr.cpp,
// aggr_rows.cpp, aggr_direct.cpp, aggr_sliding.cpp, aggr_at_dates.cpp and
// date_aggregates.cpp include it.
//
// Thread safety: as aggr.h; each object here has one owner.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/aggr.h"
#include "engine/kernels/kinds/definition.h"
#include "engine/eval.h"
#include "engine/evaluation/scalar.h"
#include "engine/naive_aggregate_funcs.h"
#include "engine/partial_agg.h"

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

// ---------------------------------------------------------------------------
// Kinds

// The kind's result when the window selects no rows (the kind table's
// column).
Value empty_result(K k);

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
  WholeList,  // the rows evaluated once; a date's list made when the date reads it
};

AtDates at_dates(K k);

// Whether the arg-extreme kinds and the having clause pass a value over:
// missing data and NaN have no rank.
using kernels::kinds::skipped_by_arg_extremes;

// The whole-list computation of one kind (calc_agg but for the NaN of a
// sliding kind); may consume `values`.
Result<Value> calc_kind(const AggrExpr& aggr, std::vector<ValueWithTimestamp>& values, const VariableValues& vars);

// ---------------------------------------------------------------------------
// Windows and rows

inline bool edges_include_end(const eval::EvalContext& ctx) {
  return ctx.query_config != nullptr && ctx.query_config->include_events_on_obs_date;
}

// Whether a window without events is absent rather than empty: the
// all-events scope's answer is absent when the window holds no event,
// while the related-entities scope's presence does not depend on the
// window. The rows are fetched around the window (widened() below), so
// absence is decided on the exact cut, never on events outside it.
inline bool empty_window_is_absent(const eval::EvalContext& ctx) {
  return ctx.event_scope != nullptr &&
         std::holds_alternative<event_index::EventScopeConfig::AllEvents>(ctx.event_scope->scope);
}

// The window widened by a second at each present edge: the store moves
// excluded edges by a millisecond and the all-events scope includes both,
// so the exact cut is made here, the same on both paths.
NaiveDateTimeInterval widened(const NaiveDateTimeInterval& w);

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
inline Result<void> poll_every_rows(size_t i, const eval::EvalContext& ctx) {
  if (i != 0 && i % eval::EvalContext::kRowsPerPoll == 0 && ctx.interrupted()) {
    return fail(platform::interrupted());
  }
  return {};
}

inline std::string where_error(const Error& e) { return "Error evaluating where expression: " + e.to_string(); }

inline Result<bool> passes_where(const AggrExpr& aggr, const Event* e, const eval::EvalContext& ctx,
                          const VariableValues& vars) {
  if (!aggr.cond) return true;
  Result<Value> c = eval::eval_simple_expr(*aggr.cond, e, ctx, vars);
  if (!c) return fail(where_error(c.error()));
  return evaluation::scalar::passes(*c);
}

Result<NaiveDateTimeInterval> window_at(const AggrExpr& aggr, DateTime obs);

// The window of `aggr` at each of `dates`, in their order, into `out`; the
// first date whose window fails ends it with that failure.
Result<void> windows_at(const AggrExpr& aggr, std::span<const DateTime> dates,
                        std::vector<NaiveDateTimeInterval>& out);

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
                                        const NaiveDateTimeInterval& w, eval::Scratch& buf);

// The rows of `rows` inside the window, cut exactly.
WindowEvents cut_rows(const WindowEvents& rows, const NaiveDateTimeInterval& w, bool include_end);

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

// The span of all windows. Windows may move backwards (between-dates
// bounds): it runs from the earliest start to the latest end.
// REQUIRES: windows is not empty.
NaiveDateTimeInterval union_of(std::span<const NaiveDateTimeInterval> windows);

// Whether the per-date loop answers each date from its own window rather
// than over all dates at once: the windows read in all (`read`) at most
// twice the `rows` of their union, overlapping little.
inline bool each_date_alone(size_t read, size_t rows) { return read <= 2 * rows; }

// The rows the aggregation selects around each of `windows` (which the
// caller cuts exactly), for a computation over all of them: the entity's
// fetched rows where the context has them, else the store's answers. The
// store is asked for the windows merged where they overlap, piece by
// piece, so that the rows between far-apart windows are not read (the
// windows alone read none of them either). nullopt where the store
// answers absent for every piece.
// REQUIRES: windows is not empty.
std::optional<WindowEvents> select_rows_over(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                             std::span<const NaiveDateTimeInterval> windows, eval::Scratch& buf);

// ---------------------------------------------------------------------------
// The running state over cuts of rows

// The running state with what the numeric Min / Max states cannot hold
// (texts, dates, booleans): those rows are counted, and while any is in the
// window the extreme is computed from the window's whole list instead.
struct Running {
  PartialAggregateWrapper state;
  bool extreme;         // Min or Max
  uint64_t foreign = 0;  // rows held outside `state`

  explicit Running(K k) : state(k), extreme(holds_numbers_only(k)) {}

  // Whether kind k's running state holds numbers alone (the extremes).
  static bool holds_numbers_only(K k) {
    const kernels::kinds::Definition* d = kernels::kinds::moments(k);
    return d != nullptr && (d->parts & kernels::kinds::kPartExtremes) != 0;
  }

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
    out.push_back(nan_to_none(VT_TRY(kernels::kinds::definition(k)->whole_list(list, 0))));
    return true;
  }));
  return out;
}

// The context line the date-by-date loop puts over a feature's error, so
// that a message does not depend on the path either.
Error in_feature(Error e, const AggrExpr& aggr);

// ---------------------------------------------------------------------------
// Hand-overs between the paths

// The sliding computation over `windows` into `buf` (eval_agg_over_windows
// with the caller's scratch).
Result<std::vector<Value>> over_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                        const VariableValues& vars, std::span<const NaiveDateTimeInterval> windows,
                                        eval::Scratch& buf);

// The aggregation at each window, as eval_agg gives it at the window's
// date; an entry is empty where eval_agg must answer itself: the window
// holds a row whose evaluation fails, or the computation fails.
// REQUIRES: no group-by, no having; needs_observation(aggr) is false.
std::vector<std::optional<Value>> at_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                             const VariableValues& vars,
                                             std::span<const NaiveDateTimeInterval> windows, eval::Scratch& buf);

// A kind that is not running at the cuts of `rows`, whose rows inside the
// cuts are evaluated; the windows holding a row of `failed` are left empty.
void answer_at_cuts(const AggrExpr& aggr, const LazyRows& rows, const VariableValues& vars,
                    std::span<const std::pair<size_t, size_t>> cuts, const std::vector<size_t>& failed,
                    std::vector<std::optional<Value>>& out);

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
inline bool any_in(const std::vector<size_t>& rows, size_t lo, size_t hi) {
  auto it = std::lower_bound(rows.begin(), rows.end(), lo);
  return it != rows.end() && *it < hi;
}

}  // namespace veltrane::aggr
