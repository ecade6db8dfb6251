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
  if (!std::isfinite(x) || x == 0.0f) return;
  int e = 0;
  const float m = std::frexp(std::fabs(x), &e);  // |x| = m 2^e, m in [0.5, 1)
  const auto bits = uint32_t(std::ldexp(m, 24));  // the 24-bit significand, exactly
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
  return !squares || a.squares + b.squares < std::ldexp(1.0, 53 + 2 * low);
}

bool merges(K k) {
  return k == K::Count || k == K::Sum || k == K::Avg || k == K::Var || k == K::StDev || k == K::Min || k == K::Max;
}

namespace {

bool is_sum(K k) { return k == K::Sum || k == K::Avg || k == K::Var || k == K::StDev; }

template <typename T>
T between(const std::vector<T>& prefix, size_t lo, size_t hi) {
  return prefix[hi] - prefix[lo];
}

}  // namespace

float Column::extreme(size_t lo, size_t hi) const {
  const bool min = kind_ == K::Min;
  auto better = [&](float a, float b) {
    return (min ? stats::extreme_below(b, a) : stats::extreme_below(a, b)) ? b : a;
  };
  float out = min ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  for (lo += leaves_, hi += leaves_; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) out = better(out, tree_[lo++]);
    if (hi & 1) out = better(out, tree_[--hi]);
  }
  return out;
}

Value Column::merge(const W& own, size_t lo, size_t hi, Sums& buf) const {
  const W::State& state = own.state();
  const uint64_t kept = between(kept_, lo, hi);
  // The exact sum of the window: the entity's part and the column's, the
  // non-finite numbers by kind, as the merged state would count them.
  auto sum_of = [&](const stats::ExactSum& part) -> const stats::ExactSum& {
    buf.sum.clear();
    buf.sum.merge(part, +1);
    buf.sum.add_exact_double(between(sums_, lo, hi));
    if (between(nan_, lo, hi) != 0) buf.sum.add(std::numeric_limits<float>::quiet_NaN());
    if (between(pos_inf_, lo, hi) != 0) buf.sum.add(std::numeric_limits<float>::infinity());
    if (between(neg_inf_, lo, hi) != 0) buf.sum.add(-std::numeric_limits<float>::infinity());
    return buf.sum;
  };
  switch (kind_) {
    case K::Count: {
      const uint64_t n = std::get<W::Count>(state).count + kept;
      return Value::Int(int32_t(std::min<uint64_t>(n, INT32_MAX)));
    }
    case K::Sum:
      return partial_agg::nan_to_none(Value::Num(sum_of(std::get<W::Sum>(state).sum).value()));
    case K::Avg: {
      const W::Avg& s = std::get<W::Avg>(state);
      const uint64_t n = s.count + kept;
      if (n == 0) return Value::None();
      return partial_agg::nan_to_none(Value::Num(sum_of(s.sum).value() / float(n)));
    }
    case K::Var:
    case K::StDev: {
      const W::Var& s = kind_ == K::Var ? std::get<W::Var>(state) : std::get<W::StDev>(state);
      const stats::ExactSum& sum = sum_of(s.sum);
      buf.squares.clear();
      buf.squares.merge(s.sum_sq, +1);
      buf.squares.add_exact_double(between(squares_, lo, hi));
      const float v = partial_agg::sample_variance(sum, buf.squares, s.count + kept);
      return partial_agg::nan_to_none(Value::Num(kind_ == K::Var ? v : std::sqrt(v)));
    }
    case K::Min:
    case K::Max: {
      const std::optional<float> mine = kind_ == K::Min ? std::get<W::Min>(state).state.evaluate()
                                                        : std::get<W::Max>(state).state.evaluate();
      const bool own_number = mine && !std::isnan(*mine);
      const bool bare_number = between(numbers_, lo, hi) != 0;
      if (!own_number && !bare_number) return Value::None();
      float x = own_number ? *mine : extreme(lo, hi);
      if (own_number && bare_number) {
        const float y = extreme(lo, hi);
        if (kind_ == K::Min ? stats::extreme_below(y, x) : stats::extreme_below(x, y)) x = y;
      }
      return Value::Num(x);
    }
    default:
      internal_failure("bare rows: a kind that does not merge");
  }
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
  std::call_once(once_, [&] {
    const K k = aggr.agg_func.kind;
    if (!merges(k) || aggr.groupby || aggr.having) return;
    const std::span<const event::Event* const> events = groups_.events();
    const size_t n = events.size();
    Column c;
    c.kind_ = k;
    c.blocked_.assign(n + 1, 0);
    c.kept_.assign(n + 1, 0);
    const bool sums = is_sum(k);
    const bool extremes = k == K::Min || k == K::Max;
    if (sums) {
      c.sums_.assign(n + 1, 0.0);
      c.squares_.assign(n + 1, 0.0);
      c.nan_.assign(n + 1, 0);
      c.pos_inf_.assign(n + 1, 0);
      c.neg_inf_.assign(n + 1, 0);
    }
    if (extremes) {
      c.leaves_ = n;
      c.tree_.assign(2 * n, k == K::Min ? std::numeric_limits<float>::infinity()
                                        : -std::numeric_limits<float>::infinity());
      c.numbers_.assign(n + 1, 0);
    }
    const event_index::VariableValues no_variables;
    for (size_t i = 0; i < n; ++i) {
      if (i % eval::EvalContext::kRowsPerPoll == 0 && ctx.interrupted()) return;
      bool blocked = false, kept = false;
      std::optional<float> x;
      const event::Event* e = events[i];
      Result<Value> pass = aggr.cond ? eval::eval_simple_expr(*aggr.cond, e, ctx, no_variables) : Value::Bool(true);
      Result<Value> v = pass && evaluation::scalar::passes(*pass) ? eval::eval_simple_expr(*aggr.agg_expr, e, ctx, no_variables)
                                                     : Result<Value>(Value::None());
      if (!pass || !v) {
        blocked = true;
      } else if (!v->is_none()) {
        kept = true;
        if (sums || extremes) {
          Result<float> number = partial_agg::state_number(*v);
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
      for (size_t p = n; p-- > 1;) {
        const float a = c.tree_[2 * p], b = c.tree_[2 * p + 1];
        c.tree_[p] = (k == K::Min ? stats::extreme_below(b, a) : stats::extreme_below(a, b)) ? b : a;
      }
    }
    column_ = std::move(c);
  });
  return column_ ? &*column_ : nullptr;
}

bool BareRows::may_merge(const AggrExpr& aggr, const eval::EvalContext& ctx) const {
  if (aggr::counts_rows(aggr)) return true;
  const Column* c = column(aggr, ctx);
  if (c == nullptr) return false;
  const K k = aggr.agg_func.kind;
  return !is_sum(k) || Magnitudes::exact(c->magnitudes(), Magnitudes{}, k == K::Var || k == K::StDev);
}

}  // namespace veltrane::bare_rows
