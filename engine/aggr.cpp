#include "engine/aggr.h"

namespace veltrane::aggr {

// Placeholders until the aggregations land: an error value, never a crash.
Result<value::Value> eval_agg(const ast::core::AggrExpr&, const eval::EvalContext&,
                              const event_index::VariableValues&) {
  return fail("aggregation not available");
}

Result<eval::ObsDateValues> eval_agg_using_partial_agg(const ast::core::AggrExpr&, const eval::EvalContext&,
                                                       const event_index::VariableValues&) {
  return fail("aggregation not available");
}

}  // namespace veltrane::aggr
