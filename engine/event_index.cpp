#include "engine/event_index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "engine/ast/core.h"
#include "engine/eval.h"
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
  bool rows(RowBlock& rows) override {
    std::vector<Row> taken = rows.rows();
    if (table.rows.empty()) {
      table.rows = std::move(taken);
    } else {
      std::move(taken.begin(), taken.end(), std::back_inserter(table.rows));
    }
    return true;
  }
  ResultTable table;
};

// A kernel's values straight into one column of the entity's rows: the one
// place where compiled features write their results.
// A kernel's values at the entity's rows, kept apart until the kernel has
// answered for every row: one that declines part-way leaves the column to
// the interpreter untouched.
class KernelCells final : public query_plan::ResultCells {
 public:
  explicit KernelCells(std::vector<value::Value>& cells) : cells_(cells) {}
  void put(size_t row, value::Value v) override { cells_[row] = std::move(v); }

 private:
  std::vector<value::Value>& cells_;
};

// Row blocks of this thread whose rows were handed over, emptied for its
// next entities: an entity's rows then cost no allocation. Only a few small
// ones are kept, for the thread's life.
thread_local std::vector<RowBlock> spare_blocks;
constexpr size_t kSpareBlocks = 8;
constexpr size_t kSpareRows = 256;

void recycle(std::optional<Result<RowBlock>>& outcome) {
  if (outcome && outcome->has_value() && spare_blocks.size() < kSpareBlocks && (*outcome)->size() <= kSpareRows) {
    (*outcome)->clear();
    spare_blocks.push_back(**std::move(outcome));
  }
  outcome.reset();
}

// A block of `width` columns and no rows, a spare one where there is one.
RowBlock empty_block(size_t width) {
  while (!spare_blocks.empty()) {
    RowBlock block = std::move(spare_blocks.back());
    spare_blocks.pop_back();
    if (block.width() == width) return block;
  }
  return RowBlock(width);
}

// Waits, with growing pauses, until `done()`; false when `given_up()` holds
// first. Used by the thread that hands rows over once no unit is left for
// it to take: it has nothing else to do until the next item is ready and
// must not take a core from the workers while it waits.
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

// Runs `work(i, scratch)` for i in [0, n), `chunk` consecutive items to a
// unit, on the pool's threads and on this one, while this thread hands each
// item's rows to `take(i, rows)` in the order of i, as soon as they and
// those of every item before them are there. This thread hands over
// whatever is ready before it takes a unit of its own, so that a slow sink
// (the interpreter's rows) keeps pace and no thread beyond the pool's is
// started. Each item's outcome has a slot of its own and a flag raised once
// the slot is written, so the hand-over needs no lock. A failed item raises
// the stop flag, and units not started after it are skipped; the leftmost
// failure among the items that ran is returned. After a skipped item
// nothing more is taken (a failure follows it). `take` returning false ends
// the hand-over; it may take over what it keeps of the rows, and what it
// leaves is freed by the thread that made them (a free on another thread
// would contend for that thread's allocator), once handed over.
//
// The pool's run() rethrows what a worker threw once every worker has
// ended. However the hand-over ends, the workers start no unit after it.
// `interrupt` (may be null; made on this thread): this thread polls it
// while it waits and hands over and, once it fires, takes nothing more; the
// workers poll its flag before each unit and in the evaluation.
// `held` (may be null): the store's shared lock the workers read under.
template <typename Work, typename Take>
std::optional<ItemFailure> run_until_error(size_t n, size_t chunk, platform::Interrupt* interrupt,
                                       const MemoryEventStore::SharedReads* held, Work&& work, Take&& take) {
  if (n == 0) return std::nullopt;
  const size_t units = (n - 1) / chunk + 1;
  std::vector<std::optional<Result<RowBlock>>> outcomes(n);
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n]());
  std::atomic<bool> stop{false};
  std::atomic<size_t> next_unit{0};   // the next unit to take
  std::atomic<size_t> ended_units{0};  // units taken and ended (run or given up)
  std::atomic<size_t> handed{0};       // items before it are this thread's no more
  const std::thread::id caller = std::this_thread::get_id();

  // Takes the next unit and runs it; false when none is left to take.
  // `made` collects the items run, ascending (units are taken in order).
  auto run_unit = [&](eval::Scratch& scratch, std::deque<size_t>& made) {
    if (stop.load(std::memory_order_relaxed) || (interrupt != nullptr && interrupt->poll())) return false;
    const size_t u = next_unit.fetch_add(1, std::memory_order_relaxed);
    if (u >= units) return false;
    struct Ended {
      std::atomic<size_t>& ended;
      std::atomic<bool>& stop;
      int exceptions = std::uncaught_exceptions();
      ~Ended() {
        if (std::uncaught_exceptions() > exceptions) stop.store(true, std::memory_order_relaxed);
        ended.fetch_add(1, std::memory_order_release);  // after the items' flags
      }
    } ended{ended_units, stop};
    for (size_t i = u * chunk, last = std::min(n, (u + 1) * chunk); i < last; ++i) {
      const bool ok = outcomes[i].emplace(work(i, scratch)).has_value();
      made.push_back(i);
      ready[i].store(true, std::memory_order_release);
      if (!ok) {
        stop.store(true, std::memory_order_relaxed);
        break;
      }
    }
    return true;
  };
  // A thread frees the rows it made once they were handed over.
  auto free_handed = [&](std::deque<size_t>& made) {
    const size_t before = handed.load(std::memory_order_acquire);
    while (!made.empty() && made.front() < before) {
      recycle(outcomes[made.front()]);
      made.pop_front();
    }
  };
  auto interrupted = [&] { return interrupt != nullptr && interrupt->poll(); };

  // This thread's part: hand over, else run a unit, else wait. Run within
  // the pool and once more after it (this thread may have found no piece
  // of it left).
  eval::Scratch own_scratch;
  std::deque<size_t> own_made;
  size_t next = 0;  // the next item to hand over
  bool gap = false;
  bool over = false;
  std::optional<ItemFailure> failure;
  auto hand_over = [&] {
    // However the hand-over ends (an exception included), the workers start
    // nothing more.
    struct StopLast {
      std::atomic<bool>& stop;
      bool& over;
      int exceptions = std::uncaught_exceptions();
      ~StopLast() {
        if (over || std::uncaught_exceptions() > exceptions) stop.store(true, std::memory_order_relaxed);
      }
    } stop_last{stop, over};
    while (!over && next < n) {
      if (interrupted()) {
        over = true;
        break;
      }
      if (!ready[next].load(std::memory_order_acquire)) {
        if (!gap && run_unit(own_scratch, own_made)) continue;
        // Nothing left to take: wait for the item, or for every unit taken
        // to end without it (skipped after a failure).
        auto all_ended = [&] {
          return ended_units.load(std::memory_order_acquire) >=
                 std::min(units, next_unit.load(std::memory_order_relaxed));
        };
        if (!wait_for([&] { return ready[next].load(std::memory_order_acquire); },
                      [&] { return (stop.load(std::memory_order_relaxed) && all_ended()) || interrupted(); })) {
          if (interrupted()) {
            over = true;
            break;
          }
          gap = true;
          ++next;
          handed.store(next, std::memory_order_release);
          continue;
        }
      }
      Result<RowBlock>& r = *outcomes[next];
      if (!r) {
        failure.emplace(ItemFailure{next, std::move(r).error()});
        over = true;
        break;
      }
      if (!gap && !take(next, *r)) over = true;
      ++next;
      handed.store(next, std::memory_order_release);
      free_handed(own_made);
    }
    if (next == n) over = true;
    free_handed(own_made);
  };
  // With fewer units than threads, the others may take every piece of the
  // pool: this thread then hands over (and polls the interrupt, which only
  // it asks) while it waits for them.
  std::exception_ptr thrown;
  platform::pool::run(
      platform::pool::thread_count(), 1,
      [&](size_t, size_t) {
        MemoryEventStore::SharedReads::Scope scope(held);
        if (std::this_thread::get_id() == caller) {
          hand_over();
          return;
        }
        eval::Scratch scratch;  // this piece's, on its one thread
        std::deque<size_t> made;
        while (run_unit(scratch, made)) free_handed(made);
        free_handed(made);
      },
      [&] {
        if (thrown) return;
        try {
          hand_over();
        } catch (...) {
          thrown = std::current_exception();
        }
      });
  if (thrown) std::rethrow_exception(thrown);
  // Every unit has ended: what is left is handed over without waiting.
  hand_over();
  return failure;
}

// Entities fewer than the pool's threads: each entity's dates are cut into
// ranges of whole date-times (about one per thread in all), each evaluated as
// a unit of the pool with states of its own. A date's row depends on that
// date alone, so the ranges' rows, joined in order, are the entity's rows;
// they go to `take` once the entity's last range is there. The failure
// returned names the entity (not the range): that entity is to be evaluated
// again whole, for the error the whole entity reports, as without the split.
template <typename Part, typename Take>
std::optional<ItemFailure> split_entity_rows(const std::vector<obs_dates::ObservationDates::Entry>& entities,
                                         size_t threads, platform::Interrupt* interrupt,
                                         const MemoryEventStore::SharedReads* held, Part&& part, Take&& take) {
  const size_t n = entities.size();
  const size_t ranges = std::max<size_t>(1, (threads + n - 1) / n);
  struct Unit {
    size_t entity;
    obs_dates::ObsDate dates;
  };
  std::vector<Unit> units;
  for (size_t i = 0; i < n; ++i) {
    obs_dates::ObsDate sorted = entities[i].second.vec();
    // Most kinds give the dates in order already: sorting millions of them
    // would hold the calling thread (which polls the interrupt) for long.
    auto earlier = [](const auto& a, const auto& b) { return a.datetime < b.datetime; };
    if (!std::is_sorted(sorted.begin(), sorted.end(), earlier)) std::stable_sort(sorted.begin(), sorted.end(), earlier);
    size_t begin = 0;
    for (size_t end : date_range_ends(sorted, ranges)) {
      units.push_back(Unit{i, obs_dates::ObsDate(sorted.begin() + ptrdiff_t(begin), sorted.begin() + ptrdiff_t(end))});
      begin = end;
    }
  }
  RowBlock rows;  // of the entity being joined
  std::optional<ItemFailure> failure = run_until_error(
      units.size(), 1, interrupt, held,
      [&](size_t u, eval::Scratch& scratch) { return part(units[u].entity, units[u].dates, scratch); },
      [&](size_t u, RowBlock& range_rows) {
        if (rows.width() == 0) {
          rows = std::move(range_rows);
        } else {
          rows.append(std::move(range_rows));
        }
        if (u + 1 < units.size() && units[u + 1].entity == units[u].entity) return true;
        RowBlock joined = std::exchange(rows, {});
        return take(joined);
      });
  if (failure) failure->item = units[failure->item].entity;
  return failure;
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

event_store::BatchInserted EventContext::new_events(std::vector<event::Event> events) {
  return store_.insert_batch(std::move(events));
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
    plans.push_back(eval::EvalPlan::build(f.expr, &store_, /*bare_times=*/true));
  }
  const query_plan::QueryPlan kernels = query_plan::kernels_enabled()
                                            ? query_plan::QueryPlan::compile(features, plans, event_scope)
                                            : query_plan::QueryPlan();
  const MemoryEventStore* memory = store_.memory();
  auto rows_of = [&](size_t i, eval::Scratch& scratch) {
    // The next entity's entry loads while this one is evaluated.
    if (memory != nullptr && i + 1 < n) memory->prefetch_entity(entities[i + 1].first);
    return entity_rows(entities[i].second, experiment_id, features, plans, entities[i].first, config, event_scope,
                       &scratch, interrupt, nullptr, &kernels);
  };
  // The store's lock is taken once for the query, by this thread; this
  // thread and those evaluating entities read under it.
  std::optional<MemoryEventStore::SharedReads> reads;
  if (memory != nullptr) reads.emplace(*memory);
  const MemoryEventStore::SharedReads* held = reads ? &*reads : nullptr;
  MemoryEventStore::SharedReads::Scope scope(held);
  // An interrupted entity ends with whatever error its evaluation made of
  // the interruption (or none, where an error is dropped): the interruption
  // is what the call reports. A sequential run polls it before each entity
  // and the evaluation within; the pool's pieces poll it before each unit
  // and the evaluation within, and this thread polls it while it hands the
  // rows over.
  auto interrupted = [&] { return interrupt != nullptr && interrupt->raised(); };

  if (config.parallel && chunk_size && *chunk_size == 0) internal_failure("chunk_size must not be zero");
  if (!parallel) {
    eval::Scratch scratch;
    for (size_t i = 0; i < n; ++i) {
      if (interrupt != nullptr && interrupt->poll()) return fail(platform::interrupted());
      Result<RowBlock> rows = rows_of(i, scratch);
      if (interrupted()) return fail(platform::interrupted());
      if (!rows) return fail(std::move(rows).error());
      if (!sink.rows(*rows)) return false;
    }
    return true;
  }

  bool sink_stopped = false;
  auto hand_over = [&](RowBlock& rows) {
    sink_stopped = !sink.rows(rows);
    return !sink_stopped;
  };
  std::optional<ItemFailure> failure;
  if (!chunk_size && n != 0 && n < platform::pool::thread_count()) {
    failure = split_entity_rows(
        entities, platform::pool::thread_count(), interrupt, held,
        [&](size_t i, const obs_dates::ObsDate& part, eval::Scratch& scratch) {
          return entity_rows(entities[i].second, experiment_id, features, plans, entities[i].first, config,
                             event_scope, &scratch, interrupt, &part, &kernels);
        },
        hand_over);
    if (failure && !interrupted()) {
      eval::Scratch scratch;
      Result<RowBlock> again = rows_of(failure->item, scratch);
      if (!again) failure->error = std::move(again).error();
    }
  } else {
    // One unit of the pool is an entity, or a chunk of consecutive entities
    // evaluated as a whole. The leftmost error among the entities that ran
    // is the call's error.
    const size_t chunk = chunk_size ? size_t(std::min<uint64_t>(*chunk_size, n == 0 ? 1 : n)) : 1;
    failure = run_until_error(n, chunk, interrupt, held, rows_of,
                              [&](size_t, RowBlock& rows) { return hand_over(rows); });
  }
  if (interrupted()) return fail(platform::interrupted());
  if (failure) return fail(std::move(failure->error));
  return !sink_stopped;
}

Result<std::vector<Row>> EventContext::extract_features_for_entity(
    const obs_dates::ObservationDates& dates, const std::optional<std::string>& experiment_id,
    const features::Features& features, const event::Entities& key, const QueryConfig& config,
    const EventScopeConfig& event_scope) const {
  const obs_dates::NonEmpty<obs_dates::ObservationTime>* times = dates.find(key);
  if (times == nullptr) return std::vector<Row>{};
  RowBlock rows = VT_TRY(entity_rows(*times, experiment_id, features, {}, key, config, event_scope, nullptr, nullptr));
  return rows.rows();
}

Result<RowBlock> EventContext::entity_rows(const obs_dates::NonEmpty<obs_dates::ObservationTime>& times,
                                          const std::optional<std::string>& experiment_id,
                                          const features::Features& features, std::span<const eval::EvalPlan> plans,
                                          const event::Entities& key, const QueryConfig& config,
                                          const EventScopeConfig& event_scope, eval::Scratch* scratch,
                                          platform::Interrupt* interrupt, const obs_dates::ObsDate* part,
                                          const query_plan::QueryPlan* kernels) const {
  // Column of each feature; variable definitions have none. Held inline for
  // the usual few features: this runs once per entity.
  constexpr size_t kNoColumn = SIZE_MAX;
  absl::InlinedVector<size_t, 32> column_of(features.features.size(), kNoColumn);
  size_t width = 0;
  for (size_t i = 0; i < features.features.size(); ++i) {
    if (features.features[i].expr.kind() != ast::core::Expr::Kind::VariableAssign) column_of[i] = width++;
  }
  RowBlock block = empty_block(width);

  // The context borrows the entity's key and dates: nothing of the entity is
  // copied for its evaluation.
  eval::EvalContext ctx;
  ctx.event_scope = &event_scope;
  ctx.entities = &key;
  ctx.experiment_id = experiment_id ? &*experiment_id : nullptr;
  ctx.obs_dates = part ? std::span<const obs_dates::ObservationTime>(*part)
                       : std::span<const obs_dates::ObservationTime>(times.vec());
  ctx.store = &store_;
  ctx.query_config = &config;
  ctx.scratch = scratch;
  ctx.interrupt = interrupt;
  // Every feature's aggregations cut their windows from one fetch per event
  // type of this entity.
  std::optional<eval::EntityEvents> own_events;
  eval::EntityEvents& entity_events = scratch != nullptr ? scratch->entity_events : own_events.emplace();
  entity_events.clear();
  ctx.entity_events = &entity_events;
  VariableValues variables;

  // The rows' date-times: one per distinct date-time, ascending; each
  // feature gives a value at each of them.
  std::vector<platform::DateTime> row_times;
  bool rows_known = false;
  // The kernels' buffers, one set per thread, reused from entity to entity.
  thread_local query_plan::EntityState kernel_state;
  thread_local std::vector<value::Value> kernel_values;
  const bool with_kernels = kernels != nullptr && kernels->compiled_count() != 0;
  if (with_kernels) kernels->begin_entity(ctx, kernel_state);
  for (size_t i : features.evaluation_order) {
    if (i >= features.features.size()) return fail("Cannot extract feature");
    const ast::core::Expr& expr = features.features[i].expr;
    ctx.plan = i < plans.size() ? &plans[i] : nullptr;
    if (with_kernels && column_of[i] != kNoColumn && kernels->compiled(i)) {
      if (!rows_known) {
        rows_known = true;
        for (const obs_dates::ObservationTime& obs : *ctx.obs_dates) row_times.push_back(obs.datetime);
        std::sort(row_times.begin(), row_times.end());
        row_times.erase(std::unique(row_times.begin(), row_times.end()), row_times.end());
      }
      kernel_values.assign(row_times.size(), value::Value::None());
      KernelCells cells(kernel_values);
      if (kernels->run(i, ctx, kernel_state, cells)) {
        result_columns::Column& column = block.columns[column_of[i]];
        column.reserve(row_times.size());
        for (value::Value& v : kernel_values) column.append(std::move(v));
        continue;
      }
    }
    eval::ObsDateValues values = VT_TRY(eval::eval_context_dispatcher(expr, ctx, variables));
    if (column_of[i] == kNoColumn) {
      variables.insert_or_assign(expr.name(), std::move(values));
      continue;
    }
    if (!rows_known) {
      rows_known = true;
      row_times.reserve(values.size());
      for (const auto& entry : values) row_times.push_back(entry.first);
      std::sort(row_times.begin(), row_times.end());
    }
    if (values.size() != row_times.size()) internal_failure("entity rows: features disagree on the date-times");
    result_columns::Column& column = block.columns[column_of[i]];
    column.reserve(row_times.size());
    // One entity may have millions of date-times.
    for (size_t r = 0; r < row_times.size(); ++r) {
      if (r % eval::EvalContext::kRowsPerPoll == 0 && ctx.interrupted()) return fail(platform::interrupted());
      auto it = values.find(row_times[r]);
      if (it == values.end()) internal_failure("entity rows: features disagree on the date-times");
      column.append(std::move(it->second));
    }
  }
  return block;
}

}  // namespace veltrane::event_index
