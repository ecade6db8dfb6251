// Aggregated expressions and where conditions beyond a plain attribute,
// each timed beside its compiled reference in one process, on one thread:
// `sum(amount) over last 30 days from purchase` for the aggregated
// expressions, `count(*) over last 30 days` for the where conditions. Each
// form runs with the kernels on and off (the interpreter); the rounds take
// turns and each figure is the best of them. The closing lines give each
// form's time as a ratio to its reference's.
//
// Usage: bench_row_exprs [users [events per user [rounds [form]]]]; with a
// form, only that form on the kernels, `rounds` times (for a profiler).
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

// A date per month, shifted per user.
obs_dates::ObservationDatesConfig observation_dates(size_t users) {
  obs_dates::ObservationDates::Builder dates;
  for (size_t u = 0; u < users; ++u) {
    std::vector<platform::DateTime> times;
    for (int k = 0; k < 12; ++k) times.push_back(platform::DateTime(kStart + (30 * k + int64_t(u % 30)) * kDaySeconds, 0));
    dates.append_all(user_key(u), times);
  }
  return obs_dates::ObservationDatesConfig{obs_dates::EntitySpecific{std::move(dates).build()}};
}

double time_query(const event_index::EventContext& ctx, const obs_dates::ObservationDatesConfig& dates,
                  const std::string& feature, bool kernels) {
  query_plan::set_kernels_enabled(kernels);
  const auto t0 = std::chrono::steady_clock::now();
  Result<event_index::ResultTable> r = ctx.extract_records_from_expr(
      dates, event_index::EventScopeConfig{event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}},
      features::RawQuery{features::RawQuery::FeatureList{{feature}}}, event_index::QueryConfig{}, std::nullopt,
      std::nullopt);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  query_plan::set_kernels_enabled(true);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", feature.c_str(), r.error().to_string().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t users = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  const size_t per_user = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  event_index::EventContext ctx;
  std::mt19937_64 rng(42);
  const char* const channels[] = {"web", "app", "store"};
  for (size_t i = 0; i < users * per_user; ++i) {
    event::Event::Builder e;
    e.event_type(rng() % 4 == 0 ? "purchase" : "view");
    e.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * kDaySeconds)), 0));
    for (const auto& [type, id] : user_key(i % users)) e.entity(type.view(), id.view());
    std::string id = "e";
    id += std::to_string(i);
    e.event_id(id);
    e.attribute_num("amount", float(rng() % 10000) / 100);
    e.attribute("qty", value::Value::Int(int32_t(rng() % 5)));
    e.attribute_str("channel", channels[rng() % 3]);
    if (!ctx.new_event(e.build())) {
      std::fprintf(stderr, "insert failed\n");
      return 1;
    }
  }
  const obs_dates::ObservationDatesConfig dates = observation_dates(users);

  if (argc > 4) {
    for (int round = 0; round < rounds; ++round) time_query(ctx, dates, argv[4], true);
    return 0;
  }
  const std::string value_ref = "sum(amount) over last 30 days from purchase";
  const std::string where_ref = "count(*) over last 30 days";
  struct Form {
    std::string text;
    const std::string* ref;
  };
  // The first of each group is compiled without a row expression: what
  // reading the events costs the kernels already.
  const std::vector<Form> forms = {
      {"sum(amount) over last 30 days from purchase where channel = 'web'", &value_ref},
      {"sum(amount * 2) over last 30 days from purchase", &value_ref},
      {"sum(if(channel = 'web', amount, 0)) over last 30 days from purchase", &value_ref},
      {"sum(coalesce(amount, 0)) over last 30 days from purchase", &value_ref},
      {"max(len(channel)) over last 30 days from purchase", &value_ref},
      {"avg(amount / (qty + 1)) over last 30 days from purchase", &value_ref},
      {"last(amount * 2) over last 30 days from purchase", &value_ref},
      {"time_of_first(starts_with(channel, 'w')) over last 30 days from purchase", &value_ref},
      {"count(*) over last 30 days where channel = 'web'", &where_ref},
      {"count(*) over last 30 days where lower(channel) = 'web'", &where_ref},
      {"count(*) over last 30 days where starts_with(channel, 'w')", &where_ref},
      {"count(*) over last 30 days where regex_match(channel, '^w')", &where_ref},
      {"count(*) over last 30 days where hour(event_time) < 12", &where_ref},
      {"count(*) over last 30 days where channel in ('web', 'app')", &where_ref},
      {"count(*) over last 30 days where event_type = 'purchase'", &where_ref},
      {"count(*) over last 30 days where event_type in ('purchase', 'view')", &where_ref},
  };
  double best_value_ref = 1e9, best_where_ref = 1e9;
  std::vector<double> best_on(forms.size(), 1e9), best_off(forms.size(), 1e9);
  for (int round = 0; round < rounds; ++round) {
    best_value_ref = std::min(best_value_ref, time_query(ctx, dates, value_ref, true));
    best_where_ref = std::min(best_where_ref, time_query(ctx, dates, where_ref, true));
    for (size_t f = 0; f < forms.size(); ++f) {
      best_on[f] = std::min(best_on[f], time_query(ctx, dates, forms[f].text, true));
      best_off[f] = std::min(best_off[f], time_query(ctx, dates, forms[f].text, false));
    }
  }
  std::printf("users %zu, events %zu, 12 observation dates each; best of %d rounds, 1 thread\n", users,
              users * per_user, rounds);
  std::printf("reference %-70s %.4f s\n", value_ref.c_str(), best_value_ref);
  std::printf("reference %-70s %.4f s\n", where_ref.c_str(), best_where_ref);
  std::printf("%-80s %9s %9s\n", "form", "kernels", "off");
  for (size_t f = 0; f < forms.size(); ++f) {
    const double ref = forms[f].ref == &value_ref ? best_value_ref : best_where_ref;
    std::printf("%-80s %8.2fx %8.2fx\n", forms[f].text.c_str(), best_on[f] / ref, best_off[f] / ref);
  }
  return 0;
}
