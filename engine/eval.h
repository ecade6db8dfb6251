// The evaluator's entry: one feature of one entity, evaluated at every
// observation date of that entity against the event store; the interpreter
// of expression trees; and the selection of an aggregation's events.
//
// Thread safety: an EvalContext is built whole and never changed; the
// evaluator only reads it, the tree, the plan and the store, so evaluations
// of different entities may run concurrently.
//
// The plan, the context and the entity's fetched events have headers of
// their own (eval_plan.h, eval_context.h, entity_events.h), included here.
// eval_interpreter.cpp defines the interpreter and the store's filter hook,
// eval.cpp the dispatcher and the per-date loop.
#pragma once

#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/ast/core.h"
#include "engine/entity_events.h"
#include "engine/eval_context.h"
#include "engine/eval_plan.h"
#include "engine/event.h"
#include "engine/event_store/event_store.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"
#include "engine/query_config.h"
#include "engine/value.h"

namespace veltrane::eval {

// The result of one feature for one entity: observation date-time -> value.
using ObsDateValues = absl::flat_hash_map<platform::DateTime, value::Value>;

// Evaluates one expression against an optional current event. Recursion
// follows the tree, whose depth the tree builder caps.
Result<value::Value> eval_simple_expr(const ast::core::Expr& expr, const event::Event* event,
                                      const EvalContext& ctx, const event_index::VariableValues& vars);

// The key an attribute node reads straight from the current event: a typed
// attribute's, or an untyped one's that `plan` (may be null) reads as the
// event's attribute (an entities.<type> key excepted); null for any other
// node. The interpreter reads such a node as the event's attribute, of
// whatever kind it holds.
const event::AttributeKey* direct_attribute_key(const ast::core::Expr& node, const EvalPlan* plan);

// The value of a between-dates window's bound at the observation time `t`,
// evaluated with no current event, no variables and a context that holds
// only the observation time (NewInterval::BoundEvaluator).
Result<value::Value> eval_window_bound(const ast::core::Expr& bound, platform::DateTime t);

// The value of `expr` as a 32-bit float: Num as is, Int rounded to the
// nearest float; otherwise "Cannot convert <debug form> to Float".
Result<float> eval_and_convert_to_float(const ast::core::Expr& expr, const event::Event* event,
                                        const EvalContext& ctx, const event_index::VariableValues& vars);

// A feature of one entity at all of its observation dates: the sliding
// aggregation for a top-level aggregation it serves, else the per-date loop.
Result<ObsDateValues> eval_context_dispatcher(const ast::core::Expr& expr, const EvalContext& ctx,
                                              const event_index::VariableValues& vars);

// The per-date loop.
Result<ObsDateValues> eval_expr_many_obsdates(const EvalContext& ctx, const ast::core::Expr& expr,
                                              const event_index::VariableValues& vars);

// The store's filter by a condition: the condition evaluator that the
// engine context hands to its MemoryEventStore (ConditionEvaluator). The
// events, in order, whose condition is Bool true; every other value passes
// the event over; the first evaluation error ends the scan and is returned
// unchanged. Each event is the current event, with a context whose event
// scope is all events, whose store is a copy of `store` (sharing its state)
// and whose configuration is `config`. The condition is planned once for
// the whole scan. `interrupt` (may be null) is polled per event.
Result<std::vector<const event::Event*>> filter_events_by_condition(
    const ast::core::Expr& condition, std::span<const event::Event* const> events,
    const event_store::MemoryEventStore& store, const event_index::QueryConfig& config,
    const event_index::VariableValues& vars, platform::Interrupt* interrupt);

}  // namespace veltrane::eval
