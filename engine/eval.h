// The evaluator's entry: one feature of one entity, evaluated at every
// observation date of that entity against the event store.
//
// Thread safety: an EvalContext is built whole and never changed; the
// evaluator only reads it, the tree and the store, so evaluations of
// different entities may run concurrently.
#pragma once

#include <optional>

#include "absl/container/flat_hash_map.h"
#include "engine/ast/core.h"
#include "engine/event.h"
#include "engine/event_index.h"
#include "engine/event_store/event_store.h"
#include "engine/obs_dates.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/value.h"

namespace veltrane::eval {

// The result of one feature for one entity: observation date-time -> value.
using ObsDateValues = absl::flat_hash_map<platform::DateTime, value::Value>;

// What an evaluation may consult besides the expression, the current event
// and the variable values. Every field is optional. The context owns its
// copies, shares the event and borrows the store and the configuration, so it
// lives no longer than the call that built it.
struct EvalContext {
  std::optional<event_index::EventScopeConfig> event_scope;
  std::optional<event::Entities> entities;
  std::optional<std::string> experiment_id;
  std::optional<obs_dates::ObsDate> obs_dates;
  std::optional<obs_dates::ObservationTime> obs_time;
  event::EventPtr event;  // null when absent
  const event_store::EventStoreImpl* store = nullptr;          // borrowed
  const event_index::QueryConfig* query_config = nullptr;      // borrowed

  // The date-times of obs_dates, ascending (stable); error "Needs
  // observation datest" when obs_dates is absent.
  Result<std::vector<platform::DateTime>> get_sorted_obs_dates() const;
};

// Evaluates one expression against an optional current event.
Result<value::Value> eval_simple_expr(const ast::core::Expr& expr, const event::Event* event,
                                      const EvalContext& ctx, const event_index::VariableValues& vars);

// A feature of one entity at all of its observation dates: the sliding
// aggregation for a top-level aggregation it serves, else the per-date loop.
Result<ObsDateValues> eval_context_dispatcher(const ast::core::Expr& expr, const EvalContext& ctx,
                                              const event_index::VariableValues& vars);

// The per-date loop.
Result<ObsDateValues> eval_expr_many_obsdates(const EvalContext& ctx, const ast::core::Expr& expr,
                                              const event_index::VariableValues& vars);

}  // namespace veltrane::eval
