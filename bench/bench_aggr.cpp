// Sliding against direct aggregation.
//
// 10,000 users with 500 events each over one year, 50 weekly observation
// dates per user; sum, avg and stdev of a price over the last 30 days. Each
// feature is computed by the sliding path (the bare aggregation) and by the
// date-by-date path (the same aggregation inside "(...) + 0"), user by user
// on one thread. Prints both times and their ratio, and checks that the two
// paths agree.
//
// Usage: bench_aggr [users [sliding]] (default 10000 users; "sliding" runs
// only the sliding path, for profiling).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/eval.h"
#include "engine/event_store/event_store.h"

using namespace veltrane;

namespace {

constexpr int kEventsPerUser = 500;
constexpr int kDates = 50;
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kStart = 19358 * kDaySeconds;  // 2023-01-01

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string user(int i) { return "user_" + std::to_string(i); }

// Runs `features` for every user; returns the seconds taken and adds every
// numeric result to `checksum`.
double run(const event_store::EventStoreImpl& store, const std::vector<ast::core::Expr>& features, int users,
           double& checksum) {
  const event_index::QueryConfig config;
  event_index::EventScopeConfig scope;
  scope.scope = event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}};
  obs_dates::ObsDate dates;
  for (int d = 0; d < kDates; ++d) dates.push_back({platform::DateTime(kStart + (15 + 7 * d) * kDaySeconds, 0), {}});
  const auto t0 = std::chrono::steady_clock::now();
  // One plan per feature for the whole query, as the query driver builds it.
  std::vector<eval::EvalPlan> plans;
  for (const ast::core::Expr& f : features) plans.push_back(eval::EvalPlan::build(f, &store));
  for (int u = 0; u < users; ++u) {
    const event::Entities key{{event::EntityType("user"), event::EntityID(user(u))}};
    eval::EvalContext ctx;
    ctx.event_scope = &scope;
    ctx.entities = &key;
    ctx.obs_dates = dates;
    ctx.store = &store;
    ctx.query_config = &config;
    for (size_t i = 0; i < features.size(); ++i) {
      ctx.plan = &plans[i];
      Result<eval::ObsDateValues> r = eval::eval_context_dispatcher(features[i], ctx, {});
      if (!r) {
        std::fprintf(stderr, "error: %s\n", r.error().to_string().c_str());
        std::exit(1);
      }
      for (const auto& [d, v] : *r) {
        if (const float* x = v.get_if<float>()) checksum += *x;
      }
    }
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 10'000;
  std::printf("%d users x %d events x %d observation dates\n", users, kEventsPerUser, kDates);

  auto t0 = std::chrono::steady_clock::now();
  event_store::EventStoreImpl store{event_store::MemoryEventStore()};
  std::mt19937_64 rng(7);
  std::vector<event::Event> batch;
  batch.reserve(kEventsPerUser);
  for (int u = 0; u < users; ++u) {
    batch.clear();
    for (int i = 0; i < kEventsPerUser; ++i) {
      event::Event::Builder e;
      e.event_type("purchase");
      e.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * kDaySeconds)), 0));
      e.entity("user", user(u));
      e.attribute_num("price", float(rng() % 10000) / 100);
      batch.push_back(e.build());
    }
    if (event_store::BatchInserted r = store.insert_batch(std::move(batch), nullptr); !r) {
      std::fprintf(stderr, "insert: %s\n", r.error().error.to_string().c_str());
      return 1;
    }
    batch = {};
  }
  std::printf("load: %.2f s\n", seconds_since(t0));

  const char* texts[] = {"sum(price) over last 30 days", "avg(price) over last 30 days",
                         "stdev(price) over last 30 days"};
  std::vector<ast::core::Expr> sliding;
  std::vector<ast::core::Expr> direct;
  for (const char* t : texts) {
    sliding.push_back(ast::core::Expr::from_str(t).value());
    direct.push_back(ast::core::Expr::from_str("(" + std::string(t) + ") + 0").value());
  }
  double sum_sliding = 0;
  double sum_direct = 0;
  const double s = run(store, sliding, users, sum_sliding);
  if (argc > 2 && std::string(argv[2]) == "sliding") {
    std::printf("sliding: %.3f s\n", s);
    return 0;
  }
  const double d = run(store, direct, users, sum_direct);
  std::printf("sliding: %.3f s\n", s);
  std::printf("direct:  %.3f s\n", d);
  std::printf("direct / sliding: %.2f\n", d / s);
  const double rel = std::fabs(sum_sliding - sum_direct) / std::max(1.0, std::fabs(sum_direct));
  std::printf("checksums: %.6g vs %.6g (relative difference %.2g)\n", sum_sliding, sum_direct, rel);
  return rel < 1e-6 ? 0 : 1;
}
