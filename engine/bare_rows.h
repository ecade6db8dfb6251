// The events without entities that an aggregation reads, taken apart from
// every entity's own events. They stand in every entity's windows alike, so
// a query reads them, evaluates the aggregation's where condition and
// aggregated expression on them and lays out their counts, sums and
// extremes once; each entity's window then adds the part of them it holds
// to what its own events give.
//
// The merge gives the value the merged rows give, bit for bit, or declines
// (then the caller aggregates the merged rows as before):
//  1. A count is the sum of two counts.
//  2. Sums (sum, avg, var, stdev) are merged only where every sum their
//     running states form, over the entity's rows and the events without
//     entities in any order, is exact in a double (Magnitudes::exact): the
//     state then holds that very double, whatever the order of additions,
//     and rounds it as the merged state would.
//  3. An extreme (min, max) is the extreme of the two parts' extremes, in
//     the order of the running state (stats::extreme_below: -0.0 below
//     0.0), so the merge gives what the merged rows give in any order.
//  4. A row that fails to evaluate, or whose value the kind cannot hold as
//     a number (a text for a sum, anything but a number for an extreme),
//     declines every window span that holds it: the merged rows then give
//     the error, or the whole-list answer, themselves.
//
// Thread safety: a BareRows is built before the query's workers start and
// then only read; its column is computed once, by the first worker that
// asks, under a once-flag, while the others wait.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/ast/core.h"
#include "engine/eval_context.h"
#include "engine/partial_agg.h"
#include "engine/platform/datetime.h"
#include "engine/stats.h"
#include "engine/value.h"

namespace veltrane::bare_rows {

// What decides whether sums of finite floats are exact in a double: the
// lowest bit any of them sets, and the sums of their magnitudes and of
// their squares. Every float is a multiple of 2^low, so any sum of some of
// them, added or taken away in any order, is a multiple of 2^low no larger
// than `abs`: below 2^(53 + low) each such sum is a double, and every
// addition on the way is exact. Squares likewise with 2^(2 low).
struct Magnitudes {
  int low = INT32_MAX;  // INT32_MAX: no finite non-zero number seen
  double abs = 0.0;
  double squares = 0.0;

  void add(float x);
  // Whether the sums over the numbers of both are exact; with `squares`,
  // the sums of squares too.
  static bool exact(const Magnitudes& a, const Magnitudes& b, bool squares);
};

// Whether bare rows can be merged for the aggregation's kind: a kind whose
// definition slides over a Moments state (kernels/kinds/moments.h).
bool merges(ast::core::AggregateFunction::Kind kind);

// The aggregation's rows over the events without entities, evaluated once:
// counts per prefix, and the sums or extremes its kind needs.
class Column {
 public:
  // Whether the rows [lo, hi) hold no row that declines the merge (rule 4).
  bool clean(size_t lo, size_t hi) const { return blocked_[hi] == blocked_[lo]; }
  const Magnitudes& magnitudes() const { return magnitudes_; }

  // Buffers of merge(), one per caller, reused from window to window.
  struct Sums {
    stats::ExactSum sum, squares;
  };

  // The kind's value over `own`, the running state of the entity's rows of a
  // window, and the rows [lo, hi) of this column. REQUIRES: clean(lo, hi);
  // for sums, exact() of both parts' magnitudes (rule 2); `own` of the
  // column's kind.
  value::Value merge(const partial_agg::PartialAggregateWrapper& own, size_t lo, size_t hi, Sums& buf) const;

 private:
  friend class BareRows;

  const kernels::kinds::Definition* kind_ = nullptr;
  std::vector<uint32_t> blocked_;   // per prefix: rows that decline
  std::vector<uint32_t> kept_;      // per prefix: rows kept (a value that is not None)
  // Sums: the finite numbers' sums and sums of squares per prefix (exact
  // where Magnitudes::exact holds for the column), and the non-finite
  // numbers counted per prefix.
  std::vector<double> sums_, squares_;
  std::vector<uint32_t> nan_, pos_inf_, neg_inf_;
  Magnitudes magnitudes_;
  // Extremes: a tree of the least (min) or largest (max) number over each
  // span of rows (a row without a number holds the other infinity), and the
  // numbers that are not NaN counted per prefix.
  std::vector<float> tree_;
  size_t leaves_ = 0;
  std::vector<uint32_t> numbers_;

  float extreme(size_t lo, size_t hi) const;
};

// The events without entities of one aggregation's event type (every type
// without one), fetched once per query.
class BareRows {
 public:
  // The events of `store` without entities of the type; null where there
  // are none.
  static std::unique_ptr<BareRows> fetch(const event_store::MemoryEventStore& store,
                                         const std::optional<std::string>& event_type);

  // Their date-times, ascending; the store's order within one.
  std::span<const platform::DateTime> times() const { return times_; }

  // The aggregation's column, computed on first use with `ctx` (any of the
  // query's entity contexts: what is evaluated does not depend on the
  // entity, needs_observation being false). Null where the kind does not
  // merge or the query was interrupted meanwhile.
  const Column* column(const ast::core::AggrExpr& aggr, const eval::EvalContext& ctx) const;

  // Whether the merge may serve some entity of the query: a count of rows,
  // or a column whose own sums are exact (when they are not, no entity's
  // are). A caller with another way over the merged rows keeps it where
  // this is false.
  bool may_merge(const ast::core::AggrExpr& aggr, const eval::EvalContext& ctx) const;

 private:
  event_store::TimeGroups groups_;
  std::vector<platform::DateTime> times_;
  mutable std::once_flag once_;
  mutable std::optional<Column> column_;
};

}  // namespace veltrane::bare_rows
