// Forward declaration of the expression tree, for modules that hold or pass
// trees without looking inside (window bounds, the store's filter condition).
#pragma once

namespace veltrane::ast::core {
struct Expr;
}  // namespace veltrane::ast::core
