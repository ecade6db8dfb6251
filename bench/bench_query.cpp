// Speed of whole queries through the engine context, on one thread and on
// the pool.
//
// 100,000 users with 50 events each (5,000,000 events, two event types, an
// event id and two attributes, times spread over one year) are inserted;
// every user gets 4 observation dates (EntitySpecific) and 8 features are
// asked: counts and sums over 7/30/90-day windows with where conditions, the
// last value, a median and a previous-month sum. The query runs
// sequentially (the baseline), on the pool, and on the pool in chunks of 256
// users; the closing lines give the seconds of each and the speed-up over
// the sequential run, with the CPU seconds each run took (all threads): a
// parallel run that costs about the sequential run's CPU time wastes none
// on waiting or on shared cache lines, whatever the machine's load lets its
// wall time be. Beside it, a calibration: the speed-up the pool gets
// at that moment on a loop of pure arithmetic, the best a query can hope
// for on a shared machine. When a feature cannot be evaluated yet, the bench says
// so and times the driver with features that need no aggregation instead.
//
// Usage: bench_query [users [events per user [repetitions]]]; each figure is
// the best of the repetitions (default 3).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/event_index.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/pool.h"
#include "forms_fixture.h"

using namespace veltrane;
using namespace veltrane::bench;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of the whole process (every thread) so far. On a shared
// machine the threads of a parallel run may wait for a core: their CPU time
// beside the sequential run's still shows what the parallel run costs.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  size_t rows = 0;
  std::string first_row;  // "name=value ..." of the first row, a sanity check
  std::string error;
};

Run time_query_once(const event_index::EventContext& ctx, const obs_dates::ObservationDatesConfig& dates,
                    const std::vector<std::string>& features, bool parallel, std::optional<uint64_t> chunk) {
  event_index::QueryConfig config;
  config.parallel = parallel;
  auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_seconds();
  const event_index::EventScopeConfig scope{
      event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  // With an interrupt that never fires, polled as in every query of the
  // Python module (whose check looks for pending signals).
  auto never = [] { return false; };
  platform::Interrupt interrupt(never);
  Result<event_index::ResultTable> r = ctx.extract_records_from_expr(
      dates, scope, features::RawQuery{features::RawQuery::FeatureList{features}}, config,
      std::nullopt, chunk, &interrupt);
  Run run;
  run.seconds = seconds_since(t0);
  run.cpu_seconds = process_cpu_seconds() - cpu0;
  if (r) {
    run.rows = r->rows.size();
    for (size_t i = 0; !r->rows.empty() && i < r->column_names.size(); ++i) {
      run.first_row += r->column_names[i] + "=" + r->rows.front()[i].to_string() + " ";
    }
  } else {
    run.error = r.error().to_string();
  }
  return run;
}

Run time_query(const event_index::EventContext& ctx, const obs_dates::ObservationDatesConfig& dates,
               const std::vector<std::string>& features, bool parallel, std::optional<uint64_t> chunk,
               int repetitions) {
  Run best = time_query_once(ctx, dates, features, parallel, chunk);
  for (int i = 1; i < repetitions && best.error.empty(); ++i) {
    Run r = time_query_once(ctx, dates, features, parallel, chunk);
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

// Arithmetic with no memory traffic, per item.
uint64_t spin(size_t i) {
  uint64_t x = i + 1;
  for (int k = 0; k < 2000; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

double calibration_speedup() {
  constexpr size_t kItems = 200'000;
  std::vector<uint64_t> out(kItems);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kItems; ++i) out[i] = spin(i);
  const double seq = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  platform::pool::run(kItems, 64, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = spin(i);
  });
  return seq / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t users = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const size_t per_user = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
  const size_t n_events = users * per_user;

  event_index::EventContext ctx;
  auto t0 = std::chrono::steady_clock::now();
  fill_store(ctx, users, per_user, [](event::Event::Builder& e, std::mt19937_64& rng, bool) {
    e.attribute_num("amount", float(rng() % 10000) / 100);
    e.attribute("quantity", value::Value::Int(int32_t(rng() % 5)));
  });
  const double insert_s = seconds_since(t0);
  const obs_dates::ObservationDatesConfig dates = observation_dates(users, 4, 60, 90);

  std::vector<std::string> features = {
      "count(amount) over last 7 days where event_type = 'purchase' as n7",
      "sum(amount) over last 7 days where event_type = 'purchase' as s7",
      "count(amount) over last 30 days where amount > 50 as n30",
      "sum(amount) over last 30 days where event_type = 'view' as s30",
      "sum(amount) over last 90 days where quantity >= 2 as s90",
      "last(amount) over past as last_amount",
      "median(amount) over last 90 days as median90",
      "sum(amount) over LastMonth as prev_month",
  };
  Run probe = time_query(ctx, dates, features, false, std::nullopt, 1);
  const char* workload = "8 aggregation features";
  if (!probe.error.empty()) {
    std::printf("the aggregation features cannot be evaluated yet: %s\n", probe.error.c_str());
    features = {"@entities.user as user", "@x := 2", "@x * 3 as six", "1 + 2 as three"};
    workload = "4 features without aggregation (driver only)";
  }

  Run seq = time_query(ctx, dates, features, false, std::nullopt, repetitions);
  Run par = time_query(ctx, dates, features, true, std::nullopt, repetitions);
  Run chunked = time_query(ctx, dates, features, true, 256, repetitions);
  for (const Run* r : {&seq, &par, &chunked}) {
    if (!r->error.empty()) {
      std::fprintf(stderr, "query failed: %s\n", r->error.c_str());
      return 1;
    }
  }

  std::printf("users %zu, events %zu (inserted in %.1f s), 4 observation dates each, %s\n", users, n_events,
              insert_s, workload);
  std::printf("rows %zu; first: %s\n", seq.rows, seq.first_row.c_str());
  std::printf("sequential (baseline):    %.3f s  (cpu %.3f s)\n", seq.seconds, seq.cpu_seconds);
  std::printf("pool, %zu threads:         %.3f s  speed-up %.2fx  (cpu %.3f s, %.2fx the sequential)\n",
              platform::pool::thread_count(), par.seconds, seq.seconds / par.seconds, par.cpu_seconds,
              par.cpu_seconds / seq.cpu_seconds);
  std::printf("pool, chunks of 256:      %.3f s  speed-up %.2fx  (cpu %.3f s, %.2fx the sequential)\n",
              chunked.seconds, seq.seconds / chunked.seconds, chunked.cpu_seconds,
              chunked.cpu_seconds / seq.cpu_seconds);
  std::printf("calibration (arithmetic): speed-up %.2fx on the pool now\n", calibration_speedup());
  return 0;
}
