// Aggregations with a group-by or a having clause beside the compiled form
// over the same rows and window, on one thread, in one process.
//
// 20,000 users with 50 events each (a quarter of them purchases with an
// amount, a channel of four, one purchase in ten without one, and a
// quantity) and 4 observation dates each. Each form is timed with the
// kernels off (the interpreter: before) and on (after), beside its
// reference with the kernels on, the three in turn for several rounds; the
// best of each is kept. Prints each form's time before and after as a ratio
// to its reference's.
//
// Usage: bench_group_by [users [events per user [rounds [text]]]]; with a
// text, only the forms that hold it.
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

obs_dates::ObservationDatesConfig observation_dates(size_t users) {
  obs_dates::ObservationDates::Builder dates;
  for (size_t u = 0; u < users; ++u) {
    std::vector<platform::DateTime> times;
    for (int k = 0; k < 4; ++k) {
      times.push_back(platform::DateTime(kStart + (60 + 90 * k + int64_t(u % 30)) * kDaySeconds, 0));
    }
    dates.append_all(user_key(u), times);
  }
  return obs_dates::ObservationDatesConfig{obs_dates::EntitySpecific{std::move(dates).build()}};
}

double time_query(const event_index::EventContext& ctx, const obs_dates::ObservationDatesConfig& dates,
                  const std::string& feature, bool kernels) {
  query_plan::set_kernels_enabled(kernels);
  const event_index::EventScopeConfig scope{
      event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  const auto t0 = std::chrono::steady_clock::now();
  Result<event_index::ResultTable> r = ctx.extract_records_from_expr(
      dates, scope, features::RawQuery{features::RawQuery::FeatureList{{feature}}}, event_index::QueryConfig{},
      std::nullopt, std::nullopt);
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
  const std::string only = argc > 4 ? argv[4] : "";

  event_index::EventContext ctx;
  std::mt19937_64 rng(42);
  const char* const channels[] = {"web", "app", "store", "phone"};
  for (size_t i = 0; i < users * per_user; ++i) {
    event::Event::Builder e;
    const bool purchase = rng() % 4 == 0;
    e.event_type(purchase ? "purchase" : "view");
    e.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * kDaySeconds)), 0));
    for (const auto& [type, id] : user_key(i % users)) e.entity(type.view(), id.view());
    e.event_id("e" + std::to_string(i));
    if (purchase) e.attribute_num("amount", float(rng() % 10000) / 100);
    if (rng() % 10 != 0) e.attribute_str("channel", channels[rng() % 4]);
    e.attribute("quantity", value::Value::Int(int32_t(rng() % 5)));
    if (!ctx.new_event(e.build())) {
      std::fprintf(stderr, "insert failed\n");
      return 1;
    }
  }
  const obs_dates::ObservationDatesConfig dates = observation_dates(users);

  struct Form {
    std::string reference, form;
  };
  const std::string sum30 = "sum(amount) over last 30 days from purchase";
  const std::string count_past = "count(*) over past";
  const Form forms[] = {
      {sum30, sum30 + " group by channel"},
      {count_past, count_past + " group by channel"},
      {count_past, count_past + " group by event_type"},
      {sum30, "avg(amount) over last 30 days from purchase group by channel"},
      {sum30, "stdev(amount) over last 30 days from purchase group by channel"},
      {sum30, "max(amount) over last 30 days from purchase group by channel"},
      {sum30, "last(amount) over last 30 days from purchase group by channel"},
      {sum30, sum30 + " having max amount"},
      {count_past, count_past + " having max quantity"},
      {sum30, "first(amount) over last 30 days from purchase having min quantity"},
      // count(*) reads no event but its time: beside the compiled forms
      // that read the same events' attribute too.
      {"count(channel) over past", count_past + " group by channel"},
      {"count(quantity) over past", count_past + " having max quantity"},
  };
  std::printf("users %zu, events %zu, 4 observation dates each, 1 thread; best of %d rounds\n", users,
              users * per_user, rounds);
  std::printf("%-72s %9s %9s\n", "form", "before", "after");
  for (const Form& f : forms) {
    if (f.form.find(only) == std::string::npos) continue;
    double ref = 1e30, before = 1e30, after = 1e30;
    for (int r = 0; r < rounds; ++r) {
      ref = std::min(ref, time_query(ctx, dates, f.reference, true));
      before = std::min(before, time_query(ctx, dates, f.form, false));
      after = std::min(after, time_query(ctx, dates, f.form, true));
    }
    std::printf("%-72s %8.2fx %8.2fx   (beside %s: %.3f s)\n", f.form.c_str(), before / ref, after / ref,
                f.reference.c_str(), ref);
  }
  return 0;
}
