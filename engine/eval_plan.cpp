/*
 * Builds, once per query, a side table for an expression tree. plan_node walks the tree
 * depth-first, recording two things: for each untyped or context attribute node, how the memory
 * store says its name reads; and for each aggregation, the event type the index check picks.
 * EvalPlan::build then, when bare times are asked for, fetches the entity-less rows for the
 * qualifying aggregations. It also sorts the attribute entries by node address so lookups can scan
 * or binary-search them. Each lookup returns nullptr for a node or aggregation the plan did not
 * record.
 */
#include "engine/eval_plan.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/aggr.h"
#include "engine/bare_rows.h"
#include "engine/event_selection.h"
#include "engine/platform/hash_room.h"

namespace veltrane::eval {

using ast::core::AggrExpr;
using ast::core::Expr;
using event::AttributeKey;
using value::ValueType;
using Kind = Expr::Kind;

// Returns Attribute as soon as any value kind is met, whatever its position; otherwise it returns
// Wildcard only when Wildcard is the first element iterated, and None in every other case. For
// example, {None, Wildcard} in that order gives None, because the None entry sets seen_other
// before Wildcard is reached.
EvalPlan::Untyped choose_untyped_kind(const event_store::ValueTypeSet& kinds) {
  if (kinds.empty()) return EvalPlan::Untyped::Unguessable;
  bool wildcard_first = false;
  bool seen_other = false;
  for (ValueType t : kinds) {
    switch (t) {
      case ValueType::None:
      case ValueType::NotCalculatedYet:
        break;
      case ValueType::Wildcard:
        if (!seen_other) wildcard_first = true;
        break;
      case ValueType::Bool:
      case ValueType::Num:
      case ValueType::Int:
      case ValueType::MapNum:
      case ValueType::MapStr:
      case ValueType::Str:
      case ValueType::Date:
      case ValueType::DateTime:
      case ValueType::VecCat:
      case ValueType::VecNum:
      case ValueType::VecInt:
      case ValueType::VecBool:
      case ValueType::Map:
        return EvalPlan::Untyped::Attribute;
    }
    // Both the None kinds and Wildcard reach this line, so only the first element iterated can set
    // wildcard_first.
    seen_other = true;
  }
  // No value kind: the first recorded of the rest decides.
  return wildcard_first ? EvalPlan::Untyped::Wildcard : EvalPlan::Untyped::None;
}

namespace {

// The flattened name under which the store records a key.
std::string flat_name(const AttributeKey& key) {
  // A one-part key is its own name; longer keys use the key's string form.
  if (key.parts.size() == 1) return key.parts.front();
  return key.to_string();
}

}  // namespace

// How the memory store says an untyped key reads.
EvalPlan::Untyped resolve_untyped(const AttributeKey& key,
                                                 const event_store::MemoryEventStore& store) {
  std::optional<event_store::ValueTypeSet> kinds =
      store.get_attribute_value_type(value::AttributeName(flat_name(key)));
  // A name with no recorded entry differs from one with an empty kind set, which
  // choose_untyped_kind maps to Unguessable.
  if (!kinds) return EvalPlan::Untyped::Unrecorded;
  return choose_untyped_kind(*kinds);
}

namespace {

void plan_node(const Expr& e, const event_store::MemoryEventStore* store,
               std::vector<std::pair<const Expr*, EvalPlan::Untyped>>& untyped,
               absl::flat_hash_map<const AggrExpr*, std::optional<std::string>>& event_types) {
  // Without a memory store no attribute entry is made, so such nodes stay unplanned and are
  // resolved at evaluation.
  if (store && (e.kind() == Kind::AttrUntyped || e.kind() == Kind::ContextAttr)) {
    untyped.emplace_back(&e, resolve_untyped(e.key(), *store));
  }
  if (e.kind() == Kind::Aggr) {
    std::optional<std::string> type = event_index::check_agg_event_type_index(e.aggr());
    platform::make_hash_room(event_types);
    // emplace keeps the first entry if the same aggregation node is reached twice.
    event_types.emplace(&e.aggr(), std::move(type));
  }
  // The recursion goes as deep as the tree does.
  e.for_each_child([&](const Expr& child) { plan_node(child, store, untyped, event_types); });
}

}  // namespace

EvalPlan::EvalPlan() = default;
EvalPlan::~EvalPlan() = default;
EvalPlan::EvalPlan(EvalPlan&&) noexcept = default;
EvalPlan& EvalPlan::operator=(EvalPlan&&) noexcept = default;

EvalPlan EvalPlan::build(const Expr& root, const event_store::EventStoreImpl* store, bool bare_times) {
  EvalPlan plan;
  // A store without a memory part is treated like no store: no untyped entries and no bare rows.
  const event_store::MemoryEventStore* memory = store ? store->memory() : nullptr;
  plan_node(root, memory, plan.untyped_, plan.event_types_);
  if (bare_times && memory != nullptr) {
    for (const auto& [aggr, event_type] : plan.event_types_) {
      // An aggregation qualifies if it counts rows, or if its function merges, it slides and it
      // needs no observation.
      const bool merged = bare_rows::merges(aggr->agg_func.kind) && aggr::slides(*aggr) &&
                          !aggr::needs_observation(*aggr);
      if (!aggr::counts_rows(*aggr) && !merged) continue;
      // A null result means there is nothing to share; the aggregation then gets no entry, and
      // bare_rows() returns nullptr for it.
      if (std::unique_ptr<bare_rows::BareRows> rows = bare_rows::BareRows::fetch(*memory, event_type)) {
        platform::make_hash_room(plan.bare_rows_);
        plan.bare_rows_.emplace(aggr, std::move(rows));
      }
    }
  }
  // std::less gives a total order on pointers, which the lower_bound in untyped() relies on.
  std::sort(plan.untyped_.begin(), plan.untyped_.end(),
            [](const auto& a, const auto& b) { return std::less<const Expr*>()(a.first, b.first); });
  return plan;
}

const EvalPlan::Untyped* EvalPlan::untyped(const Expr& node) const {
  // With 8 entries or fewer a linear scan is used; with 9 or more the sorted order allows a binary
  // search.
  constexpr size_t kScanned = 8;
  if (untyped_.size() <= kScanned) {
    for (const auto& [n, u] : untyped_) {
      if (n == &node) return &u;
    }
    return nullptr;
  }
  auto it = std::lower_bound(untyped_.begin(), untyped_.end(), &node, [](const auto& entry, const Expr* n) {
    return std::less<const Expr*>()(entry.first, n);
  });
  // lower_bound finds the first entry not below the node, so a different address there means the
  // node is absent.
  return it == untyped_.end() || it->first != &node ? nullptr : &it->second;
}

const std::optional<std::string>* EvalPlan::event_type(const AggrExpr& aggr) const {
  auto it = event_types_.find(&aggr);
  return it == event_types_.end() ? nullptr : &it->second;
}

const bare_rows::BareRows* EvalPlan::bare_rows(const AggrExpr& aggr) const {
  auto it = bare_rows_.find(&aggr);
  // The plan keeps ownership of the rows; the returned pointer is only borrowed.
  return it == bare_rows_.end() ? nullptr : it->second.get();
}

}  // namespace veltrane::eval
