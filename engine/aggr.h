// The two ways an aggregation is computed: directly at one observation date
// from the whole list of its window's values, and sliding over all
// observation dates of an entity with one running partial aggregate.
//
// Thread safety: stateless; callable from concurrent evaluations.
#pragma once

#include "engine/ast/core.h"
#include "engine/eval.h"

namespace veltrane::aggr {

// The aggregation at the observation time of `ctx` (the per-date context).
Result<value::Value> eval_agg(const ast::core::AggrExpr& aggr, const eval::EvalContext& ctx,
                              const event_index::VariableValues& vars);

// The aggregation at every observation date of `ctx` (the per-entity
// context), from one store query.
Result<eval::ObsDateValues> eval_agg_using_partial_agg(const ast::core::AggrExpr& aggr,
                                                       const eval::EvalContext& ctx,
                                                       const event_index::VariableValues& vars);

}  // namespace veltrane::aggr
