// EvalPlan: what is decided once per query about a feature's tree, kept
// beside the tree (see the class), and how an untyped attribute reads.
//
// Thread safety: a plan is immutable once built; the functions are
// stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/ast/core.h"
#include "engine/event.h"
#include "engine/event_store/event_store.h"

namespace veltrane::bare_rows {
class BareRows;
}  // namespace veltrane::bare_rows

namespace veltrane::eval {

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

// How the memory store says an untyped key reads: Unrecorded where it never
// recorded the key's flattened name, else as choose_untyped_kind says.
EvalPlan::Untyped resolve_untyped(const event::AttributeKey& key, const event_store::MemoryEventStore& store);

}  // namespace veltrane::eval
