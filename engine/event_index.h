// The engine context: the one object through which callers (the Python
// module) reach the engine. It owns the event store, forwards insertions to
// it and runs queries: observation dates per entity, every feature of every
// entity in evaluation order (on the calling thread or on the worker pool),
// and the result table.
//
// Entity order. The result's entities follow the order of the materialised
// observation dates (first appearance), whatever the form of evaluation:
// sequential, parallel and chunked runs give the same rows in the same order.
//
// Thread safety: a query only reads the context, so queries may run
// concurrently with each other; insertions and flushes take the store's
// write lock, but the caller must not run them while a query runs (the
// borrowed events of a query are removed by flushes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/query_config.h"
#include "engine/event_store/event_store.h"
#include "engine/event_selection.h"
#include "engine/event_store/time_grouped_events.h"
#include "engine/features.h"
#include "engine/obs_dates.h"
#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"
#include "engine/result_columns.h"
#include "engine/value.h"

namespace veltrane::query_plan {
class QueryPlan;
}  // namespace veltrane::query_plan

namespace veltrane::eval {
class EvalPlan;
struct Scratch;
}

namespace veltrane::event_index {

struct WorkerScratch;

// One row of the result: one value per column.
using Row = std::vector<value::Value>;

// The result of a query. Intentionally copyable.
struct ResultTable {
  // One per feature that is not a variable definition, in query order: the
  // alias, else the feature's text (empty for select items).
  std::vector<std::string> column_names;
  // Per entity (in entity order) one row per distinct observation
  // date-time, ascending.
  std::vector<Row> rows;
};

// How a parallel query with fewer entities than threads shares one entity's
// observation times out: `sorted` (ascending by date-time) cut into at most
// `ranges` consecutive ranges of about equal size, none empty, each
// date-time whole in one range (its row is made from all of its times).
// Gives each range's end, ascending; the last is sorted.size().
std::vector<size_t> date_range_ends(std::span<const obs_dates::ObservationTime> sorted, size_t ranges);

// Takes the result of a query as it is made: the column names first, then
// the rows of each entity, entity after entity in entity order, always on
// the thread that runs the query (which may hold locks of its own, such as
// the interpreter's), then the whole result once every row was handed
// over. Returning false stops the query.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before any rows: the column names of ResultTable.
  virtual bool columns(std::vector<std::string> names) = 0;
  // Rows [begin, end) of `all` are written: those of one entity (one per
  // distinct observation date-time, ascending), or none. The workers go on
  // writing the rows after `end` meanwhile; rows before `end` no longer
  // change.
  virtual bool rows(const result_columns::SharedColumns& all, size_t begin, size_t end) = 0;
  // Once the query succeeded, after the last rows(): every row, which the
  // sink may take over.
  virtual void finished(result_columns::SharedColumns& all) { (void)all; }
};

// How a query computed one of its features (EventContext::feature_paths).
struct FeaturePath {
  std::string feature;  // the alias, else the feature's text
  // Its kernel's shape ("aggregation", "per-date expression", ...), or
  // "interpreter".
  std::string path;
  // For the interpreter: the first thing not compiled ("group by", "where:
  // function lower", ...); else empty.
  std::string why;
  // The entities its kernel handed back to the interpreter, by reason ("a
  // row of another kind", ...), the reasons that occurred alone, in a fixed
  // order. An entity whose dates a parallel query cuts into ranges counts
  // once per range.
  std::vector<std::pair<std::string, uint64_t>> declines;
};

// A handle: not copyable (copies of the store are made on purpose, not by
// accident); movable.
class EventContext {
 public:
  // An empty in-memory store, handed the evaluator's filter
  // (eval::filter_events_by_condition) as its condition evaluator.
  EventContext();
  static EventContext new_memory() { return EventContext(); }

  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;
  EventContext(EventContext&&) = default;
  EventContext& operator=(EventContext&&) = default;

  // Inserts the event into the store; the store's refusal (an event id
  // already stored, an attribute kind that conflicts with the schema) is
  // returned unchanged.
  [[nodiscard]] Result<void> new_event(event::Event event);
  // Inserts the events as new_event would one by one, all or nothing: the
  // store's batch insertion (MemoryEventStore::insert_batch), `interrupt`
  // (may be null) polled as it goes.
  [[nodiscard]] event_store::BatchInserted new_events(std::vector<event::Event> events,
                                                      platform::Interrupt* interrupt = nullptr);

  const event_store::EventStoreImpl& store() const { return store_; }
  // For the store's maintenance (flushes); never while a query runs.
  event_store::EventStoreImpl& store() { return store_; }

  // Runs one query. Errors of the observation dates, of the features and of
  // evaluation are returned unchanged; with config.parallel the leftmost
  // failing piece's error. Internal failures: chunk_size 0 with
  // config.parallel ("chunk_size must not be zero"); an internal failure on
  // a worker is rethrown on the calling thread.
  // `interrupt` (may be null; made on this thread) is polled while the
  // observation dates are made and the entities evaluated, by every thread,
  // down to the rows of the aggregations and the calls of functions; once
  // it fires the work stops soon and the call returns
  // platform::interrupted(), whatever else failed. A query started on a
  // thread while another runs there (from the outer one's check: a signal
  // handler, a finalizer) runs sequentially, whatever config.parallel says:
  // the pool's threads may all be held by the outer query's units, which go
  // on until that check returns.
  [[nodiscard]] Result<ResultTable> extract_records_from_expr(
      obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
      features::RawQuery query, const QueryConfig& config, std::optional<std::string> experiment_id,
      std::optional<uint64_t> chunk_size, platform::Interrupt* interrupt = nullptr) const;

  // The same query, its result handed to `sink` as it is made instead of
  // collected: every entity's rows have their place in the result's
  // columns, counted from the dates before any is evaluated, and each
  // thread writes its entities' rows there. With config.parallel the
  // calling thread, one of the pool's, hands over the rows of the entities
  // done as they come and computes entities itself only while none is
  // waiting, so that the sink's work is not added to the pool's. Once every
  // row was handed over, the sink is given the whole result. The same errors and
  // internal failures, returned (thrown) only once every worker has ended;
  // an error is returned after the sink was given the rows of the entities
  // before the failing one. Returns false when the sink stopped the query.
  // `interrupt` as above; with config.parallel this thread, which hands the
  // rows over and waits for them, polls it as it waits.
  [[nodiscard]] Result<bool> stream_records_from_expr(
      obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
      features::RawQuery query, const QueryConfig& config, std::optional<std::string> experiment_id,
      std::optional<uint64_t> chunk_size, RowSink& sink, platform::Interrupt* interrupt = nullptr) const;

  // How the same query computes each of its features, in query order
  // (variable definitions included): its path, why a feature is the
  // interpreter's, and the entities its kernel declined. Runs the query
  // as stream_records_from_expr does, its rows dropped; the same errors.
  [[nodiscard]] Result<std::vector<FeaturePath>> feature_paths(
      obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope, features::RawQuery query,
      const QueryConfig& config, std::optional<std::string> experiment_id, std::optional<uint64_t> chunk_size,
      platform::Interrupt* interrupt = nullptr) const;

  // The rows of one entity: one per distinct observation date-time,
  // ascending, one value per column. An entity absent from `dates` has no
  // rows. The first feature error ends the entity and is returned unchanged.
  [[nodiscard]] Result<std::vector<Row>> extract_features_for_entity(
      const obs_dates::ObservationDates& dates, const std::optional<std::string>& experiment_id,
      const features::Features& features, const event::Entities& key, const QueryConfig& config,
      const EventScopeConfig& event_scope) const;

 private:
  // stream_records_from_expr, filling `paths` (may be null) as
  // feature_paths says.
  Result<bool> run_query(obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
                         features::RawQuery query, const QueryConfig& config,
                         std::optional<std::string> experiment_id, std::optional<uint64_t> chunk_size,
                         RowSink& sink, platform::Interrupt* interrupt, std::vector<FeaturePath>* paths) const;

  // extract_features_for_entity for the entity's own observation times,
  // written into `out` from row `first_row` on, one row per distinct
  // date-time (`rows` of them); with one plan per feature (by feature index) made once per
  // query; without plans each evaluation makes its own. `scratch` (may be
  // null) is the calling worker's own; `interrupt` (may be null) the
  // query's. `part` (may be null): only these of the entity's dates, which
  // must hold every date of their date-times; the rows are then those of
  // their date-times. `kernels` (may be null): the query's compiled
  // features, each run by its kernel where that serves the entity, else by
  // the interpreter.
  Result<void> entity_rows(result_columns::SharedColumns& out, size_t first_row, size_t rows,
                           std::span<const obs_dates::ObservationTime> times,
                           const std::optional<std::string>& experiment_id, const features::Features& features,
                           std::span<const eval::EvalPlan> plans, const event::Entities& key,
                           const QueryConfig& config, const EventScopeConfig& event_scope, WorkerScratch* scratch,
                           platform::Interrupt* interrupt, const obs_dates::ObsDate* part = nullptr,
                           const query_plan::QueryPlan* kernels = nullptr) const;

  event_store::EventStoreImpl store_;
};

}  // namespace veltrane::event_index
