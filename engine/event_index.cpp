#include "engine/event_index.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/platform/pool.h"
#include "engine/utils.h"

namespace veltrane::event_index {

using ast::core::Expr;

namespace {

using Outcomes = std::vector<std::optional<Result<std::vector<Row>>>>;

// Outcome i of `work(i, scratch)` for i in [0, n), on the pool, `chunk`
// consecutive items to a unit. Each item's outcome has a slot of its own,
// so joining in order needs no lock; an error raises the stop flag, and
// units not started after it are skipped (their slots stay empty).
template <typename Work>
Outcomes run_until_error(size_t n, size_t chunk, Work&& work) {
  Outcomes outcomes(n);
  std::atomic<bool> stop{false};
  const size_t units = n == 0 ? 0 : (n - 1) / chunk + 1;
  platform::pool::run(units, 1, [&](size_t begin, size_t end) {
    eval::Scratch scratch;  // this piece's, on its one thread
    for (size_t u = begin; u < end; ++u) {
      if (stop.load(std::memory_order_relaxed)) return;
      for (size_t i = u * chunk, last = std::min(n, (u + 1) * chunk); i < last; ++i) {
        if (!outcomes[i].emplace(work(i, scratch))) {
          stop.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  return outcomes;
}

// Entities fewer than the pool's threads: each entity's dates are cut into
// ranges of whole date-times (about one per thread in all), each evaluated as
// a unit of the pool with states of its own. A date's row depends on that
// date alone, so the ranges' rows, joined in order, are the entity's rows.
// An entity whose unit fails is evaluated again whole (`whole`), on this
// thread, for the error the whole entity reports; the leftmost such
// entity's error is the call's, as without the split.
template <typename Whole, typename Part>
Result<std::vector<std::vector<Row>>> split_entity_rows(
    const std::vector<obs_dates::ObservationDates::Entry>& entities, size_t threads, Whole&& whole, Part&& part) {
  const size_t n = entities.size();
  const size_t ranges = std::max<size_t>(1, (threads + n - 1) / n);
  struct Unit {
    size_t entity;
    obs_dates::ObsDate dates;
  };
  std::vector<Unit> units;
  for (size_t i = 0; i < n; ++i) {
    obs_dates::ObsDate sorted = entities[i].second.vec();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.datetime < b.datetime; });
    size_t begin = 0;
    for (size_t r = 1; r <= ranges && begin < sorted.size(); ++r) {
      size_t end = r == ranges ? sorted.size() : std::max(begin + 1, sorted.size() * r / ranges);
      while (end < sorted.size() && sorted[end].datetime == sorted[end - 1].datetime) ++end;
      units.push_back(Unit{i, obs_dates::ObsDate(sorted.begin() + ptrdiff_t(begin), sorted.begin() + ptrdiff_t(end))});
      begin = end;
    }
  }
  Outcomes outcomes = run_until_error(units.size(), 1, [&](size_t u, eval::Scratch& scratch) {
    return part(units[u].entity, units[u].dates, scratch);
  });
  std::vector<std::vector<Row>> out(n);
  for (size_t u = 0; u < units.size(); ++u) {
    if (!outcomes[u] || outcomes[u]->has_value()) continue;
    eval::Scratch scratch;
    Result<std::vector<Row>> again = whole(units[u].entity, scratch);
    if (!again) return fail(std::move(again).error());
    return fail(outcomes[u]->error());
  }
  for (size_t u = 0; u < units.size(); ++u) {
    if (!outcomes[u]) internal_failure("a unit was skipped without an error");
    std::vector<Row>& rows = out[units[u].entity];
    std::move((*outcomes[u])->begin(), (*outcomes[u])->end(), std::back_inserter(rows));
  }
  return out;
}

}  // namespace

EventContext::EventContext() : store_(event_store::MemoryEventStore(eval::filter_events_by_condition)) {}

Result<void> EventContext::new_event(event::Event event) { return store_.insert(std::move(event)); }

Result<ResultTable> EventContext::extract_records_from_expr(
    obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
    features::RawQuery query, const QueryConfig& config, std::optional<std::string> experiment_id,
    std::optional<uint64_t> chunk_size) const {
  // The dates come before the features, so that an unusable configuration
  // is reported even when the query does not parse.
  obs_dates::ObservationDates dates = VT_TRY(obs_dates_config.materialize_observation_dates(
      event_store::make_event_store_handle(store_), config));
  features::Features features = VT_TRY(features::Features::try_from(std::move(query)));

  ResultTable table;
  for (const features::Feature& f : features.features) {
    if (f.expr.kind() == ast::core::Expr::Kind::VariableAssign) continue;
    table.column_names.push_back(f.alias ? *f.alias : f.text);
  }

  const std::vector<obs_dates::ObservationDates::Entry>& entities = dates.entries();
  const size_t n = entities.size();
  // What is decided once per tree (attribute kinds, event types) is decided
  // here once for the query; the workers share the plans read-only.
  std::vector<eval::EvalPlan> plans;
  plans.reserve(features.features.size());
  for (const features::Feature& f : features.features) {
    plans.push_back(eval::EvalPlan::build(f.expr, &store_));
  }
  auto rows_of = [&](size_t i, eval::Scratch& scratch) {
    return entity_rows(dates, experiment_id, features, plans, entities[i].first, config, event_scope, &scratch);
  };

  if (!config.parallel) {
    eval::Scratch scratch;
    for (size_t i = 0; i < n; ++i) {
      std::vector<Row> rows = VT_TRY(rows_of(i, scratch));
      std::move(rows.begin(), rows.end(), std::back_inserter(table.rows));
    }
    return table;
  }

  if (chunk_size && *chunk_size == 0) internal_failure("chunk_size must not be zero");
  if (!chunk_size && n != 0 && n < platform::pool::thread_count()) {
    std::vector<std::vector<Row>> rows = VT_TRY(split_entity_rows(entities, platform::pool::thread_count(), rows_of,
                                                                  [&](size_t i, const obs_dates::ObsDate& part,
                                                                      eval::Scratch& scratch) {
      return entity_rows(dates, experiment_id, features, plans, entities[i].first, config, event_scope, &scratch,
                         &part);
    }));
    for (std::vector<Row>& r : rows) std::move(r.begin(), r.end(), std::back_inserter(table.rows));
    return table;
  }
  // One unit of the pool is an entity, or a chunk of consecutive entities
  // evaluated as a whole. The leftmost error among the entities that ran is
  // the call's error.
  const size_t chunk = chunk_size ? size_t(std::min<uint64_t>(*chunk_size, n == 0 ? 1 : n)) : 1;
  Outcomes outcomes = run_until_error(n, chunk, rows_of);
  size_t total = 0;
  for (const auto& o : outcomes) {
    if (!o) continue;  // skipped after an error
    if (!*o) return fail(o->error());
    total += (*o)->size();
  }
  table.rows.reserve(total);
  for (auto& o : outcomes) std::move((*o)->begin(), (*o)->end(), std::back_inserter(table.rows));
  return table;
}

Result<std::vector<Row>> EventContext::extract_features_for_entity(
    const obs_dates::ObservationDates& dates, const std::optional<std::string>& experiment_id,
    const features::Features& features, const event::Entities& key, const QueryConfig& config,
    const EventScopeConfig& event_scope) const {
  return entity_rows(dates, experiment_id, features, {}, key, config, event_scope, nullptr);
}

Result<std::vector<Row>> EventContext::entity_rows(const obs_dates::ObservationDates& dates,
                                                   const std::optional<std::string>& experiment_id,
                                                   const features::Features& features,
                                                   std::span<const eval::EvalPlan> plans,
                                                   const event::Entities& key, const QueryConfig& config,
                                                   const EventScopeConfig& event_scope,
                                                   eval::Scratch* scratch, const obs_dates::ObsDate* part) const {
  // Column of each feature; variable definitions have none.
  constexpr size_t kNoColumn = SIZE_MAX;
  std::vector<size_t> column_of(features.features.size(), kNoColumn);
  size_t n_columns = 0;
  for (size_t i = 0; i < features.features.size(); ++i) {
    if (features.features[i].expr.kind() != ast::core::Expr::Kind::VariableAssign) column_of[i] = n_columns++;
  }

  const obs_dates::NonEmpty<obs_dates::ObservationTime>* times = dates.find(key);
  if (times == nullptr) return std::vector<Row>{};
  std::vector<std::vector<value::Value>> columns(n_columns, std::vector<value::Value>(times->size()));

  eval::EvalContext ctx;
  ctx.event_scope = event_scope;
  ctx.entities = key;
  ctx.experiment_id = experiment_id;
  ctx.obs_dates = part ? *part : times->vec();
  ctx.store = &store_;
  ctx.query_config = &config;
  ctx.scratch = scratch;
  VariableValues variables;

  std::vector<eval::ObsDateValues::value_type*> ordered;
  for (size_t i : features.evaluation_order) {
    if (i >= features.features.size()) return fail("Cannot extract feature");
    const ast::core::Expr& expr = features.features[i].expr;
    ctx.plan = i < plans.size() ? &plans[i] : nullptr;
    eval::ObsDateValues values = VT_TRY(eval::eval_context_dispatcher(expr, ctx, variables));
    if (column_of[i] == kNoColumn) {
      variables.insert_or_assign(expr.name(), std::move(values));
      continue;
    }
    // One value per distinct date-time, ascending.
    ordered.clear();
    ordered.reserve(values.size());
    for (auto& entry : values) ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<value::Value>& column = columns[column_of[i]];
    column.clear();
    column.reserve(ordered.size());
    for (auto* entry : ordered) column.push_back(std::move(entry->second));
  }
  return utils::transpose_vv(std::move(columns));
}

}  // namespace veltrane::event_index
