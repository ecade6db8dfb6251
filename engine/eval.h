// The evaluator's entry: one feature of one entity, evaluated at every
// observation date of that entity against the event store; the interpreter
// of expression trees; and the selection of an aggregation's events.
//
// Thread safety: an EvalContext is built whole and never changed; the
// evaluator only reads it, the tree, the plan and the store, so evaluations
// of different entities may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/ast/core.h"
#include "engine/event.h"
#include "engine/event_store/event_store.h"
#include "engine/observation_time.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"
#include "engine/query_config.h"
#include "engine/value.h"

namespace veltrane::aggr {
class DateAggregates;
}  // namespace veltrane::aggr
namespace veltrane::bare_rows {
class BareRows;
}  // namespace veltrane::bare_rows

namespace veltrane::eval {

// The result of one feature for one entity: observation date-time -> value.
using ObsDateValues = absl::flat_hash_map<platform::DateTime, value::Value>;

// What is decided once per query about a tree, kept beside it instead of in
// it (the tree is shared read-only by the pool's workers): the kind under
// which each untyped attribute is read, and the event type each aggregation
// may ask the store for. Entries are keyed by node address, so a plan serves
// the very tree it was built from; a node it does not know is resolved afresh
// at each evaluation, with the same result.
//
// The attribute kinds are those the store has recorded when the plan is
// built: a plan is built for one query, during which nothing is inserted.
// Move-only; immutable once built.
class EvalPlan {
 public:
  // How an untyped attribute reads.
  enum class Untyped : uint8_t {
    Unrecorded,   // the store never recorded the name: an error at evaluation
    Unguessable,  // recorded without any kind: an error at evaluation
    Attribute,    // a value kind: the event's attribute
    None,         // only None / NotCalculatedYet recorded: always None
    Wildcard,     // only Wildcard recorded (besides None kinds): always Wildcard
  };

  EvalPlan();
  ~EvalPlan();
  EvalPlan(EvalPlan&&) noexcept;
  EvalPlan& operator=(EvalPlan&&) noexcept;
  EvalPlan(const EvalPlan&) = delete;
  EvalPlan& operator=(const EvalPlan&) = delete;

  // Walks `root` (depth bounded by the tree builder's cap). `store` may be
  // null or the placeholder store: untyped attributes then stay unplanned
  // and fail at evaluation as they would without a plan.
  // With `bare_times`, also the events without entities that each
  // aggregation reads, fetched once for all entities, for one that counts
  // rows (aggr::counts_rows) or merges them (bare_rows::merges) and slides
  // without the observation: a query's plan, whose workers then add those
  // events' part of each window to their entity's own rows instead of
  // merging them into every entity's rows.
  static EvalPlan build(const ast::core::Expr& root, const event_store::EventStoreImpl* store,
                        bool bare_times = false);

  // nullptr when the node is not planned.
  const Untyped* untyped(const ast::core::Expr& node) const;
  // The event type chosen for the aggregation (check_agg_event_type_index);
  // nullptr when the aggregation is not planned.
  const std::optional<std::string>* event_type(const ast::core::AggrExpr& aggr) const;
  // The events without entities of the aggregation's event type (every
  // type when it has none); nullptr when not planned or there are none.
  const bare_rows::BareRows* bare_rows(const ast::core::AggrExpr& aggr) const;

 private:
  // Sorted by node address: looked up for every event, where a tree's few
  // untyped nodes are found faster by a scan or a binary search than hashed.
  std::vector<std::pair<const ast::core::Expr*, Untyped>> untyped_;
  absl::flat_hash_map<const ast::core::AggrExpr*, std::optional<std::string>> event_types_;
  absl::flat_hash_map<const ast::core::AggrExpr*, std::unique_ptr<bare_rows::BareRows>> bare_rows_;
};

// How an attribute name with these recorded kinds reads: the first value
// kind recorded wins over None / NotCalculatedYet / Wildcard, so that a name
// seen null on some events still reads its values. Unguessable when empty.
EvalPlan::Untyped choose_untyped_kind(const event_store::ValueTypeSet& kinds);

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

 private:
  std::optional<Rows> fetch(const ast::core::AggrExpr& aggr, const EvalContext& ctx, bool with_bare);

  struct Fetch {
    std::optional<std::string> event_type;
    bool with_bare = true;  // whether the events without entities are merged in
    event_store::TimeGroups groups;  // the store's answer; its events are the rows'
    std::vector<platform::DateTime> times;  // the date-time of each event
  };

  std::vector<Fetch> fetches_;  // the first used_ are this entity's
  size_t used_ = 0;
};

// Buffers the sliding aggregation reuses from one entity and feature to the
// next, so that a worker allocates them once instead of at every call. Each
// worker owns one, never shared between threads; an evaluation that finds it
// in use (one nested in another) takes buffers of its own.
struct Scratch {
  bool in_use = false;
  std::vector<platform::DateTime> dates;
  std::vector<interval::NaiveDateTimeInterval> windows;
  event_store::TimeGroups groups;
  std::vector<platform::DateTime> times;
  std::vector<uint8_t> states;
  std::vector<value::Value> values;
  // The driver's, cleared for each entity; not part of the lease above.
  EntityEvents entity_events;
};

// What an evaluation may consult besides the expression, the current event
// and the variable values. Every field is optional (null or empty when
// absent). The context borrows everything it refers to, so that an entity's
// key and dates are not copied for each evaluation: it lives no longer than
// what its builder points it at.
struct EvalContext {
  const event_index::EventScopeConfig* event_scope = nullptr;
  const event::Entities* entities = nullptr;
  const std::string* experiment_id = nullptr;
  std::optional<std::span<const obs_dates::ObservationTime>> obs_dates;
  const obs_dates::ObservationTime* obs_time = nullptr;
  // Without an observation time, the date-time at which variables are read:
  // set by a caller that checked that every variable the evaluation reads
  // has one value at all the dates it stands for. Borrowed.
  const platform::DateTime* variables_at = nullptr;
  const event::Event* event = nullptr;                      // borrowed from the store; null when absent
  const event_store::EventStoreImpl* store = nullptr;      // borrowed
  const event_index::QueryConfig* query_config = nullptr;  // borrowed
  const EvalPlan* plan = nullptr;                          // borrowed; null: everything resolved afresh
  Scratch* scratch = nullptr;                              // borrowed; null: buffers allocated per call
  // The per-date loop's aggregations over all its dates; null outside the
  // loop. Borrowed.
  aggr::DateAggregates* date_aggregates = nullptr;
  // The entity's fetched events; null: every window is asked of the store.
  // Borrowed; set only together with `entities` (it knows one entity).
  EntityEvents* entity_events = nullptr;
  platform::Interrupt* interrupt = nullptr;                // borrowed; null: never interrupted

  // Whether the query was interrupted (Interrupt::poll): asked once per
  // window, every kRowsPerPoll rows and after every call of a function
  // over texts, so that a long evaluation, nested aggregations and slow rows
  // included, stops soon.
  bool interrupted() const { return interrupt != nullptr && interrupt->poll(); }
  static constexpr size_t kRowsPerPoll = 64;

  // Fills `out` (emptied first) as get_sorted_obs_dates answers.
  Result<void> sorted_obs_dates_into(std::vector<platform::DateTime>& out) const;

  // The date-times of obs_dates, ascending (stable); error "Needs
  // observation datest" when obs_dates is absent.
  Result<std::vector<platform::DateTime>> get_sorted_obs_dates() const;
};

// Evaluates one expression against an optional current event. Recursion
// follows the tree, whose depth the tree builder caps.
Result<value::Value> eval_simple_expr(const ast::core::Expr& expr, const event::Event* event,
                                      const EvalContext& ctx, const event_index::VariableValues& vars);

// The key an attribute node reads straight from the current event: a typed
// attribute's, or an untyped one's that `plan` (may be null) reads as the
// event's attribute (an entities.<type> key excepted); null for any other
// node. The interpreter reads such a node as the event's attribute, of
// whatever kind it holds.
const event::AttributeKey* direct_attribute_key(const ast::core::Expr& node, const EvalPlan* plan);

// The value of a between-dates window's bound at the observation time `t`,
// evaluated with no current event, no variables and a context that holds
// only the observation time (NewInterval::BoundEvaluator).
Result<value::Value> eval_window_bound(const ast::core::Expr& bound, platform::DateTime t);

// The value of `expr` as a 32-bit float: Num as is, Int rounded to the
// nearest float; otherwise "Cannot convert <debug form> to Float".
Result<float> eval_and_convert_to_float(const ast::core::Expr& expr, const event::Event* event,
                                        const EvalContext& ctx, const event_index::VariableValues& vars);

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

// A feature of one entity at all of its observation dates: the sliding
// aggregation for a top-level aggregation it serves, else the per-date loop.
Result<ObsDateValues> eval_context_dispatcher(const ast::core::Expr& expr, const EvalContext& ctx,
                                              const event_index::VariableValues& vars);

// The per-date loop.
Result<ObsDateValues> eval_expr_many_obsdates(const EvalContext& ctx, const ast::core::Expr& expr,
                                              const event_index::VariableValues& vars);

// The store's filter by a condition: the condition evaluator that the
// engine context hands to its MemoryEventStore (ConditionEvaluator). The
// events, in order, whose condition is Bool true; every other value passes
// the event over; the first evaluation error ends the scan and is returned
// unchanged. Each event is the current event, with a context whose event
// scope is all events, whose store is a copy of `store` (sharing its state)
// and whose configuration is `config`. The condition is planned once for
// the whole scan. `interrupt` (may be null) is polled per event.
Result<std::vector<const event::Event*>> filter_events_by_condition(
    const ast::core::Expr& condition, std::span<const event::Event* const> events,
    const event_store::MemoryEventStore& store, const event_index::QueryConfig& config,
    const event_index::VariableValues& vars, platform::Interrupt* interrupt);

}  // namespace veltrane::eval
