/*
 * Implements the breadth-first walk: append_children lists the children a walk follows, get_expr
 * returns them for one node, and traverse_expr keeps one growing vector that serves as both the
 * queue and the list of visited nodes, appending each node's children behind a moving head.
 */
#include "engine/ast/traverse.h"

namespace veltrane::ast::traverse {

using core::Expr;

namespace {

void append_children(const Expr& node, std::vector<const Expr*>& out) {
  if (node.kind() != Expr::Kind::Aggr) {
    node.for_each_child([&](const Expr& c) { out.push_back(&c); });
    return;
  }
  const core::AggrExpr& a = node.aggr();
  if (a.cond) out.push_back(a.cond.get());
  if (a.groupby) out.push_back(a.groupby.get());
  // The having clause's own expression is pushed, not the clause, which is not an Expr node.
  if (a.having) out.push_back(a.having->expr.get());
  out.push_back(a.agg_expr.get());
  if (a.agg_func.nth) out.push_back(a.agg_func.nth.get());
  if (const auto* b = std::get_if<interval::BetweenDatesExpressions>(&a.when.repr)) {
    out.push_back(b->from_date.get());
    out.push_back(b->to_date.get());
  }
}

}  // namespace

std::vector<const Expr*> get_expr(const Expr& node) {
  std::vector<const Expr*> out;
  append_children(node, out);
  return out;
}

std::vector<std::string> traverse_expr(const Expr& root,
                                       absl::FunctionRef<std::optional<std::string>(const Expr&)> callback) {
  std::vector<std::string> found;
  // The queue: nodes before `head` have been visited.
  std::vector<const Expr*> queue{&root};
  // An index rather than an iterator, since append_children pushes onto the same vector and may
  // reallocate it; the loop ends once the head catches up with the last node appended.
  for (size_t head = 0; head < queue.size(); ++head) {
    const Expr& node = *queue[head];
    if (std::optional<std::string> text = callback(node)) found.push_back(std::move(*text));
    append_children(node, queue);
  }
  return found;
}

}  // namespace veltrane::ast::traverse
