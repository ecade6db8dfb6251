// EntityEvents, an entity's events fetched once per event type, from which
// its windows are cut; and extract_interval_events, the events of an
// aggregation's window as the store answers them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/ast/core.h"
#include "engine/event.h"
#include "engine/event_store/time_grouped_events.h"
#include "engine/interval.h"
#include "engine/platform/datetime.h"

namespace veltrane::eval {

struct EvalContext;

// The events an entity's aggregations select over all time, one store fetch
// per event type (or all types) for the entity, flattened into rows of time
// and event: every aggregation and every observation date of the entity cut
// their windows from it by binary search instead of asking the store again.
// A window cut from a fetch holds what the store answers for that window:
// at one date-time the store's merge order does not depend on the window.
//
// It serves only the related-entities scope, whose answer is present for
// every window (its presence does not depend on the window either); the
// all-events scope answers an empty window as absent and keeps asking the
// store.
//
// Lifetime: the rows borrow the store's events. Fetched rows stay in place
// until clear(), so spans into them stay valid while more types are
// fetched. One owner (a worker's, or one entity's evaluation); cleared for
// each entity, because it knows one entity key and experiment at a time.
class EntityEvents {
 public:
  // The rows of one fetch, ascending by time, in the store's order within a
  // date-time.
  struct Rows {
    std::span<const platform::DateTime> times;
    std::span<const event::Event* const> events;
  };

  // `groups` as rows: each event's date-time into `times` (emptied first;
  // its capacity kept), the events viewed in `groups`.
  static Rows flatten(const event_store::TimeGroups& groups, std::vector<platform::DateTime>& times);

  EntityEvents() = default;
  EntityEvents(const EntityEvents&) = delete;
  EntityEvents& operator=(const EntityEvents&) = delete;

  // Forgets every fetch (their capacity is kept for the next entity).
  void clear() { used_ = 0; }

  // The rows `aggr` selects over all time for the context's entity, fetched
  // on first use; nullopt where this cache does not serve the context (then
  // extract_interval_events asks the store). REQUIRES: the context's entity
  // key and experiment are those of every call since clear().
  std::optional<Rows> rows(const ast::core::AggrExpr& aggr, const EvalContext& ctx) {
    return fetch(aggr, ctx, /*with_bare=*/true);
  }
  // The same without the events without entities (the store's
  // query_entity_own_events), for a caller that takes those apart; nullopt
  // also outside the memory store.
  std::optional<Rows> own_rows(const ast::core::AggrExpr& aggr, const EvalContext& ctx) {
    return fetch(aggr, ctx, /*with_bare=*/false);
  }
  // The date-times of the rows rows() gives (nullopt where it does), for a
  // caller that needs nothing else of them: read from the store's lists
  // without the events where the store answers so, else those of rows().
  std::optional<std::span<const platform::DateTime>> times(const ast::core::AggrExpr& aggr, const EvalContext& ctx);

 private:
  std::optional<Rows> fetch(const ast::core::AggrExpr& aggr, const EvalContext& ctx, bool with_bare);

  struct Fetch {
    std::optional<std::string> event_type;
    bool with_bare = true;  // whether the events without entities are merged in
    bool times_only = false;  // only `times` was read; `groups` is empty
    event_store::TimeGroups groups;  // the store's answer; its events are the rows'
    std::vector<platform::DateTime> times;  // the date-time of each event
  };

  // A slot for a new fetch, its rows still to be read.
  Fetch& next_fetch();

  std::vector<Fetch> fetches_;  // the first used_ are this entity's
  size_t used_ = 0;
};

// The events of the aggregation's window for the context's entity, as the
// store answers (absent when the context lacks the scope, the entity key
// under related-entity scope, the store or the query configuration).
event_store::TimeGroupedEvents extract_interval_events(const ast::core::AggrExpr& aggr, const EvalContext& ctx,
                                                       const interval::NaiveDateTimeInterval& window);
// The same into a caller-owned buffer, as the store's buffer queries:
// `out` is emptied (capacity kept) and filled; false where the form above
// answers absent. A caller that selects per observation date reuses one.
bool extract_interval_events(const ast::core::AggrExpr& aggr, const EvalContext& ctx,
                             const interval::NaiveDateTimeInterval& window, event_store::TimeGroups& out);

}  // namespace veltrane::eval
