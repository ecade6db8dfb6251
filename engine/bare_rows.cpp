/*
 * Lays out, once per query, prefix counts over the bare events (rows that decline, rows kept,
 * finite sums and squares, NaN and infinity counts, non-NaN numbers) and a bottom-up tree of
 * extremes. Column::merge then adds any span [lo, hi) to an entity's Moments state through
 * differences of prefixes and one tree query. BareRows::fetch reads and flattens the events,
 * column builds the Column under the once-flag, and may_merge accepts the sum kinds only where
 * Magnitudes::exact holds.
 */
#include "engine/bare_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <variant>

#include "engine/aggr.h"
#include "engine/evaluation/scalar.h"

namespace veltrane::bare_rows {

using ast::core::AggrExpr;
using partial_agg::PartialAggregateWrapper;
using value::Value;
using K = ast::core::AggregateFunction::Kind;
using W = PartialAggregateWrapper;

void Magnitudes::add(float x) {
  // Zeros and non-finite numbers set no low bit; the column counts non-finite ones apart from the
  // sums.
  if (!std::isfinite(x) || x == 0.0f) return;
  int e = 0;
  const float m = std::frexp(std::fabs(x), &e);  // |x| = m 2^e, m in [0.5, 1)
  const auto bits = uint32_t(std::ldexp(m, 24));  // the 24-bit significand, exactly
  // Example: x = 3.0 gives m = 0.75 and e = 2, so bits = 12582912 = 3 * 2^22, whose 22 trailing
  // zeros give a lowest bit of 2 - 24 + 22 = 0.
  low = std::min(low, e - 24 + std::countr_zero(bits));
  abs += std::fabs(double(x));
  squares += double(x) * double(x);
}

bool Magnitudes::exact(const Magnitudes& a, const Magnitudes& b, bool squares) {
  const int low = std::min(a.low, b.low);
  if (low == INT32_MAX) return true;  // only zeros and non-finite numbers
  // Each sum below is itself exact while under its bound (its terms are
  // multiples of the bound's 2^low), and rounds to at least the bound when
  // over it: the comparison is exact.
  if (!(a.abs + b.abs < std::ldexp(1.0, 53 + low))) return false;
  // A square's lowest bit is at least 2^(2 low), hence the second bound.
  return !squares || a.squares + b.squares < std::ldexp(1.0, 53 + 2 * low);
}

bool merges(K k) { return kernels::kinds::moments(k) != nullptr; }

namespace {

using kernels::kinds::kPartExtremes;
using kernels::kinds::kPartSmallest;
using kernels::kinds::kPartSum;
using kernels::kinds::kPartSumSq;

// The parts of the running state the merging kind k keeps.
uint8_t parts_of(K k) { return kernels::kinds::moments(k)->parts; }

// A prefix vector has n + 1 entries, entry i covering rows [0, i), so the difference covers [lo,
// hi); for example, prefix {0, 1, 1, 2} gives between(1, 3) = 1.
template <typename T>
T between(const std::vector<T>& prefix, size_t lo, size_t hi) {
  return prefix[hi] - prefix[lo];
}

}  // namespace

float Column::extreme(size_t lo, size_t hi) const {
  const bool min = (kind_->parts & kPartSmallest) != 0;
  auto better = [&](float a, float b) {
    return (min ? stats::extreme_below(b, a) : stats::extreme_below(a, b)) ? b : a;
  };
  float out = min ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  // Leaves sit at [leaves_, 2 leaves_); an odd lo takes its node and steps right, an odd hi steps
  // left and takes that node, and both then climb a level. An empty span returns the starting
  // infinity.
  for (lo += leaves_, hi += leaves_; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) out = better(out, tree_[lo++]);
    if (hi & 1) out = better(out, tree_[--hi]);
  }
  return out;
}

Value Column::merge(const W& own, size_t lo, size_t hi, Sums& buf) const {
  const kernels::kinds::Moments& state = std::get<W::Moments>(own.state()).state;
  const uint8_t parts = kind_->parts;
  // The exact sums of the window: the entity's part and the column's, the
  // non-finite numbers by kind, as the merged state would count them.
  const stats::ExactSum* sum = &state.sum;
  const stats::ExactSum* squares = &state.sum_sq;
  // Starts from the entity's exact sum, adds the span's finite sum as one exact double, then one
  // NaN or infinity of each kind the span holds.
  if (parts & kPartSum) {
    buf.sum.clear();
    buf.sum.merge(state.sum, +1);
    buf.sum.add_exact_double(between(sums_, lo, hi));
    if (between(nan_, lo, hi) != 0) buf.sum.add(std::numeric_limits<float>::quiet_NaN());
    if (between(pos_inf_, lo, hi) != 0) buf.sum.add(std::numeric_limits<float>::infinity());
    if (between(neg_inf_, lo, hi) != 0) buf.sum.add(-std::numeric_limits<float>::infinity());
    sum = &buf.sum;
  }
  if (parts & kPartSumSq) {
    buf.squares.clear();
    buf.squares.merge(state.sum_sq, +1);
    buf.squares.add_exact_double(between(squares_, lo, hi));
    squares = &buf.squares;
  }
  // The extreme of the two parts, in the running state's order.
  std::optional<float> extreme_of_both;
  if (parts & kPartExtremes) {
    const std::optional<float> mine = state.totals(parts).extreme;
    // A NaN extreme in the entity's state counts as no number, so the span's extreme, if any,
    // stands alone.
    const bool own_number = mine && !std::isnan(*mine);
    const bool bare_number = between(numbers_, lo, hi) != 0;
    if (own_number || bare_number) {
      float x = own_number ? *mine : extreme(lo, hi);
      // The span's extreme replaces the entity's only when it lies strictly past it in the kind's
      // order, so on a tie the entity's value stays.
      if (own_number && bare_number) {
        const float y = extreme(lo, hi);
        if ((parts & kPartSmallest) ? stats::extreme_below(y, x) : stats::extreme_below(x, y)) x = y;
      }
      extreme_of_both = x;
    }
  }
  return kernels::kinds::answer_value(*kind_, {*sum, *squares, state.count + between(kept_, lo, hi), extreme_of_both});
}

std::unique_ptr<BareRows> BareRows::fetch(const event_store::MemoryEventStore& store,
                                          const std::optional<std::string>& event_type) {
  auto out = std::make_unique<BareRows>();
  std::optional<std::string_view> type;
  if (event_type) type = *event_type;
  if (!store.query_bare_events(type, out->groups_)) return nullptr;
  eval::EntityEvents::flatten(out->groups_, out->times_);
  return out;
}

const Column* BareRows::column(const AggrExpr& aggr, const eval::EvalContext& ctx) const {
  // Only the first call builds; later calls return that result whatever aggregation they pass.
  std::call_once(once_, [&] {
    const K k = aggr.agg_func.kind;
    // Leaving column_ empty makes every call return null.
    if (!merges(k) || aggr.groupby || aggr.having) return;
    const uint8_t parts = parts_of(k);
    const std::span<const event::Event* const> events = groups_.events();
    const size_t n = events.size();
    Column c;
    c.kind_ = kernels::kinds::moments(k);
    c.blocked_.assign(n + 1, 0);
    c.kept_.assign(n + 1, 0);
    const bool sums = (parts & kPartSum) != 0;
    const bool extremes = (parts & kPartExtremes) != 0;
    if (sums) {
      c.sums_.assign(n + 1, 0.0);
      c.squares_.assign(n + 1, 0.0);
      c.nan_.assign(n + 1, 0);
      c.pos_inf_.assign(n + 1, 0);
      c.neg_inf_.assign(n + 1, 0);
    }
    if (extremes) {
      c.leaves_ = n;
      // Rows without a number keep the identity infinity as their leaf, so they never win a
      // comparison.
      c.tree_.assign(2 * n, (parts & kPartSmallest) ? std::numeric_limits<float>::infinity()
                                                : -std::numeric_limits<float>::infinity());
      c.numbers_.assign(n + 1, 0);
    }
    const event_index::VariableValues no_variables;
    for (size_t i = 0; i < n; ++i) {
      // Polls every kRowsPerPoll rows; returning here leaves column_ empty for good, since the
      // once-flag still counts as done.
      if (i % eval::EvalContext::kRowsPerPoll == 0 && ctx.interrupted()) return;
      bool blocked = false, kept = false;
      std::optional<float> x;
      const event::Event* e = events[i];
      Result<Value> pass = aggr.cond ? eval::eval_simple_expr(*aggr.cond, e, ctx, no_variables) : Value::Bool(true);
      // The aggregated expression is evaluated only when the condition passes; a None value
      // neither blocks nor counts as kept.
      Result<Value> v = pass && evaluation::scalar::passes(*pass) ? eval::eval_simple_expr(*aggr.agg_expr, e, ctx, no_variables)
                                                     : Result<Value>(Value::None());
      if (!pass || !v) {
        blocked = true;
      } else if (!v->is_none()) {
        kept = true;
        if (sums || extremes) {
          Result<float> number = partial_agg::state_number(*v);
          // A value the kind cannot turn into a number, or that an extreme cannot hold, declines
          // every span that contains it.
          if (!number || (extremes && !partial_agg::numeric_extreme_holds(*v))) {
            blocked = true;
          } else {
            x = *number;
          }
        }
      }
      c.blocked_[i + 1] = c.blocked_[i] + blocked;
      c.kept_[i + 1] = c.kept_[i] + kept;
      if (sums) {
        const bool finite = x && std::isfinite(*x);
        c.sums_[i + 1] = c.sums_[i] + (finite ? double(*x) : 0.0);
        c.squares_[i + 1] = c.squares_[i] + (finite ? double(*x) * double(*x) : 0.0);
        c.nan_[i + 1] = c.nan_[i] + (x && std::isnan(*x));
        c.pos_inf_[i + 1] = c.pos_inf_[i] + (x && std::isinf(*x) && *x > 0);
        c.neg_inf_[i + 1] = c.neg_inf_[i] + (x && std::isinf(*x) && *x < 0);
        if (x) c.magnitudes_.add(*x);
      }
      if (extremes) {
        const bool number = x && !std::isnan(*x);
        c.numbers_[i + 1] = c.numbers_[i] + number;
        if (number) c.tree_[n + i] = *x;
      }
    }
    if (extremes) {
      // Internal nodes are filled from n - 1 down to 1, each one from its two children; node 0 is
      // never used.
      for (size_t p = n; p-- > 1;) {
        const float a = c.tree_[2 * p], b = c.tree_[2 * p + 1];
        c.tree_[p] = ((parts & kPartSmallest) ? stats::extreme_below(b, a) : stats::extreme_below(a, b)) ? b : a;
      }
    }
    column_ = std::move(c);
  });
  return column_ ? &*column_ : nullptr;
}

bool BareRows::may_merge(const AggrExpr& aggr, const eval::EvalContext& ctx) const {
  // Counts of rows merge regardless of any column.
  if (aggr::counts_rows(aggr)) return true;
  const Column* c = column(aggr, ctx);
  if (c == nullptr) return false;
  const uint8_t parts = parts_of(aggr.agg_func.kind);
  // Checking against an empty Magnitudes tests the column alone; kinds without sums always pass.
  return !(parts & kPartSum) || Magnitudes::exact(c->magnitudes(), Magnitudes{}, (parts & kPartSumSq) != 0);
}

}  // namespace veltrane::bare_rows
