#include "engine/event_index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/platform/pool.h"
#include "engine/utils.h"

namespace veltrane::event_index {

using ast::core::Expr;

EventContext::EventContext() : store_(event_store::MemoryEventStore(eval::filter_events_by_condition)) {}

Result<void> EventContext::new_event(event::Event event) { return store_.insert(std::move(event)); }

namespace {

// Collects the whole result.
class TableSink final : public RowSink {
 public:
  bool columns(std::vector<std::string> names) override {
    table.column_names = std::move(names);
    return true;
  }
  bool rows(std::vector<Row> rows) override {
    if (table.rows.empty()) {
      table.rows = std::move(rows);
    } else {
      std::move(rows.begin(), rows.end(), std::back_inserter(table.rows));
    }
    return true;
  }
  ResultTable table;
};

// Waits, with growing pauses, until `done()`; false when `given_up()` holds
// first. Used by the thread that hands rows over, which has nothing else to
// do until the next entity is ready and must not take a core from the
// workers while it waits.
template <typename Done, typename GivenUp>
bool wait_for(Done&& done, GivenUp&& given_up) {
  for (int round = 0;; ++round) {
    if (done()) return true;
    if (given_up()) return done();
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(round < 256 ? 10 : 100));
    }
  }
}

}  // namespace

Result<ResultTable> EventContext::extract_records_from_expr(
    obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
    features::RawQuery query, const QueryConfig& config, std::optional<std::string> experiment_id,
    std::optional<uint64_t> chunk_size) const {
  TableSink sink;
  VT_TRY(stream_records_from_expr(std::move(obs_dates_config), std::move(event_scope), std::move(query), config,
                                  std::move(experiment_id), chunk_size, sink));
  return std::move(sink.table);
}

Result<bool> EventContext::stream_records_from_expr(
    obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
    features::RawQuery query, const QueryConfig& config, std::optional<std::string> experiment_id,
    std::optional<uint64_t> chunk_size, RowSink& sink) const {
  // The dates come before the features, so that an unusable configuration
  // is reported even when the query does not parse.
  obs_dates::ObservationDates dates = VT_TRY(std::move(obs_dates_config).materialize_observation_dates(
      event_store::make_event_store_handle(store_), config));
  features::Features features = VT_TRY(features::Features::try_from(std::move(query)));

  std::vector<std::string> column_names;
  for (const features::Feature& f : features.features) {
    if (f.expr.kind() == ast::core::Expr::Kind::VariableAssign) continue;
    column_names.push_back(f.alias ? *f.alias : f.text);
  }
  if (!sink.columns(std::move(column_names))) return false;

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
    return entity_rows(entities[i].second, experiment_id, features, plans, entities[i].first, config, event_scope,
                       &scratch);
  };
  // The store's lock is taken once for the query, by this thread; the
  // threads evaluating entities read under it.
  using event_store::row_event_store::memory_event_store::MemoryEventStore;
  std::optional<MemoryEventStore::SharedReads> reads;
  if (const MemoryEventStore* memory = store_.memory()) reads.emplace(*memory);
  const MemoryEventStore::SharedReads* held = reads ? &*reads : nullptr;

  if (!config.parallel) {
    MemoryEventStore::SharedReads::Scope scope(held);
    eval::Scratch scratch;
    for (size_t i = 0; i < n; ++i) {
      if (!sink.rows(VT_TRY(rows_of(i, scratch)))) return false;
    }
    return true;
  }

  if (chunk_size && *chunk_size == 0) internal_failure("chunk_size must not be zero");
  if (n == 0) return true;
  // One unit of the pool is an entity, or a chunk of consecutive entities
  // evaluated as a whole. Each entity's outcome has a slot of its own and a
  // flag raised once the slot is written, so handing over in entity order
  // needs no lock; an error (or the sink) raises the stop flag, and units
  // not started after it are skipped. The leftmost error among the entities
  // that ran is the call's error.
  //
  // The pool runs on a thread of its own, whose call waits for every piece
  // and catches what a worker threw; this thread meanwhile hands each
  // entity's rows to the sink as soon as they and those of every entity
  // before them are there.
  const size_t chunk = chunk_size ? size_t(std::min<uint64_t>(*chunk_size, n == 0 ? 1 : n)) : 1;
  const size_t units = n == 0 ? 0 : (n - 1) / chunk + 1;
  std::vector<std::optional<Result<std::vector<Row>>>> outcomes(n);
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n]());
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::exception_ptr thrown;
  auto run_pool = [&] {
    try {
      platform::pool::run(units, 1, [&](size_t begin, size_t end) {
        MemoryEventStore::SharedReads::Scope scope(held);
        eval::Scratch scratch;  // this piece's, on its one thread
        for (size_t u = begin; u < end; ++u) {
          if (stop.load(std::memory_order_relaxed)) return;
          for (size_t i = u * chunk, last = std::min(n, (u + 1) * chunk); i < last; ++i) {
            const bool ok = outcomes[i].emplace(rows_of(i, scratch)).has_value();
            ready[i].store(true, std::memory_order_release);
            if (!ok) {
              stop.store(true, std::memory_order_relaxed);
              return;
            }
          }
        }
      });
    } catch (...) {
      thrown = std::current_exception();
    }
    finished.store(true, std::memory_order_release);
  };
  std::optional<Error> error;
  bool sink_stopped = false;
  {
    std::jthread pool_thread(run_pool);
    // However the hand-over ends (an exception included), the workers start
    // nothing more; then the jthread joins them, before anything they use
    // is released.
    struct StopFirst {
      std::atomic<bool>& stop;
      ~StopFirst() { stop.store(true, std::memory_order_relaxed); }
    } stop_first{stop};
    for (size_t i = 0; i < n; ++i) {
      // An entity that never becomes ready was skipped after a failure.
      if (!wait_for([&] { return ready[i].load(std::memory_order_acquire); },
                    [&] { return finished.load(std::memory_order_acquire); })) {
        continue;
      }
      Result<std::vector<Row>>& r = *outcomes[i];
      if (!r) {
        error = std::move(r).error();
        break;
      }
      if (!sink.rows(*std::move(r))) {
        sink_stopped = true;
        break;
      }
      outcomes[i].reset();
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  if (error) return fail(*std::move(error));
  return !sink_stopped;
}

Result<std::vector<Row>> EventContext::extract_features_for_entity(
    const obs_dates::ObservationDates& dates, const std::optional<std::string>& experiment_id,
    const features::Features& features, const event::Entities& key, const QueryConfig& config,
    const EventScopeConfig& event_scope) const {
  const obs_dates::NonEmpty<obs_dates::ObservationTime>* times = dates.find(key);
  if (times == nullptr) return std::vector<Row>{};
  return entity_rows(*times, experiment_id, features, {}, key, config, event_scope, nullptr);
}

Result<std::vector<Row>> EventContext::entity_rows(const obs_dates::NonEmpty<obs_dates::ObservationTime>& times,
                                                   const std::optional<std::string>& experiment_id,
                                                   const features::Features& features,
                                                   std::span<const eval::EvalPlan> plans,
                                                   const event::Entities& key, const QueryConfig& config,
                                                   const EventScopeConfig& event_scope,
                                                   eval::Scratch* scratch) const {
  // Column of each feature; variable definitions have none.
  constexpr size_t kNoColumn = SIZE_MAX;
  std::vector<size_t> column_of(features.features.size(), kNoColumn);
  size_t n_columns = 0;
  for (size_t i = 0; i < features.features.size(); ++i) {
    if (features.features[i].expr.kind() != ast::core::Expr::Kind::VariableAssign) column_of[i] = n_columns++;
  }

  std::vector<std::vector<value::Value>> columns(n_columns, std::vector<value::Value>(times.size()));

  eval::EvalContext ctx;
  ctx.event_scope = event_scope;
  ctx.entities = key;
  ctx.experiment_id = experiment_id;
  ctx.obs_dates = times.vec();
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
