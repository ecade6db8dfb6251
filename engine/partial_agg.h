// Partial aggregates: running aggregates that take rows one at a time (a
// value and the date-time of its event), report their current result at any
// moment, and can remove the rows of another state of the same kind built
// from rows they hold. The sliding aggregation keeps one per entity and
// feature and moves it from one observation window to the next.
//
// Invariants of PartialAggregateWrapper:
//  1. The variant never changes after construction (clear() keeps it).
//  2. Sums are exact (stats::ExactSum): subtracting rows restores exactly
//     the state of the remaining rows, so a row that leaves takes nothing
//     else with it. NaN and infinite rows are counted apart and leave
//     without a trace.
//  3. A state whose rows have all left evaluates like a fresh one.
//  4. evaluate() never gives a NaN number: it becomes Value::None.
//
// Thread safety: plain data; a state has one owner.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "engine/ast/core.h"
#include "engine/kernels/kinds/definition.h"
#include "engine/partial_aggregates/argmax.h"
#include "engine/partial_aggregates/first.h"
#include "engine/partial_aggregates/last.h"
#include "engine/partial_aggregates/max_consecutive_true.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/stats.h"
#include "engine/value.h"

namespace veltrane::partial_agg {

// A state that takes rows of type Row and reports a result.
template <typename S, typename... Row>
concept PartialAggregate = requires(S s, const S cs, Row... row) {
  s.update(row...);
  cs.evaluate();
};
// A state that can remove another state's rows.
template <typename S>
concept SubtractPartialAggregate = requires(S s, const S other) { s.subtract_inplace(other); };

// The number a numeric state reads from a row, by the running-state reading
// (value::NumberReading): Wildcard 1 (so sum(*) counts rows), Bool 1/0, Num
// itself, Int rounded to float. Any other kind fails with
// "Cannot convert <debug form> to FLOAT TYPE".
[[nodiscard]] inline Result<float> state_number(const value::Value& v) {
  return value::read_number<value::NumberReading::RunningState>(v);
}

// A NaN number as None (invariant 4; the whole-list path of the same kinds
// follows it too); any other value unchanged.
inline value::Value nan_to_none(value::Value v) {
  if (const float* x = v.get_if<float>(); x != nullptr && std::isnan(*x)) return value::Value::None();
  return v;
}

// Whether the numeric Min / Max states hold this value as the whole-list
// extremes would (a Num or an Int); other kinds need the whole list.
inline bool numeric_extreme_holds(const value::Value& v) {
  return v.kind() == value::Value::Kind::Num || v.kind() == value::Value::Kind::Int;
}

// The running aggregate of one kind. Intentionally copyable.
class PartialAggregateWrapper {
 public:
  struct Product { float product = 1.0f; };  // no aggregate kind builds it
  // The kinds that slide over numbers (count, sum, avg, var, stdev, min,
  // max): the parts of the state their definition keeps, and its answer.
  struct Moments {
    kernels::kinds::Moments state;
    const kernels::kinds::Definition* kind = nullptr;
  };
  struct First { partial_aggregates::First state; };
  struct Last { partial_aggregates::Last state; };
  struct ArgMax { partial_aggregates::ArgMax state; };
  struct ArgMin {
    uint64_t updates = 0;
    absl::btree_map<float, std::vector<platform::DateTime>> by_number;  // NaN rows passed over
  };
  struct Mode {
    std::optional<value::Value> mode;
    absl::flat_hash_map<value::Value, uint64_t> counts;
    uint64_t highest = 0;
  };
  struct Any { uint64_t true_count = 0; uint64_t other_count = 0; };
  struct All { uint64_t true_count = 0; uint64_t other_count = 0; };
  struct MaxConsecutiveTrue { partial_aggregates::MaxConsecutiveTrue state; };

  // The kinds the kind table marks as having no running state.
  struct NoState;

  using State = std::variant<Moments, Product, First, Last, ArgMax, ArgMin, Mode, Any, All, MaxConsecutiveTrue>;

  // An empty state for `kind`, of the type the kind table names. A kind
  // the table gives no state is an internal failure "not implemented" (the
  // dispatcher never asks for one).
  explicit PartialAggregateWrapper(ast::core::AggregateFunction::Kind kind);

  // Adds one row (First, Last and Mode keep a copy of the value). The kinds
  // that read numbers (Sum, Product, Avg, Var, StDev, Min, Max, ArgMax,
  // ArgMin) fail as state_number does and are then unchanged.
  [[nodiscard]] Result<void> update(const value::Value& v, platform::DateTime t);
  // The current result; see the table in partial_agg.cpp and the kinds'
  // definitions.
  value::Value evaluate() const;
  // Removes other's rows. REQUIRES: other's rows are a subset of this
  // state's rows; a state of another variant is an internal failure
  // "Cannot subtract_inplace Partial aggregates of different types".
  void subtract_inplace(const PartialAggregateWrapper& other);
  // Back to empty, keeping the variant (and allocated capacity).
  void clear();

  const State& state() const { return state_; }

 private:
  State state_;
};

}  // namespace veltrane::partial_agg
