/*
 * Reads every event of an in-memory store once and flattens it into rows, then prepares windows
 * against those rows. mark_absent flags rows whose every cut is empty, and narrow shifts cuts so
 * they start from their common lowest edge. AbsentCells wraps an output writer so a flagged row
 * gets its fixed absent value instead of what was computed.
 */
#include "engine/kernels/all_events.h"

#include <algorithm>
#include <cstdint>

#include "engine/aggr_parts.h"
#include "engine/event_store/event_store.h"
#include "engine/platform/error.h"
#include "engine/query_config.h"

namespace veltrane::kernels::all_events {

bool StoreRows::fetch(const eval::EvalContext& ctx) {
  // Another store would be asked for all of its events at once: its
  // windows stay the interpreter's, asked one run of windows at a time.
  if (ctx.store == nullptr || ctx.store->memory() == nullptr || ctx.query_config == nullptr) return false;
  // Open at both edges: all time, whatever the edge rule. An empty store
  // answers absent, which every window then is.
  ctx.store->query_interval(interval::NaiveDateTimeInterval{}, groups_);
  rows_ = eval::EntityEvents::flatten(groups_, times_);
  return true;
}

// Grouped aggregates are None when absent; the others take their function's empty result.
value::Value absent_value(const ast::core::AggrExpr& aggr) {
  return aggr.groupby ? value::Value::None() : aggr::empty_result(aggr.agg_func.kind);
}

bool mark_absent(std::span<const std::pair<size_t, size_t>> cuts, std::span<const uint32_t> row_of,
                 std::vector<uint8_t>& absent) {
  // Sized from the last entry of row_of, so flags are indexed by row.
  absent.assign(row_of.empty() ? 0 : size_t(row_of.back()) + 1, 0);
  bool any = false;
  for (size_t i = 0; i < cuts.size(); ++i) {
    // Only an empty cut (first == second) marks its row.
    if (cuts[i].first != cuts[i].second) continue;
    absent[row_of[i]] = 1;
    any = true;
  }
  return any;
}

// Example: cuts {5,8} and {7,7} give first 5 and last 8, so moved becomes {0,3} and {2,2} and the
// result is {5,8}.
std::pair<size_t, size_t> narrow(std::span<const std::pair<size_t, size_t>> cuts,
                                 std::vector<std::pair<size_t, size_t>>& moved) {
  size_t first = SIZE_MAX, last = 0;
  for (const auto& [lo, hi] : cuts) {
    first = std::min(first, lo);
    last = std::max(last, hi);
  }
  // With no cuts, first would stay SIZE_MAX; resetting it makes the result {0,0}.
  if (cuts.empty()) first = 0;
  moved.resize(cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i) moved[i] = {cuts[i].first - first, cuts[i].second - first};
  return {first, std::max(first, last)};
}

bool AbsentCells::absent(size_t row) {
  // A flagged row gets value_ here, and the caller's own write is then dropped.
  if (absent_.empty() || !absent_[row]) return false;
  out_.put(row, *value_);
  return true;
}

void AbsentCells::put(size_t row, value::Value v) {
  if (!absent(row)) out_.put(row, std::move(v));
}
void AbsentCells::put_none(size_t row) {
  if (!absent(row)) out_.put_none(row);
}
void AbsentCells::put_int(size_t row, int32_t n) {
  if (!absent(row)) out_.put_int(row, n);
}
void AbsentCells::put_num(size_t row, float x) {
  if (!absent(row)) out_.put_num(row, x);
}
void AbsentCells::put_str(size_t row, std::string_view s) {
  if (!absent(row)) out_.put_str(row, s);
}
void AbsentCells::put_datetime(size_t row, platform::DateTime t) {
  if (!absent(row)) out_.put_datetime(row, t);
}

}  // namespace veltrane::kernels::all_events
