#include "engine/partial_agg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>


namespace veltrane::partial_agg {

using ast::core::AggregateFunction;
using platform::DateTime;
using value::is_true;
using value::Value;
using W = PartialAggregateWrapper;

static_assert(PartialAggregate<partial_aggregates::Minimum, float>);
static_assert(PartialAggregate<partial_aggregates::Maximum, float>);
static_assert(PartialAggregate<partial_aggregates::First, Value, DateTime>);
static_assert(PartialAggregate<partial_aggregates::Last, Value, DateTime>);
static_assert(PartialAggregate<partial_aggregates::ArgMax, DateTime, float>);
static_assert(PartialAggregate<partial_aggregates::MaxConsecutiveTrue, bool, DateTime>);
static_assert(SubtractPartialAggregate<partial_aggregates::Minimum>);
static_assert(SubtractPartialAggregate<partial_aggregates::Maximum>);
static_assert(SubtractPartialAggregate<partial_aggregates::First>);
static_assert(SubtractPartialAggregate<partial_aggregates::Last>);
static_assert(SubtractPartialAggregate<partial_aggregates::ArgMax>);
static_assert(SubtractPartialAggregate<partial_aggregates::MaxConsecutiveTrue>);

namespace {

template <typename S>
W::State make() {
  if constexpr (std::is_same_v<S, W::NoState>) {
    internal_failure("not implemented");
  } else {
    return S{};
  }
}

W::State make_state(AggregateFunction::Kind kind) {
  using K = AggregateFunction::Kind;
  switch (kind) {
#define VELTRANE_AGGREGATE_KIND_STATE(kind, language_name, slides, empty, state, at_dates) \
  case K::kind:                                                                  \
    return make<W::state>();
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_STATE)
#undef VELTRANE_AGGREGATE_KIND_STATE
  }
  internal_failure("aggregate kind out of range");
}

void var_update(W::Var& s, float x) {
  s.sum.add(x);
  if (std::isfinite(x)) s.sum_sq.add_exact_double(double(x) * double(x));
  ++s.count;
}

float var_value(const W::Var& s) { return sample_variance(s.sum, s.sum_sq, s.count); }

void recompute_mode(W::Mode& s) {
  s.mode.reset();
  s.highest = 0;
  for (const auto& [v, c] : s.counts) {
    if (c > s.highest) {
      s.highest = c;
      s.mode = v;
    }
  }
}

uint64_t minus(uint64_t a, uint64_t b) {
  return a - std::min(a, b);
}

}  // namespace

float sample_variance(const stats::ExactSum& sum, const stats::ExactSum& sum_sq, uint64_t count) {
  if (count < 2) return 0.0f;
  if (sum.has_non_finite()) return std::numeric_limits<float>::quiet_NaN();
  const double n = double(count);
  const double s1 = sum.finite_value();
  const double v = (sum_sq.finite_value() - s1 * (s1 / n)) / (n - 1.0);
  return float(std::max(v, 0.0));
}

PartialAggregateWrapper::PartialAggregateWrapper(AggregateFunction::Kind kind) : state_(make_state(kind)) {}

Result<void> PartialAggregateWrapper::update(const Value& v, DateTime t) {
  return std::visit(
      [&](auto& s) -> Result<void> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Sum>) {
          s.sum.add(VT_TRY(state_number(v)));
        } else if constexpr (std::is_same_v<S, Product>) {
          s.product *= VT_TRY(state_number(v));
        } else if constexpr (std::is_same_v<S, Count>) {
          ++s.count;
        } else if constexpr (std::is_same_v<S, Avg>) {
          s.sum.add(VT_TRY(state_number(v)));
          ++s.count;
        } else if constexpr (std::is_same_v<S, Var> || std::is_same_v<S, StDev>) {
          var_update(s, VT_TRY(state_number(v)));
        } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max>) {
          s.state.update(VT_TRY(state_number(v)));
        } else if constexpr (std::is_same_v<S, First> || std::is_same_v<S, Last>) {
          s.state.update(v, t);
        } else if constexpr (std::is_same_v<S, ArgMax>) {
          s.state.update(t, VT_TRY(state_number(v)));
        } else if constexpr (std::is_same_v<S, ArgMin>) {
          float x = VT_TRY(state_number(v));
          ++s.updates;
          if (!std::isnan(x)) s.by_number[x].push_back(t);
        } else if constexpr (std::is_same_v<S, Mode>) {
          uint64_t c = ++s.counts[v];
          if (c > s.highest) {
            s.highest = c;
            s.mode = v;
          }
        } else if constexpr (std::is_same_v<S, Any> || std::is_same_v<S, All>) {
          ++(is_true(v) ? s.true_count : s.other_count);
        } else {
          static_assert(std::is_same_v<S, MaxConsecutiveTrue>);
          s.state.update(is_true(v), t);
        }
        return {};
      },
      state_);
}

// Results; the empty state's result in brackets:
//   Sum, Product  Num of the running value                  [Num 0]
//   Count         Int of the count                          [Int 0]
//   Avg           Num of sum / count                        [None]
//   Var, StDev    Num of the sample variance / its root;
//                 0 below two rows                          [Num 0]
//   Min, Max      Num of the extreme number                 [None]
//   First, Last   the earliest / latest value               [None]
//   ArgMax/ArgMin DateTime of the extreme's first time      [None]
//   Mode          the most frequent value                   [None]
//   Any, All      Bool                                      [false / true]
//   MaxConsecutiveTrue  Int of the longest true run         [Int 0]
Value PartialAggregateWrapper::evaluate() const {
  Value out = std::visit(
      [](const auto& s) -> Value {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Sum>) {
          return Value::Num(s.sum.value());
        } else if constexpr (std::is_same_v<S, Product>) {
          return Value::Num(s.product);
        } else if constexpr (std::is_same_v<S, Count>) {
          return Value::Int(int32_t(std::min<uint64_t>(s.count, INT32_MAX)));
        } else if constexpr (std::is_same_v<S, Avg>) {
          if (s.count == 0) return Value::None();
          return Value::Num(s.sum.value() / float(s.count));
        } else if constexpr (std::is_same_v<S, Var>) {
          return Value::Num(var_value(s));
        } else if constexpr (std::is_same_v<S, StDev>) {
          return Value::Num(std::sqrt(var_value(s)));
        } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max>) {
          std::optional<float> x = s.state.evaluate();
          return x ? Value::Num(*x) : Value::None();
        } else if constexpr (std::is_same_v<S, First> || std::is_same_v<S, Last>) {
          std::optional<Value> v = s.state.evaluate();
          return v ? std::move(*v) : Value::None();
        } else if constexpr (std::is_same_v<S, ArgMax>) {
          std::optional<DateTime> t = s.state.evaluate();
          return t ? Value::DateTime(*t) : Value::None();
        } else if constexpr (std::is_same_v<S, ArgMin>) {
          if (s.by_number.empty()) return Value::None();
          return Value::DateTime(s.by_number.begin()->second.front());
        } else if constexpr (std::is_same_v<S, Mode>) {
          return s.mode ? *s.mode : Value::None();
        } else if constexpr (std::is_same_v<S, Any>) {
          return Value::Bool(s.true_count != 0);
        } else if constexpr (std::is_same_v<S, All>) {
          return Value::Bool(s.other_count == 0);
        } else {
          static_assert(std::is_same_v<S, MaxConsecutiveTrue>);
          return Value::Int(int32_t(std::min<uint64_t>(s.state.evaluate(), INT32_MAX)));
        }
      },
      state_);
  return nan_to_none(std::move(out));
}

void PartialAggregateWrapper::subtract_inplace(const PartialAggregateWrapper& other) {
  if (state_.index() != other.state_.index()) {
    internal_failure("Cannot subtract_inplace Partial aggregates of different types");
  }
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        const S& o = std::get<S>(other.state_);
        if constexpr (std::is_same_v<S, Sum>) {
          s.sum.merge(o.sum, -1);
        } else if constexpr (std::is_same_v<S, Product>) {
          s.product /= o.product;
        } else if constexpr (std::is_same_v<S, Count>) {
          s.count = minus(s.count, o.count);
        } else if constexpr (std::is_same_v<S, Avg>) {
          s.sum.merge(o.sum, -1);
          s.count = minus(s.count, o.count);
        } else if constexpr (std::is_same_v<S, Var> || std::is_same_v<S, StDev>) {
          s.sum.merge(o.sum, -1);
          s.sum_sq.merge(o.sum_sq, -1);
          s.count = minus(s.count, o.count);
        } else if constexpr (std::is_same_v<S, ArgMin>) {
          for (const auto& [x, times] : o.by_number) {
            auto it = s.by_number.find(x);
            if (it == s.by_number.end()) continue;
            for (DateTime t : times) {
              if (it->second.empty()) break;
              auto jt = std::find(it->second.begin(), it->second.end(), t);
              if (jt != it->second.end()) it->second.erase(jt);
            }
            if (it->second.empty()) s.by_number.erase(it);
          }
          s.updates = minus(s.updates, o.updates);
        } else if constexpr (std::is_same_v<S, Mode>) {
          for (const auto& [v, c] : o.counts) {
            auto it = s.counts.find(v);
            if (it == s.counts.end()) continue;
            if (it->second > c) {
              it->second -= c;
            } else {
              s.counts.erase(it);
            }
          }
          recompute_mode(s);
        } else if constexpr (std::is_same_v<S, Any> || std::is_same_v<S, All>) {
          s.true_count = minus(s.true_count, o.true_count);
          s.other_count = minus(s.other_count, o.other_count);
        } else {
          s.state.subtract_inplace(o.state);
        }
      },
      state_);
}

void PartialAggregateWrapper::clear() {
  std::visit(
      [](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Sum>) {
          s.sum.clear();
        } else if constexpr (std::is_same_v<S, Avg>) {
          s.sum.clear();
          s.count = 0;
        } else if constexpr (std::is_same_v<S, Var> || std::is_same_v<S, StDev>) {
          s.sum.clear();
          s.sum_sq.clear();
          s.count = 0;
        } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max> || std::is_same_v<S, First> ||
                             std::is_same_v<S, Last> || std::is_same_v<S, ArgMax> ||
                             std::is_same_v<S, MaxConsecutiveTrue>) {
          s.state.clear();
        } else {
          s = S{};
        }
      },
      state_);
}

}  // namespace veltrane::partial_agg
