// The kernels' rows under the all-events scope. There every entity's
// windows cut one list: the store's events with entities and outside any
// experiment, of every type and entity, whatever the aggregation's `from`
// clause or the query's experiment (the store's store-wide window query).
// The plan reads that list once per query, shared read-only by the workers,
// rather than once per entity and window; each entity's dates then cut it at
// their windows' edges as they cut an entity's own rows.
//
// A window that cuts no event of the store is absent under that scope: the
// aggregation then gives the kind's result over no rows (None for a
// group-by), not what its loop computes over an empty window (any gives
// None, not False).
//
// Thread safety: StoreRows is filled once (under the plan's once-flag) and
// read by every worker afterwards; AbsentCells has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ast/core.h"
#include "engine/entity_events.h"
#include "engine/eval_context.h"
#include "engine/event_store/time_grouped_events.h"
#include "engine/platform/datetime.h"
#include "engine/query_plan.h"
#include "engine/value.h"

namespace veltrane::kernels::all_events {

// The store's events over all time, as the all-events scope selects them.
class StoreRows {
 public:
  // Asks the context's store once; false where the kernels do not read it
  // (a store other than the memory store, no query configuration).
  bool fetch(const eval::EvalContext& ctx);
  const eval::EntityEvents::Rows& rows() const { return rows_; }

 private:
  event_store::TimeGroups groups_;
  std::vector<platform::DateTime> times_;
  eval::EntityEvents::Rows rows_;
};

// What `aggr` gives at a date whose window cuts no event of the store.
value::Value absent_value(const ast::core::AggrExpr& aggr);

// Marks, per output row, whether its window cut no row (`cuts`, per date;
// `row_of`: each date's output row) into `absent`; whether any did.
bool mark_absent(std::span<const std::pair<size_t, size_t>> cuts, std::span<const uint32_t> row_of,
                 std::vector<uint8_t>& absent);

// The span [first, last) of the rows that holds every cut of `cuts`, and the
// cuts moved to start from `first`, into `moved`: a loop that reads all of
// an entity's rows once reads those, not the store's.
std::pair<size_t, size_t> narrow(std::span<const std::pair<size_t, size_t>> cuts,
                                 std::vector<std::pair<size_t, size_t>>& moved);

// `out` with the absent rows' values replaced by the absent value, once
// put_absent named them (until then it passes every put on): a kernel's
// loop computes an empty window as the related-entities scope gives it, and
// its puts pass through here.
class AbsentCells final : public query_plan::ResultCells {
 public:
  explicit AbsentCells(query_plan::ResultCells& out) : out_(out) {}
  // `absent`, per row, and `value` outlive the puts.
  void put_absent(std::span<const uint8_t> absent, const value::Value& value) {
    absent_ = absent;
    value_ = &value;
  }
  void put(size_t row, value::Value v) override;
  void put_none(size_t row) override;
  void put_int(size_t row, int32_t n) override;
  void put_num(size_t row, float x) override;
  void put_str(size_t row, std::string_view s) override;
  void put_datetime(size_t row, platform::DateTime t) override;

 private:
  bool absent(size_t row);
  query_plan::ResultCells& out_;
  std::span<const uint8_t> absent_;
  const value::Value* value_ = nullptr;
};

}  // namespace veltrane::kernels::all_events
