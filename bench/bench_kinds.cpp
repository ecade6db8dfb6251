// The kinds the kernels compute through their definitions, each timed as a
// ratio to the compiled reference `sum(amount) over last 30 days from
// purchase` over the same rows and window, on one thread: before (kernels
// off for the kind: the interpreter) and after (kernels on).
//
// 20,000 users with 50 events each (a quarter purchases; amount, an Int
// quantity and a Boolean), 4 observation dates per user. Each query holds
// one feature; rounds alternate the queries and each figure is the best of
// its rounds, so that the machine's load weighs on all of them alike.
//
// Usage: bench_kinds [users [rounds [kind]]]: with `kind`, only the kinds
// whose text holds it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/event_index.h"
#include "engine/query_plan.h"

using namespace veltrane;

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kStart = 19358 * kDaySeconds;  // 2023-01-01

event::Entities user_key(size_t u) {
  return event::Entities{{event::EntityType("user"), event::EntityID("user_" + std::to_string(u))}};
}

double time_query(const event_index::EventContext& ctx, const obs_dates::ObservationDatesConfig& dates,
                  const std::string& feature, bool kernels) {
  query_plan::set_kernels_enabled(kernels);
  const event_index::EventScopeConfig scope{
      event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  const auto t0 = std::chrono::steady_clock::now();
  Result<event_index::ResultTable> r = ctx.extract_records_from_expr(
      dates, scope, features::RawQuery{features::RawQuery::FeatureList{{feature}}},
      event_index::QueryConfig{.parallel = false}, std::nullopt, std::nullopt);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", feature.c_str(), r.error().to_string().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t users = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  constexpr size_t kPerUser = 50;

  event_index::EventContext ctx;
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < users * kPerUser; ++i) {
    event::Event::Builder e;
    e.event_type(rng() % 4 == 0 ? "purchase" : "view");
    e.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * kDaySeconds)), 0));
    for (const auto& [type, id] : user_key(i % users)) e.entity(type.view(), id.view());
    std::string id = "e";
    id += std::to_string(i);
    e.event_id(id);
    e.attribute_num("amount", float(rng() % 10000) / 100);
    e.attribute("quantity", value::Value::Int(int32_t(rng() % 5)));
    e.attribute("paid", value::Value::Bool(rng() % 3 != 0));
    if (!ctx.new_event(e.build())) {
      std::fprintf(stderr, "insert failed\n");
      return 1;
    }
  }
  obs_dates::ObservationDates::Builder builder;
  for (size_t u = 0; u < users; ++u) {
    std::vector<platform::DateTime> times;
    for (int k = 0; k < 4; ++k) {
      times.push_back(platform::DateTime(kStart + (60 + 90 * k + int64_t(u % 30)) * kDaySeconds, 0));
    }
    builder.append_all(user_key(u), times);
  }
  const obs_dates::ObservationDatesConfig dates{obs_dates::EntitySpecific{std::move(builder).build()}};

  const std::string window = " over last 30 days from purchase";
  std::string reference = "sum(amount)";
  reference.append(window);
  const std::vector<std::string> kinds = {
      "nth(amount, 1)",      "mode(quantity)", "argmax(amount)",       "argmin(amount)",
      "any(paid)",           "all(paid)",      "max_consecutive_true(paid)", "avg_time_between(paid)",
      "values(amount)",      "time_of_last(paid)",  "time_of_last(paid) where quantity > 2",
      // The reference with that where condition: what the condition itself costs.
      "sum(amount) where quantity > 2",
  };
  double best_reference = 1e9;
  std::vector<double> before(kinds.size(), 1e9), after(kinds.size(), 1e9);
  for (int round = 0; round < rounds; ++round) {
    best_reference = std::min(best_reference, time_query(ctx, dates, reference, true));
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i].find(only) == std::string::npos) continue;
      // The where condition goes after the window.
      const size_t where = kinds[i].find(" where");
      std::string feature = kinds[i].substr(0, where);
      feature.append(window);
      if (where != std::string::npos) feature.append(kinds[i].substr(where));
      before[i] = std::min(before[i], time_query(ctx, dates, feature, false));
      after[i] = std::min(after[i], time_query(ctx, dates, feature, true));
      best_reference = std::min(best_reference, time_query(ctx, dates, reference, true));
    }
  }
  query_plan::set_kernels_enabled(true);
  std::printf("users %zu, %zu events each, 4 dates each, 1 thread; reference %s: %.4f s\n", users, kPerUser,
              reference.c_str(), best_reference);
  std::printf("%-40s %10s %10s\n", "kind (same window)", "before", "after");
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].find(only) == std::string::npos) continue;
    std::printf("%-40s %9.2fx %9.2fx\n", kinds[i].c_str(), before[i] / best_reference, after[i] / best_reference);
  }
  return 0;
}
