#include "engine/evaluation/date.h"

namespace veltrane::evaluation::date {

Result<value::Value> eval_date_function(ast::core::ExprFuncDiscriminants, const event::Event*,
                                      const eval::EvalContext&, const event_index::VariableValues&,
                                      std::span<const ast::core::Expr>) {
  return fail("not available");
}

}  // namespace veltrane::evaluation::date
