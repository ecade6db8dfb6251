// The kind kernel: one loop that computes any kind with a definition
// (kernels/kinds/definition.h) over an entity's typed rows and the cuts of
// each date's window, bit for bit as the interpreter does. Its rows' values
// are made once per entity from the typed columns (read whole from the
// event only for a row of another kind); each date then reads the values of
// its window's rows that pass the where condition: a running state moved
// from the previous window, the whole-list function over them, or one of
// them by position.
//
// Thread safety: Scratch has one owner (a worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"
#include "engine/kernels/kinds/definition.h"
#include "engine/query_plan.h"
#include "engine/value.h"

namespace veltrane::kernels::kinds {

// Whether the kernels compute `aggr` through its kind's definition: a kind
// with one that does not slide (the running pass computes those), and for
// nth a position that reads no variable.
bool compiles(const ast::core::AggrExpr& aggr);

// An entity's rows of one event type, as the kernels read them.
struct TypedRows {
  std::span<const RowKind> kinds;
  std::span<const float> numbers;
  std::span<const platform::DateTime> times;
  uint8_t seen = 0;  // a bit per RowKind among `kinds`
  // Row j's value read whole from its event (rows of kind Other).
  absl::FunctionRef<value::Value(size_t)> whole_value;
};

// A worker's buffers, reused from entity to entity.
struct Scratch {
  std::vector<value::ValueWithTimestamp> kept;  // the rows that pass, in order
  std::vector<uint32_t> kept_before;            // per row: the rows kept before it
  std::vector<value::Value> answers;            // per output row
};

// `aggr` (REQUIRES: compiles(aggr)) at each date: the date's window cuts
// `cuts[i]` of the rows, and its answer goes to output row `row_of[i]` (the
// last date of each output row answers). False where the kernel declines:
// a row of a kind the definition does not take, windows that overlap so much
// that whole lists would read their rows many times over (the interpreter
// reads each once), a whole-list function that fails, or
// `interrupted(rows read)`; nothing was put then.
bool run(const ast::core::AggrExpr& aggr, const TypedRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
         std::span<const uint32_t> row_of, Scratch& s, absl::FunctionRef<bool(size_t)> interrupted,
         query_plan::ResultCells& out);

}  // namespace veltrane::kernels::kinds
