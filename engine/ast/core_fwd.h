// Forward declarations of the expression tree, for modules that hold or pass
// trees without looking inside (window bounds, the store's filter condition,
// the event-type choice).
#pragma once

namespace veltrane::ast::core {
class Expr;
struct AggrExpr;
}  // namespace veltrane::ast::core
