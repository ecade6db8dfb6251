/*
 * Implements PartialAggregateWrapper, whose variant holds exactly one running state chosen by
 * aggregate kind at construction. update routes each row to that state: the Moments path runs
 * first, and std::visit covers the rest. evaluate reads the current result and maps NaN to None.
 * subtract_inplace removes the rows of another wrapper holding the same alternative, and clear
 * empties the state in place. The Moments alternative also holds a pointer to its kind's
 * definition; the constructor sets it, and every later call relies on it being non-null.
 */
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

// These compile-time checks confirm that each delegated state accepts the row shape the wrapper
// passes it: First and Last take (value, time), ArgMax takes (time, number), and
// MaxConsecutiveTrue takes (flag, time).
static_assert(PartialAggregate<partial_aggregates::First, Value, DateTime>);
static_assert(PartialAggregate<partial_aggregates::Last, Value, DateTime>);
static_assert(PartialAggregate<partial_aggregates::ArgMax, DateTime, float>);
static_assert(PartialAggregate<partial_aggregates::MaxConsecutiveTrue, bool, DateTime>);
static_assert(SubtractPartialAggregate<partial_aggregates::First>);
static_assert(SubtractPartialAggregate<partial_aggregates::Last>);
static_assert(SubtractPartialAggregate<partial_aggregates::ArgMax>);
static_assert(SubtractPartialAggregate<partial_aggregates::MaxConsecutiveTrue>);

namespace {

// NoState is only declared, so if constexpr keeps S{} from being instantiated for it; asking for
// such a kind fails at run time instead.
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
// The macro expands to one case per kind in the kind table, each building the state type named in
// that row's state column.
#define VELTRANE_AGGREGATE_KIND_STATE(kind, language_name, slides, empty, state, at_dates) \
  case K::kind:                                                                  \
    return make<W::state>();
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_STATE)
#undef VELTRANE_AGGREGATE_KIND_STATE
  }
  // This is reached only when the enum holds a value outside its enumerators, since every listed
  // case returns.
  internal_failure("aggregate kind out of range");
}

// Ties go to whichever tied value the hash map visits first, because the test is a strict >. An
// emptied map leaves no mode and highest 0, which is what a fresh state has.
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

// This subtraction saturates at zero, so minus(3, 5) gives 0 rather than wrapping around.
uint64_t minus(uint64_t a, uint64_t b) {
  return a - std::min(a, b);
}

}  // namespace

PartialAggregateWrapper::PartialAggregateWrapper(AggregateFunction::Kind kind) : state_(make_state(kind)) {
  // update and evaluate dereference m->kind without any check, so a Moments state must get its
  // definition here.
  if (Moments* m = std::get_if<Moments>(&state_)) {
    m->kind = kernels::kinds::moments(kind);
    if (m->kind == nullptr) internal_failure("a kind with a Moments state has no running definition");
  }
}

Result<void> PartialAggregateWrapper::update(const Value& v, DateTime t) {
  // The numeric kinds first: the sliding path's common case.
  if (Moments* m = std::get_if<Moments>(&state_)) [[likely]] {
    // A kind without a number reading (count) keeps no number.
    m->state.add(m->kind->parts, m->kind->reading ? VT_TRY(state_number(v)) : 0.0f);
    return {};
  }
  return std::visit(
      [&](auto& s) -> Result<void> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Moments>) {
          // This branch must still compile for the generic lambda, even though Moments states
          // never reach it.
          internal_failure("a Moments state is updated above");
        } else if constexpr (std::is_same_v<S, Product>) {
          s.product *= VT_TRY(state_number(v));
        } else if constexpr (std::is_same_v<S, First> || std::is_same_v<S, Last>) {
          s.state.update(v, t);
        } else if constexpr (std::is_same_v<S, ArgMax>) {
          s.state.update(t, VT_TRY(state_number(v)));
        } else if constexpr (std::is_same_v<S, ArgMin>) {
          // updates counts every row, NaN included. NaN is kept out of the map because it would
          // break the map's ordering. Repeated times are pushed again, so subtraction can remove
          // one entry per occurrence.
          float x = VT_TRY(state_number(v));
          ++s.updates;
          if (!std::isnan(x)) s.by_number[x].push_back(t);
        } else if constexpr (std::is_same_v<S, Mode>) {
          // Because of the strict >, a tie keeps the value that reached the count first: for rows
          // a then b, the mode stays a.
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
//   Moments       the kind's answer (kernels/kinds/moments.cpp)
//   Product       Num of the running value                  [Num 1]
//   First, Last   the earliest / latest value               [None]
//   ArgMax/ArgMin DateTime of the extreme's first time      [None]
//   Mode          the most frequent value                   [None]
//   Any, All      Bool                                      [false / true]
//   MaxConsecutiveTrue  Int of the longest true run         [Int 0]
Value PartialAggregateWrapper::evaluate() const {
  Value out = std::visit(
      [](const auto& s) -> Value {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Moments>) {
          return kernels::kinds::answer_value(*s.kind, s.state.totals(s.kind->parts));
        } else if constexpr (std::is_same_v<S, Product>) {
          return Value::Num(s.product);
        } else if constexpr (std::is_same_v<S, First> || std::is_same_v<S, Last>) {
          std::optional<Value> v = s.state.evaluate();
          return v ? std::move(*v) : Value::None();
        } else if constexpr (std::is_same_v<S, ArgMax>) {
          std::optional<DateTime> t = s.state.evaluate();
          return t ? Value::DateTime(*t) : Value::None();
        } else if constexpr (std::is_same_v<S, ArgMin>) {
          if (s.by_number.empty()) return Value::None();
          // begin() holds the smallest number, and front() is the first time pushed for it.
          return Value::DateTime(s.by_number.begin()->second.front());
        } else if constexpr (std::is_same_v<S, Mode>) {
          return s.mode ? *s.mode : Value::None();
        } else if constexpr (std::is_same_v<S, Any>) {
          return Value::Bool(s.true_count != 0);
        } else if constexpr (std::is_same_v<S, All>) {
          return Value::Bool(s.other_count == 0);
        } else {
          static_assert(std::is_same_v<S, MaxConsecutiveTrue>);
          // The clamp keeps the narrowing to int32 in range; a run longer than INT32_MAX reports
          // INT32_MAX.
          return Value::Int(int32_t(std::min<uint64_t>(s.state.evaluate(), INT32_MAX)));
        }
      },
      state_);
  return nan_to_none(std::move(out));
}

void PartialAggregateWrapper::subtract_inplace(const PartialAggregateWrapper& other) {
  // Checking the variant index first means the std::get below cannot throw.
  if (state_.index() != other.state_.index()) {
    internal_failure("Cannot subtract_inplace Partial aggregates of different types");
  }
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        const S& o = std::get<S>(other.state_);
        if constexpr (std::is_same_v<S, Moments>) {
          // Two Moments states of different kinds, for example sum and avg, share an alternative,
          // so the kind pointers are compared as well.
          if (s.kind != o.kind) internal_failure("Cannot subtract_inplace Partial aggregates of different types");
          s.state.subtract(s.kind->parts, o.state);
        } else if constexpr (std::is_same_v<S, Product>) {
          s.product /= o.product;
        } else if constexpr (std::is_same_v<S, ArgMin>) {
          // Each time in other's list removes one matching entry here. Numbers whose list empties
          // are erased, which keeps evaluate's front() on a non-empty vector.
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
          // A count at or below other's is erased, not left at zero. The mode is then rescanned,
          // since the old mode may have left.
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
        // Delegated states clear themselves and keep their allocations; the remaining alternatives
        // are reset to a fresh default, which puts Product back at 1.
        if constexpr (std::is_same_v<S, Moments>) {
          s.state.clear();
        } else if constexpr (std::is_same_v<S, First> || std::is_same_v<S, Last> || std::is_same_v<S, ArgMax> ||
                             std::is_same_v<S, MaxConsecutiveTrue>) {
          s.state.clear();
        } else {
          s = S{};
        }
      },
      state_);
}

}  // namespace veltrane::partial_agg
