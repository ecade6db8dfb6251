/*
 * Finds the event type an aggregation's store query can be narrowed to, from its from clause or an
 * `event_type = 's'` test in its where condition, and flattens a window's time-grouped events into
 * one list of pointers.
 */
#include "engine/event_selection.h"

#include "engine/ast/core.h"

namespace veltrane::event_index {

using ast::core::Expr;

std::optional<std::string> check_agg_event_type_index(const ast::core::AggrExpr& aggr) {
  // The from clause wins even when the condition pins another type.
  if (aggr.from) return *aggr.from;
  if (aggr.cond) return check_event_type_index(*aggr.cond);
  return std::nullopt;
}

std::optional<std::string> check_event_type_index(const Expr& condition) {
  // Only conjunctions are searched. In `a = 1 and event_type = 'x'`, the left side gives none, so
  // the right side's "x" is returned.
  if (condition.kind() == Expr::Kind::And) {
    std::optional<std::string> left = check_event_type_index(condition.left());
    if (left) return left;
    return check_event_type_index(condition.right());
  }
  if (condition.kind() == Expr::Kind::Eq) {
    const Expr& l = condition.left();
    const Expr& r = condition.right();
    if (l.kind() == Expr::Kind::EventType && r.kind() == Expr::Kind::LitStr) return r.text();
    if (l.kind() == Expr::Kind::LitStr && r.kind() == Expr::Kind::EventType) return l.text();
  }
  return std::nullopt;
}

std::vector<const event::Event*> concat_events(const event_store::TimeGroupedEvents& groups) {
  // An absent answer gives an empty list.
  if (!groups) return {};
  const auto events = groups->events();
  return std::vector<const event::Event*>(events.begin(), events.end());
}

}  // namespace veltrane::event_index
