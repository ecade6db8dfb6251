// The kernels of aggregations with a group-by or a having clause: an
// entity's rows split once into classes (the groups of a group-by, the
// distinct having values of a having clause), each class then aggregated
// as a plain aggregation over its own rows by the caller's kernel, at the
// cuts of the windows that read it.
//
// Values are the interpreter's (aggr_direct.cpp, date_aggregates.cpp):
//  - group-by: a map from each group's text (the clause's value as text,
//    '' for a missing one) to the group's aggregation, the groups in the
//    order of each one's first row in the window (a row the where condition
//    keeps belongs to its group even when its value is missing); an empty
//    window gives an empty map;
//  - having: the rows whose having value equals the window's extreme one,
//    of those whose value is not missing or NaN; among equal numbers of
//    another kind (1 and 1.0) the last of the largest, the first of the
//    smallest decides which of them is kept; a window without such a row
//    gives the kind's empty result.
// A row it does not read as the interpreter does (a having value other than
// a number) declines the entity.
//
// Thread safety: Clause is immutable once compiled; Scratch has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"
#include "engine/eval_plan.h"
#include "engine/event.h"
#include "engine/interval.h"
#include "engine/query_plan.h"
#include "engine/value.h"

namespace veltrane::query_plan::group_by {

// What the clause reads of a row.
struct Clause {
  bool having = false;      // a having clause; else a group-by
  bool max = false;         // having max
  bool event_type = false;  // group by event_type
  const event::AttributeKey* key = nullptr;  // else the attribute read (borrowed from the tree)
};

// The clause of `aggr` (a group-by or a having clause, not both) where the
// kernels read its expression: an attribute, or event_type for a group-by.
std::optional<Clause> compile(const ast::core::AggrExpr& aggr, const eval::EvalPlan& plan);

// One worker's buffers, reused from entity to entity.
struct Scratch {
  std::vector<uint32_t> class_of;  // per row
  std::vector<uint32_t> start;     // per class, then one past the last: its rows in `rows`
  std::vector<uint32_t> rows;      // the rows of each class, ascending
  std::vector<uint32_t> next;
  std::vector<value::AttributeName> names;  // group-by: each class's text, as its maps' key
  absl::flat_hash_map<std::string, uint32_t> ids;
  std::vector<uint32_t> type_ids;  // group by event_type: class by event type id
  std::vector<float> levels;       // having: each class's value as a number
  absl::flat_hash_map<uint64_t, uint32_t> having_ids;
  std::vector<uint32_t> tree;      // having: the largest level over ranges of rows
  std::vector<uint32_t> level, level_start, level_rows;
  std::vector<size_t> emit;  // the dates that end a row of the result
  std::vector<std::pair<size_t, size_t>> local;  // class-local cuts
  std::vector<std::pair<uint32_t, uint32_t>> asks;  // having: (class, date), or group-by: (first row, class)
  std::vector<value::Value> values, class_values;
  std::vector<std::pair<uint32_t, uint32_t>> order;
  std::string text;
};

// The entity's rows as the kernels read them.
struct Rows {
  std::span<const std::pair<size_t, size_t>> cuts;  // each date's window, ascending dates
  std::span<const uint32_t> row_of;                 // each date's row of the result
  // Per row: 0 the where condition drops it, 1 its value is missing, else
  // its value counts (the kernels' RowKind).
  std::span<const uint8_t> kinds;
  std::span<const event::Event* const> events;
};

// Puts into out[i] the aggregation over rows[cuts[i].first, cuts[i].second)
// of `rows` (a class's, ascending), the cuts in the order of the dates.
using ClassValues = absl::FunctionRef<void(std::span<const uint32_t> rows,
                                           std::span<const std::pair<size_t, size_t>> cuts,
                                           std::span<value::Value> out)>;

// The clause's aggregation of kind `k` at each row of the result into
// `out`; false where it declines the entity (nothing put then).
bool run(const Clause& clause, ast::core::AggregateFunction::Kind k, const Rows& rows, ClassValues values,
         Scratch& s, ResultCells& out);

// Whether the interpreter aggregates each date's list of values rather than
// sliding a running state over the dates (which gives var and stdev other
// last bits): when the windows together read at most twice the rows of
// their span, as its per-date loop decides.
bool per_date_lists(std::span<const interval::NaiveDateTimeInterval> windows,
                    std::span<const platform::DateTime> times, std::span<const std::pair<size_t, size_t>> cuts);

}  // namespace veltrane::query_plan::group_by
