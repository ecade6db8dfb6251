#include "engine/evaluation/text.h"

namespace veltrane::evaluation::text {

Result<value::Value> eval_text_function(ast::core::ExprFuncDiscriminants, const event::Event*,
                                      const eval::EvalContext&, const event_index::VariableValues&,
                                      std::span<const ast::core::Expr>) {
  return fail("not available");
}

}  // namespace veltrane::evaluation::text
