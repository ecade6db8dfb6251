#include "engine/event_index.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/pool.h"
#include "engine/query_plan.h"

namespace veltrane::event_index {

using ast::core::Expr;

namespace {

using event_store::row_event_store::memory_event_store::MemoryEventStore;

// Collects the whole result.
class TableSink final : public RowSink {
 public:
  bool columns(std::vector<std::string> names) override {
    table.column_names = std::move(names);
    return true;
  }
  bool rows(const result_columns::SharedColumns&, size_t, size_t) override { return true; }
  void finished(result_columns::SharedColumns& all) override { table.rows = all.finish().rows(); }
  ResultTable table;
};

// A kernel's values straight into the feature's column, at the entity's
// rows: the one place where compiled features write their results. A
// kernel puts nothing before it knows it answers for the entity; should
// one decline after all, the interpreter writes every row of the column
// again, and a row keeps its last write.
class KernelCells final : public query_plan::ResultCells {
 public:
  KernelCells(result_columns::SharedColumn& column, size_t first_row, size_t rows)
      : column_(column), first_(first_row), rows_(rows) {}
  void put(size_t row, value::Value v) override { column_.put(at(row), std::move(v)); }
  void put_none(size_t row) override { column_.put_none(at(row)); }
  void put_int(size_t row, int32_t n) override { column_.put_int(at(row), n); }
  void put_num(size_t row, float x) override { column_.put_num(at(row), x); }
  void put_str(size_t row, std::string_view s) override { column_.put_str(at(row), s); }
  void put_datetime(size_t row, platform::DateTime t) override { column_.put_datetime(at(row), t); }

 private:
  // The entity's row `row` in the column; a row beyond the entity's would
  // overwrite another entity's.
  size_t at(size_t row) const {
    if (row >= rows_) internal_failure("entity rows: a kernel wrote beyond the entity's rows");
    return first_ + row;
  }

  result_columns::SharedColumn& column_;
  size_t first_;
  size_t rows_;
};

// Whether a feature gives a column of the result: a variable definition
// gives none.
bool gives_column(const features::Feature& f) { return f.expr.kind() != ast::core::Expr::Kind::VariableAssign; }

// The distinct date-times of `times`, ascending, into `out`: the rows of
// an entity. Most kinds give the dates in order already.
void row_times_into(std::span<const obs_dates::ObservationTime> times, std::vector<platform::DateTime>& out) {
  out.clear();
  out.reserve(times.size());
  for (const obs_dates::ObservationTime& obs : times) out.push_back(obs.datetime);
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The number of distinct date-times of `times`: the rows of an entity.
// `scratch` is used where the dates are not in order.
size_t distinct_times(std::span<const obs_dates::ObservationTime> times,
                      std::vector<platform::DateTime>& scratch) {
  auto earlier = [](const auto& a, const auto& b) { return a.datetime < b.datetime; };
  if (!std::is_sorted(times.begin(), times.end(), earlier)) {
    row_times_into(times, scratch);
    return scratch.size();
  }
  size_t count = 0;
  for (size_t i = 0; i < times.size(); ++i) count += i == 0 || times[i].datetime != times[i - 1].datetime;
  return count;
}

}  // namespace

// One thread's buffers for the entities it evaluates in a query, reused
// from entity to entity: the evaluator's scratch, the rows' date-times and
// the kernels' per-entity state. Owned by one run of the driver on one
// thread, so that a query started within another on the same thread (from
// an interrupt check) has buffers of its own.
struct WorkerScratch {
  eval::Scratch eval;
  // The key of the entity being evaluated, filled from the dates' flat key
  // in place (entities of the same types reuse its storage).
  event::Entities key;
  std::vector<platform::DateTime> row_times;
  query_plan::EntityState kernel_state;
};

namespace {

// The kernels' declines of a query, summed from each worker's state as it
// ends.
struct DeclineTally {
  std::mutex mutex;
  query_plan::DeclineCounts counts;

  void take(WorkerScratch& scratch) {
    query_plan::DeclineCounts own;
    scratch.kernel_state.take_declines(own);
    if (own.empty()) return;
    std::lock_guard lock(mutex);
    counts.take(own);
  }
};

// Runs `work(i, scratch)` (which writes item i's rows in place) for i in
// [0, n) as platform::pool::stream runs items, handing each over with
// `take(i)`: every thread reads under the store's shared hold `held` (may
// be null) and with buffers of its own, whose declines `tally` (may be
// null) sums.
template <typename Work>
std::optional<ItemFailure> run_until_error(size_t n, size_t chunk, platform::Interrupt* interrupt,
                                           const MemoryEventStore::SharedReads* held, Work&& work,
                                           absl::FunctionRef<bool(size_t)> take, DeclineTally* tally) {
  auto on_thread = [&](absl::FunctionRef<void(platform::pool::RunItem)> body) {
    MemoryEventStore::SharedReads::Scope scope(held);
    WorkerScratch scratch;
    body([&](size_t i) { return work(i, scratch); });
    if (tally != nullptr) tally->take(scratch);
  };
  return platform::pool::stream(n, chunk, interrupt, on_thread, take);
}

// Entities fewer than the pool's threads: each entity's dates are cut into
// ranges of whole date-times (about one per thread in all), each evaluated as
// a unit of the pool with states of its own, into the entity's rows from
// those of the date-times before the range on. A date's row depends on that
// date alone, so the ranges' rows, side by side, are the entity's rows;
// `take(i)` hands entity i over once its last range is written. The failure
// returned names the entity (not the range): that entity is to be evaluated
// again whole, for the error the whole entity reports, as without the split.
template <typename Part, typename Take>
std::optional<ItemFailure> split_entity_rows(const obs_dates::ObservationDates& entities,
                                             std::span<const size_t> first_rows, size_t threads,
                                             platform::Interrupt* interrupt,
                                             const MemoryEventStore::SharedReads* held, Part&& part, Take&& take,
                                             DeclineTally* tally) {
  const size_t n = entities.size();
  const size_t ranges = std::max<size_t>(1, (threads + n - 1) / n);
  struct Unit {
    size_t entity;
    size_t first_row;
    size_t rows;
    obs_dates::ObsDate dates;
  };
  std::vector<Unit> units;
  for (size_t i = 0; i < n; ++i) {
    obs_dates::ObsDate sorted(entities.times(i).begin(), entities.times(i).end());
    // Most kinds give the dates in order already: sorting millions of them
    // would hold the calling thread (which polls the interrupt) for long.
    auto earlier = [](const auto& a, const auto& b) { return a.datetime < b.datetime; };
    if (!std::is_sorted(sorted.begin(), sorted.end(), earlier)) std::stable_sort(sorted.begin(), sorted.end(), earlier);
    size_t begin = 0;
    size_t row = first_rows[i];
    for (size_t end : date_range_ends(sorted, ranges)) {
      size_t rows = 0;
      for (size_t d = begin; d < end; ++d) rows += d == begin || sorted[d].datetime != sorted[d - 1].datetime;
      units.push_back(
          Unit{i, row, rows, obs_dates::ObsDate(sorted.begin() + ptrdiff_t(begin), sorted.begin() + ptrdiff_t(end))});
      row += rows;
      begin = end;
    }
  }
  std::optional<ItemFailure> failure = run_until_error(
      units.size(), 1, interrupt, held,
      [&](size_t u, WorkerScratch& scratch) {
        const Unit& unit = units[u];
        return part(unit.entity, unit.first_row, unit.rows, unit.dates, scratch);
      },
      [&](size_t u) {
        if (u + 1 < units.size() && units[u + 1].entity == units[u].entity) return true;
        return take(units[u].entity);
      },
      tally);
  if (failure) failure->item = units[failure->item].entity;
  return failure;
}

// Each entity's first row in the result, and the row count after the last:
// an entity has one row per distinct date-time of its dates (none without
// columns). Counted on the pool when `parallel`, each thread with buffers
// of its own.
std::vector<size_t> first_rows_of(const obs_dates::ObservationDates& entities, size_t width,
                                  bool parallel) {
  std::vector<size_t> first(entities.size() + 1, 0);
  if (width == 0) return first;
  auto count = [&](size_t begin, size_t end) {
    std::vector<platform::DateTime> times;
    for (size_t i = begin; i < end; ++i) {
      first[i + 1] = distinct_times(entities.times(i), times);
    }
  };
  constexpr size_t kEntitiesPerPiece = 512;
  if (parallel && entities.size() > kEntitiesPerPiece) {
    platform::pool::run(entities.size(), kEntitiesPerPiece, count);
  } else {
    count(0, entities.size());
  }
  for (size_t i = 0; i < entities.size(); ++i) first[i + 1] += first[i];
  return first;
}

}  // namespace

std::vector<size_t> date_range_ends(std::span<const obs_dates::ObservationTime> sorted, size_t ranges) {
  std::vector<size_t> ends;
  size_t begin = 0;
  for (size_t r = 1; r <= ranges && begin < sorted.size(); ++r) {
    size_t end = r == ranges ? sorted.size() : std::max(begin + 1, sorted.size() * r / ranges);
    while (end < sorted.size() && sorted[end].datetime == sorted[end - 1].datetime) ++end;
    ends.push_back(end);
    begin = end;
  }
  return ends;
}

EventContext::EventContext() : store_(event_store::MemoryEventStore(eval::filter_events_by_condition)) {}

Result<void> EventContext::new_event(event::Event event) { return store_.insert(std::move(event)); }

event_store::BatchInserted EventContext::new_events(std::vector<event::Event> events,
                                                   platform::Interrupt* interrupt) {
  return store_.insert_batch(std::move(events), interrupt);
}

Result<ResultTable> EventContext::extract_records_from_expr(
    obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
    features::RawQuery query, const QueryConfig& config, std::optional<std::string> experiment_id,
    std::optional<uint64_t> chunk_size, platform::Interrupt* interrupt) const {
  TableSink sink;
  VT_TRY(stream_records_from_expr(std::move(obs_dates_config), std::move(event_scope), std::move(query), config,
                                  std::move(experiment_id), chunk_size, sink, interrupt));
  return std::move(sink.table);
}

Result<bool> EventContext::stream_records_from_expr(
    obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope,
    features::RawQuery query, const QueryConfig& config, std::optional<std::string> experiment_id,
    std::optional<uint64_t> chunk_size, RowSink& sink, platform::Interrupt* interrupt) const {
  return run_query(std::move(obs_dates_config), std::move(event_scope), std::move(query), config,
                   std::move(experiment_id), chunk_size, sink, interrupt, nullptr);
}

Result<std::vector<FeaturePath>> EventContext::feature_paths(
    obs_dates::ObservationDatesConfig obs_dates_config, EventScopeConfig event_scope, features::RawQuery query,
    const QueryConfig& config, std::optional<std::string> experiment_id, std::optional<uint64_t> chunk_size,
    platform::Interrupt* interrupt) const {
  // Drops the rows.
  struct NoSink final : RowSink {
    bool columns(std::vector<std::string>) override { return true; }
    bool rows(const result_columns::SharedColumns&, size_t, size_t) override { return true; }
  } sink;
  std::vector<FeaturePath> paths;
  VT_TRY(run_query(std::move(obs_dates_config), std::move(event_scope), std::move(query), config,
                   std::move(experiment_id), chunk_size, sink, interrupt, &paths));
  return paths;
}

Result<bool> EventContext::run_query(obs_dates::ObservationDatesConfig obs_dates_config,
                                     EventScopeConfig event_scope, features::RawQuery query,
                                     const QueryConfig& config, std::optional<std::string> experiment_id,
                                     std::optional<uint64_t> chunk_size, RowSink& sink,
                                     platform::Interrupt* interrupt, std::vector<FeaturePath>* paths) const {
  // A query started while another runs on this thread runs here, without
  // the pool (see the header).
  thread_local int running = 0;
  struct Running {
    int& depth;
    explicit Running(int& d) : depth(d) { ++depth; }
    ~Running() { --depth; }
  } running_here(running);
  const bool parallel = config.parallel && running == 1;

  // The dates come before the features, so that an unusable configuration
  // is reported even when the query does not parse.
  obs_dates::ObservationDates dates = VT_TRY(std::move(obs_dates_config).materialize_observation_dates(
      event_store::make_event_store_handle(store_), config, interrupt));
  features::Features features = VT_TRY(features::Features::try_from(std::move(query)));

  std::vector<std::string> column_names;
  for (const features::Feature& f : features.features) {
    if (gives_column(f)) column_names.push_back(f.alias ? *f.alias : f.text);
  }
  const size_t width = column_names.size();
  if (!sink.columns(std::move(column_names))) return false;

  const size_t n = dates.size();
  // What is decided once per tree (attribute kinds, event types) is decided
  // here once for the query; the workers share the plans read-only.
  std::vector<eval::EvalPlan> plans;
  plans.reserve(features.features.size());
  for (const features::Feature& f : features.features) {
    plans.push_back(eval::EvalPlan::build(f.expr, &store_, /*bare_times=*/true));
  }
  const query_plan::QueryPlan kernels = query_plan::kernels_enabled()
                                            ? query_plan::QueryPlan::compile(features, plans, event_scope)
                                            : query_plan::QueryPlan();
  std::optional<DeclineTally> tally;
  if (paths != nullptr) tally.emplace();
  // Each feature's path and its declines, once the query succeeded.
  auto fill_paths = [&] {
    if (paths == nullptr) return;
    paths->clear();
    for (size_t i = 0; i < features.features.size(); ++i) {
      const features::Feature& f = features.features[i];
      FeaturePath& fp = paths->emplace_back();
      fp.feature = f.alias ? *f.alias : f.text;
      fp.path = kernels.path(i);
      fp.why = kernels.why(i);
      for (size_t d = 0; d < query_plan::kDeclineKinds; ++d) {
        const auto why = query_plan::Decline(d);
        if (const uint64_t n = tally->counts.count(i, why)) fp.declines.emplace_back(query_plan::describe(why), n);
      }
    }
  };
  // Every entity's rows have their place in the result before any is
  // evaluated: each thread writes its entities' rows there.
  const std::vector<size_t> first_row = first_rows_of(dates, width, parallel);
  result_columns::SharedColumns out(width, first_row.back(), parallel);
  const MemoryEventStore* memory = store_.memory();
  auto rows_of = [&](size_t i, WorkerScratch& scratch) {
    // The next entity's entry loads while this one is evaluated (a key of
    // several entities is not looked up by one entry).
    if (memory != nullptr && i + 1 < n) {
      const obs_dates::EntityKeyView next = dates.key(i + 1);
      if (next.size() == 1) {
        const obs_dates::EntityKeyView::Pair only = *next.begin();
        memory->prefetch_entity(only.type, only.id);
      }
    }
    dates.key(i).assign_to(scratch.key);
    return entity_rows(out, first_row[i], first_row[i + 1] - first_row[i], dates.times(i), experiment_id,
                       features, plans, scratch.key, config, event_scope, &scratch, interrupt, nullptr,
                       &kernels);
  };
  // The store's lock is taken once for the query, by this thread; this
  // thread and those evaluating entities read under it.
  std::optional<MemoryEventStore::SharedReads> reads;
  if (memory != nullptr) reads.emplace(*memory, interrupt);
  if (interrupt != nullptr && interrupt->raised()) return fail(platform::interrupted());
  const MemoryEventStore::SharedReads* held = reads ? &*reads : nullptr;
  MemoryEventStore::SharedReads::Scope scope(held);
  // An interrupted entity ends with whatever error its evaluation made of
  // the interruption (or none, where an error is dropped): the interruption
  // is what the call reports. A sequential run polls it before each entity
  // and the evaluation within; the pool's pieces poll it before each unit
  // and the evaluation within, and this thread polls it while it hands the
  // rows over.
  auto interrupted = [&] { return interrupt != nullptr && interrupt->raised(); };
  // Written once, when the sink stops: the workers read this frame's
  // locals (the plans, the scope, the columns) at every entity, and a write
  // at every hand-over would take their cache line from them each time.
  bool sink_stopped = false;
  auto hand_over = [&](size_t i) {
    if (sink.rows(out, first_row[i], first_row[i + 1])) return true;
    sink_stopped = true;
    return false;
  };

  if (config.parallel && chunk_size && *chunk_size == 0) internal_failure("chunk_size must not be zero");
  if (!parallel) {
    WorkerScratch scratch;
    for (size_t i = 0; i < n; ++i) {
      if (interrupt != nullptr && interrupt->poll()) return fail(platform::interrupted());
      Result<void> written = rows_of(i, scratch);
      if (interrupted()) return fail(platform::interrupted());
      if (!written) return fail(std::move(written).error());
      if (!hand_over(i)) return false;
    }
    if (tally) tally->take(scratch);
    fill_paths();
    sink.finished(out);
    return true;
  }

  std::optional<ItemFailure> failure;
  if (!chunk_size && n != 0 && n < platform::pool::thread_count()) {
    failure = split_entity_rows(
        dates, first_row, platform::pool::thread_count(), interrupt, held,
        [&](size_t i, size_t first, size_t rows, const obs_dates::ObsDate& part, WorkerScratch& scratch) {
          dates.key(i).assign_to(scratch.key);
          return entity_rows(out, first, rows, dates.times(i), experiment_id, features, plans, scratch.key,
                             config, event_scope, &scratch, interrupt, &part, &kernels);
        },
        hand_over, tally ? &*tally : nullptr);
    if (failure && !interrupted()) {
      WorkerScratch scratch;
      Result<void> again = rows_of(failure->item, scratch);
      if (!again) failure->error = std::move(again).error();
    }
  } else {
    // One unit of the pool is a chunk of consecutive entities evaluated as
    // a whole: the caller's chunk size, else a few dozen entities where
    // they are many. An entity to a unit spends more on taking units and on
    // threads writing neighbouring hand-over flags than cheap entities cost
    // to evaluate; at least kUnitsPerThread units per thread keep the
    // threads evenly busy when entities differ in cost. The leftmost error
    // among the entities that ran is the call's error.
    constexpr size_t kUnitsPerThread = 16;
    constexpr size_t kMaxChunk = 64;
    const size_t chunk = chunk_size ? size_t(std::min<uint64_t>(*chunk_size, n == 0 ? 1 : n))
                                    : std::clamp<size_t>(n / (platform::pool::thread_count() * kUnitsPerThread),
                                                         1, kMaxChunk);
    failure = run_until_error(n, chunk, interrupt, held, rows_of, hand_over, tally ? &*tally : nullptr);
  }
  if (interrupted()) return fail(platform::interrupted());
  if (failure) return fail(std::move(failure->error));
  if (sink_stopped) return false;
  fill_paths();
  sink.finished(out);
  std::move(dates).free_on_pool();
  return true;
}

Result<std::vector<Row>> EventContext::extract_features_for_entity(
    const obs_dates::ObservationDates& dates, const std::optional<std::string>& experiment_id,
    const features::Features& features, const event::Entities& key, const QueryConfig& config,
    const EventScopeConfig& event_scope) const {
  const std::optional<obs_dates::ObservationDates::Times> times = dates.find(key);
  if (!times) return std::vector<Row>{};
  WorkerScratch scratch;
  const size_t rows = distinct_times(*times, scratch.row_times);
  const size_t width = size_t(std::count_if(features.features.begin(), features.features.end(), gives_column));
  result_columns::SharedColumns out(width, rows);
  VT_TRY(entity_rows(out, 0, rows, *times, experiment_id, features, {}, key, config, event_scope, &scratch,
                     nullptr));
  return out.finish().rows();
}

Result<void> EventContext::entity_rows(result_columns::SharedColumns& out, size_t first_row, size_t rows,
                                       std::span<const obs_dates::ObservationTime> times,
                                       const std::optional<std::string>& experiment_id,
                                       const features::Features& features, std::span<const eval::EvalPlan> plans,
                                       const event::Entities& key, const QueryConfig& config,
                                       const EventScopeConfig& event_scope, WorkerScratch* scratch,
                                       platform::Interrupt* interrupt, const obs_dates::ObsDate* part,
                                       const query_plan::QueryPlan* kernels) const {
  // Column of each feature; variable definitions have none. Held inline for
  // the usual few features: this runs once per entity.
  constexpr size_t kNoColumn = SIZE_MAX;
  absl::InlinedVector<size_t, 32> column_of(features.features.size(), kNoColumn);
  size_t width = 0;
  for (size_t i = 0; i < features.features.size(); ++i) {
    if (gives_column(features.features[i])) column_of[i] = width++;
  }
  if (width != out.width()) internal_failure("entity rows: as many columns as the result");
  std::optional<WorkerScratch> own_scratch;
  WorkerScratch& own = scratch != nullptr ? *scratch : own_scratch.emplace();

  // The context borrows the entity's key and dates: nothing of the entity is
  // copied for its evaluation.
  eval::EvalContext ctx;
  ctx.event_scope = &event_scope;
  ctx.entities = &key;
  ctx.experiment_id = experiment_id ? &*experiment_id : nullptr;
  ctx.obs_dates = part ? std::span<const obs_dates::ObservationTime>(*part) : times;
  ctx.store = &store_;
  ctx.query_config = &config;
  ctx.scratch = &own.eval;
  ctx.interrupt = interrupt;
  // Every feature's aggregations cut their windows from one fetch per event
  // type of this entity.
  own.eval.entity_events.clear();
  ctx.entity_events = &own.eval.entity_events;
  VariableValues variables;

  // The entity's rows: one per distinct date-time, ascending, in each
  // column from first_row on. Their date-times are needed by the
  // interpreter's features only.
  if (width != 0 && first_row + rows > out.size()) {
    internal_failure("entity rows: more rows than their place in the result");
  }
  std::vector<platform::DateTime>& row_times = own.row_times;
  bool rows_known = false;
  const bool with_kernels = kernels != nullptr && kernels->compiled_count() != 0;
  if (with_kernels) kernels->begin_entity(ctx, own.kernel_state);
  for (size_t i : features.evaluation_order) {
    if (i >= features.features.size()) return fail("Cannot extract feature");
    const ast::core::Expr& expr = features.features[i].expr;
    ctx.plan = i < plans.size() ? &plans[i] : nullptr;
    if (with_kernels && kernels->compiled(i)) {
      if (column_of[i] == kNoColumn) {
        if (kernels->define(i, ctx, own.kernel_state)) continue;
      } else {
        KernelCells cells(out.column(column_of[i]), first_row, rows);
        if (kernels->run(i, ctx, own.kernel_state, cells)) continue;
      }
    }
    // The interpreter reads the variables the kernels defined.
    if (with_kernels) kernels->lend_variables(own.kernel_state, variables);
    eval::ObsDateValues values = VT_TRY(eval::eval_context_dispatcher(expr, ctx, variables));
    if (column_of[i] == kNoColumn) {
      // Room and the key made before the key enters (hash_room.h).
      std::string name = expr.name();
      platform::make_hash_room(variables);
      variables.insert_or_assign(std::move(name), std::move(values));
      continue;
    }
    if (!rows_known) {
      rows_known = true;
      row_times_into(*ctx.obs_dates, row_times);
      if (row_times.size() != rows) internal_failure("entity rows: the rows disagree with the date-times");
    }
    if (values.size() != rows) internal_failure("entity rows: features disagree on the date-times");
    result_columns::SharedColumn& column = out.column(column_of[i]);
    // One entity may have millions of date-times.
    for (size_t r = 0; r < rows; ++r) {
      if (r % eval::EvalContext::kRowsPerPoll == 0 && ctx.interrupted()) return fail(platform::interrupted());
      auto it = values.find(row_times[r]);
      if (it == values.end()) internal_failure("entity rows: features disagree on the date-times");
      column.put(first_row + r, std::move(it->second));
    }
  }
  return {};
}

}  // namespace veltrane::event_index
