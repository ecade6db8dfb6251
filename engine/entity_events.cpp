#include "engine/entity_events.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/eval_context.h"
#include "engine/eval_plan.h"
#include "engine/event_selection.h"

namespace veltrane::eval {

using ast::core::AggrExpr;
using event::Event;

namespace {

// The event type the aggregation may ask the store for: the plan's, else
// computed into `computed`.
const std::optional<std::string>* planned_event_type(const AggrExpr& aggr, const EvalContext& ctx,
                                                     std::optional<std::string>& computed) {
  if (const std::optional<std::string>* planned = ctx.plan ? ctx.plan->event_type(aggr) : nullptr) return planned;
  computed = event_index::check_agg_event_type_index(aggr);
  return &computed;
}

// The context's experiment id as the store's queries take it.
std::optional<std::string_view> experiment_of(const EvalContext& ctx) {
  if (!ctx.experiment_id) return std::nullopt;
  return *ctx.experiment_id;
}

// The key the related-entities scope selects by: the context's entities
// of the related types. Usually every entity of the context is related: the
// key is then the context's own, read in place rather than copied at every
// date; else the related ones are copied into `narrowed`.
// REQUIRES: ctx.entities.
const event::Entities* related_key(const EvalContext& ctx,
                                   const event_index::EventScopeConfig::RelatedEntitiesEvents& related,
                                   event::Entities& narrowed) {
  auto is_related = [&](const event::EntityType& type) {
    return std::find(related.entity_types.begin(), related.entity_types.end(), type) != related.entity_types.end();
  };
  const event::Entities* key = &*ctx.entities;
  if (std::all_of(key->begin(), key->end(), [&](const auto& entity) { return is_related(entity.first); })) {
    return key;
  }
  for (const auto& [type, id] : *ctx.entities) {
    if (is_related(type)) narrowed.emplace(type, id);
  }
  return &narrowed;
}

// The selection of the related-entities scope into `out`, the store's
// entity-window query given as `query(key, event_type, out)` (event_type
// absent: every type), which answers as the store's buffer queries do.
template <typename Query>
bool select_related(const AggrExpr& aggr, const EvalContext& ctx,
                    const event_index::EventScopeConfig::RelatedEntitiesEvents& related,
                    event_store::TimeGroups& out, Query&& query) {
  out.clear();
  if (!ctx.entities) return false;
  event::Entities narrowed;
  const event::Entities* key = related_key(ctx, related, narrowed);
  std::optional<std::string> computed;
  const std::optional<std::string>* event_type = planned_event_type(aggr, ctx, computed);
  if (!ctx.store || !ctx.query_config) return false;
  if (!*event_type) return query(*key, std::nullopt, out);
  // The type only narrows the work: the answer must be the untyped one
  // filtered by type. The typed index lets an entity of the key that has no
  // event of the type pass without restricting the others, and answers
  // "absent" where the untyped query answers "none": with several entities
  // the untyped answer is filtered, and an absent answer becomes empty.
  const std::string_view type = **event_type;
  if (key->size() > 1) {
    event_store::TimeGroups all;
    query(*key, std::nullopt, all);
    for (const event_store::TimeGroup g : all) {
      for (const Event* e : g.events) {
        if (e->event_type().view() == type) out.append(g.time, e);
      }
    }
    return true;
  }
  query(*key, type, out);
  return true;
}

}  // namespace

std::optional<EntityEvents::Rows> EntityEvents::fetch(const AggrExpr& aggr, const EvalContext& ctx, bool with_bare) {
  using Scope = event_index::EventScopeConfig;
  if (!ctx.event_scope || !std::holds_alternative<Scope::RelatedEntitiesEvents>(ctx.event_scope->scope) ||
      !ctx.entities || !ctx.store || !ctx.query_config) {
    return std::nullopt;
  }
  const event_store::MemoryEventStore* memory = ctx.store->memory();
  if (!with_bare && memory == nullptr) return std::nullopt;
  std::optional<std::string> computed;
  const std::optional<std::string>& event_type = *planned_event_type(aggr, ctx, computed);
  for (size_t i = 0; i < used_; ++i) {
    const Fetch& f = fetches_[i];
    if (!f.times_only && f.with_bare == with_bare && f.event_type == event_type) {
      return Rows{f.times, f.groups.events()};
    }
  }
  Fetch& f = next_fetch();
  if (with_bare) {
    // Open at both edges: all time, whatever the edge rule.
    if (!extract_interval_events(aggr, ctx, interval::NaiveDateTimeInterval{}, f.groups)) return std::nullopt;
  } else {
    const std::optional<std::string_view> experiment = experiment_of(ctx);
    select_related(aggr, ctx, std::get<Scope::RelatedEntitiesEvents>(ctx.event_scope->scope), f.groups,
                   [&](const event::Entities& key, std::optional<std::string_view> type,
                       event_store::TimeGroups& into) {
                     return memory->query_entity_own_events(key, type, experiment, into);
                   });
  }
  ++used_;
  f.event_type = event_type;
  f.with_bare = with_bare;
  f.times_only = false;
  return flatten(f.groups, f.times);
}

std::optional<std::span<const platform::DateTime>> EntityEvents::times(const AggrExpr& aggr,
                                                                       const EvalContext& ctx) {
  using Scope = event_index::EventScopeConfig;
  if (!ctx.event_scope || !std::holds_alternative<Scope::RelatedEntitiesEvents>(ctx.event_scope->scope) ||
      !ctx.entities || !ctx.store || !ctx.query_config) {
    return std::nullopt;
  }
  std::optional<std::string> computed;
  const std::optional<std::string>& event_type = *planned_event_type(aggr, ctx, computed);
  for (size_t i = 0; i < used_; ++i) {
    const Fetch& f = fetches_[i];
    if (f.with_bare && f.event_type == event_type) return std::span<const platform::DateTime>(f.times);
  }
  // A key of several entities, selected by type, is the untyped answer
  // filtered by the events' types (select_related): that one reads the
  // events, as does a store of another kind.
  const event_store::MemoryEventStore* memory = ctx.store->memory();
  event::Entities narrowed;
  const event::Entities* key =
      related_key(ctx, std::get<Scope::RelatedEntitiesEvents>(ctx.event_scope->scope), narrowed);
  if (memory == nullptr || key->size() != 1) {
    const std::optional<Rows> all = rows(aggr, ctx);
    if (!all) return std::nullopt;
    return all->times;
  }
  Fetch& f = next_fetch();
  f.groups.clear();
  memory->query_entity_times(*key, event_type, experiment_of(ctx), f.times);
  ++used_;
  f.event_type = event_type;
  f.with_bare = true;
  f.times_only = true;
  return std::span<const platform::DateTime>(f.times);
}

EntityEvents::Fetch& EntityEvents::next_fetch() {
  // A new slot moves the others, whose rows stay in place (their vectors'
  // storage moves with them; a copy would leave the rows handed out
  // dangling).
  static_assert(std::is_nothrow_move_constructible_v<Fetch>);
  if (used_ == fetches_.size()) fetches_.emplace_back();
  return fetches_[used_];
}

EntityEvents::Rows EntityEvents::flatten(const event_store::TimeGroups& groups,
                                         std::vector<platform::DateTime>& times) {
  times.clear();
  times.reserve(groups.event_count());
  for (const event_store::TimeGroup g : groups) {
    for (size_t i = 0; i < g.events.size(); ++i) times.push_back(g.time);
  }
  return Rows{times, groups.events()};
}

bool extract_interval_events(const AggrExpr& aggr, const EvalContext& ctx,
                             const interval::NaiveDateTimeInterval& window, event_store::TimeGroups& out) {
  out.clear();
  if (!ctx.event_scope) return false;
  using Scope = event_index::EventScopeConfig;
  if (std::holds_alternative<Scope::AllEvents>(ctx.event_scope->scope)) {
    if (!ctx.store || !ctx.query_config) return false;
    return ctx.store->query_interval(window, out);
  }
  const std::optional<std::string_view> experiment = experiment_of(ctx);
  const std::optional<interval::NaiveDateTimeInterval> w = window;
  return select_related(aggr, ctx, std::get<Scope::RelatedEntitiesEvents>(ctx.event_scope->scope), out,
                        [&](const event::Entities& key, std::optional<std::string_view> type,
                            event_store::TimeGroups& into) {
                          return type ? ctx.store->query_entity_event_type(key, *type, w, *ctx.query_config,
                                                                           experiment, into)
                                      : ctx.store->query_entity_interval(key, w, *ctx.query_config, experiment,
                                                                         into);
                        });
}

event_store::TimeGroupedEvents extract_interval_events(const AggrExpr& aggr, const EvalContext& ctx,
                                                       const interval::NaiveDateTimeInterval& window) {
  event_store::TimeGroups out;
  if (!extract_interval_events(aggr, ctx, window, out)) return std::nullopt;
  return out;
}

}  // namespace veltrane::eval
