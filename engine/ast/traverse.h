// Breadth-first walks over an expression tree, used to find the variable
// definitions and uses of each feature.
//
// Thread safety: reads the tree only; may run concurrently on one tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"

namespace veltrane::ast::traverse {

// The direct children of `node` that a walk follows, in this order:
//   two-operand kinds, In, NotIn   left (or tested value), right (or tuple)
//   Not, Having, Alias, VariableAssign   the one sub-tree (a having clause's
//                                        expression, not a Having node)
//   Select, FullQuery, Function    the items / arguments in order
//   Aggr                           cond, groupby, having's expression (each
//                                  when present), agg_expr, then the nth
//                                  argument and the two between-dates bounds
//                                  (when present)
//   every other kind               none
// The nth argument and the window bounds are followed so that a variable used
// only there still orders its definition first. The pointers borrow from
// `node`.
std::vector<const core::Expr*> get_expr(const core::Expr& node);

// Visits `root`, then level by level every node reachable through get_expr,
// each once, calling `callback` on each; returns the texts it gave, in visit
// order. Iterative: the depth of the tree does not matter.
std::vector<std::string> traverse_expr(
    const core::Expr& root, absl::FunctionRef<std::optional<std::string>(const core::Expr&)> callback);

}  // namespace veltrane::ast::traverse
