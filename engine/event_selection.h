// The helpers of event selection that need no evaluation: the event type an
// aggregation may ask the store for, and the flattening of a window's
// time-grouped events. They keep the engine context's namespace, under which
// they are known, but only the evaluator calls them, so they live in its
// layer (engine/event_index.h includes this header).
//
// Thread safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/event_store/time_grouped_events.h"

namespace veltrane::event_index {

// The event type an aggregation may ask the store for: its from clause as
// written, else the one its where condition pins (check_event_type_index),
// else none. It only narrows the store query: the where condition is still
// applied to every event.
std::optional<std::string> check_agg_event_type_index(const ast::core::AggrExpr& aggr);

// The text s of the first `event_type = 's'` (or `'s' = event_type`) found
// through the top of the condition and the conjunctions below it, left
// before right; none for anything else (or, not, !=, in, ...). The depth is
// that of the tree, which the tree builder caps.
std::optional<std::string> check_event_type_index(const ast::core::Expr& condition);

// The events of all groups in group order (ascending time), each group's in
// the store's order; an absent answer gives none. The events themselves are
// borrowed from the store, never copied.
std::vector<const event::Event*> concat_events(const event_store::TimeGroupedEvents& groups);

}  // namespace veltrane::event_index
