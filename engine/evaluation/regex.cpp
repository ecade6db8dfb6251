#include "engine/evaluation/regex.h"

namespace veltrane::evaluation::regex {

Result<value::Value> eval_regex_function(ast::core::ExprFuncDiscriminants, const event::Event*,
                                      const eval::EvalContext&, const event_index::VariableValues&,
                                      std::span<const ast::core::Expr>) {
  return fail("not available");
}

}  // namespace veltrane::evaluation::regex
