// Per-date expressions over calendar and text functions, and variables
// read by later features, beside the compiled reference forms, on one
// thread, with the kernels on and off (the interpreter alone). Each figure
// is the best of the rounds, which alternate the queries (the machine may
// be shared); the ratios are to the reference with the kernels on.
//
// Usage: bench_per_date [users [events per user [rounds [form]]]]; with a
// form's number, only that form with the kernels on (for a profiler).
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
                  const std::vector<std::string>& features) {
  const event_index::EventScopeConfig scope{
      event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  const auto t0 = std::chrono::steady_clock::now();
  Result<event_index::ResultTable> r = ctx.extract_records_from_expr(
      dates, scope, features::RawQuery{features::RawQuery::FeatureList{features}},
      event_index::QueryConfig{.parallel = false}, std::nullopt, std::nullopt);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "query failed: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t users = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  const size_t per_user = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int only = argc > 4 ? std::atoi(argv[4]) : -1;

  event_index::EventContext ctx;
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < users * per_user; ++i) {
    event::Event::Builder e;
    e.event_type(rng() % 4 == 0 ? "purchase" : "view");
    e.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * kDaySeconds)), 0));
    for (const auto& [type, id] : user_key(i % users)) e.entity(type.view(), id.view());
    e.event_id("e" + std::to_string(i));
    e.attribute_num("amount", float(rng() % 10000) / 100);
    e.attribute("channel", value::Value::Str(rng() % 3 == 0 ? "app" : "web"));
    if (!ctx.new_event(e.build())) return 1;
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

  struct Form {
    const char* name;
    std::vector<std::string> features;
    double on = 1e9, off = 1e9;
  };
  std::vector<Form> forms = {
      {"sum(amount) over last 30 days from purchase", {"sum(amount) over last 30 days from purchase"}},
      {"count(*) over last 30 days", {"count(*) over last 30 days"}},
      {"@t := last(event_time) over past; date_diff(obs_dt, @t)",
       {"@t := last(event_time) over past", "date_diff(obs_dt, @t)"}},
      {"hour(coalesce(last(event_time) over past, obs_dt))", {"hour(coalesce(last(event_time) over past, obs_dt))"}},
      {"weekday(date(obs_dt)) + month(date(obs_dt))", {"weekday(date(obs_dt)) + month(date(obs_dt))"}},
      {"coalesce(last(channel) over past, 'none')", {"coalesce(last(channel) over past, 'none')"}},
      {"upper(coalesce(last(channel) over past, 'none'))", {"upper(coalesce(last(channel) over past, 'none'))"}},
      {"@s := sum(amount) over last 30 days from purchase; @s / 2",
       {"@s := sum(amount) over last 30 days from purchase", "@s / 2"}},
  };
  if (only >= 0) {
    for (int round = 0; round < rounds; ++round) time_query(ctx, dates, forms.at(size_t(only)).features);
    return 0;
  }
  for (int round = 0; round < rounds; ++round) {
    for (Form& f : forms) {
      for (const bool on : {true, false}) {
        query_plan::set_kernels_enabled(on);
        const double s = time_query(ctx, dates, f.features);
        double& best = on ? f.on : f.off;
        best = std::min(best, s);
      }
    }
  }
  query_plan::set_kernels_enabled(true);
  std::printf("users %zu, events %zu, 4 observation dates each, 1 thread, best of %d\n", users, users * per_user,
              rounds);
  std::printf("%-62s %9s %9s %9s %9s\n", "form", "off s", "on s", "off/ref", "on/ref");
  const double ref = forms[0].on;
  for (const Form& f : forms) {
    std::printf("%-62s %9.4f %9.4f %9.2f %9.2f\n", f.name, f.off, f.on, f.off / ref, f.on / ref);
  }
  return 0;
}
