// What the benchmarks of feature forms share: a store of random users'
// events, their observation dates, and the timing of each form with the
// kernels off (the interpreter) and on beside its compiled reference, in one
// process on one thread. The rounds take turns over every form and keep the
// best of each, so that the machine's load weighs on all of them alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/event_index.h"
#include "engine/query_plan.h"

namespace veltrane::bench {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kStart = 19358 * kDaySeconds;  // 2023-01-01

// What the form benchmarks take: [users [events per user [rounds [only]]]];
// `only` (empty when absent) narrows them to some forms, as each says.
struct Args {
  size_t users = 20'000;
  size_t per_user = 50;
  int rounds = 5;
  std::string only;
};

inline Args read_args(int argc, char** argv) {
  Args a;
  if (argc > 1) a.users = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) a.per_user = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) a.rounds = std::atoi(argv[3]);
  if (argc > 4) a.only = argv[4];
  return a;
}

inline event::Entities user_key(size_t u) {
  return event::Entities{{event::EntityType("user"), event::EntityID("user_" + std::to_string(u))}};
}

// `per_user` dates `step_days` apart from day `first_day` of the year,
// shifted per user so that windows differ.
inline obs_dates::ObservationDatesConfig observation_dates(size_t users, int per_user, int first_day,
                                                           int step_days) {
  obs_dates::ObservationDates::Builder dates;
  for (size_t u = 0; u < users; ++u) {
    std::vector<platform::DateTime> times;
    for (int k = 0; k < per_user; ++k) {
      times.push_back(platform::DateTime(kStart + (first_day + step_days * k + int64_t(u % 30)) * kDaySeconds, 0));
    }
    dates.append_all(user_key(u), times);
  }
  return obs_dates::ObservationDatesConfig{obs_dates::EntitySpecific{std::move(dates).build()}};
}

// users × per_user events over one year, a quarter of them purchases, the
// users taking turns; `attributes(builder, rng, purchase)` adds the rest.
template <class Attributes>
void fill_store(event_index::EventContext& ctx, size_t users, size_t per_user, Attributes attributes) {
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < users * per_user; ++i) {
    event::Event::Builder e;
    const bool purchase = rng() % 4 == 0;
    e.event_type(purchase ? "purchase" : "view");
    e.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * kDaySeconds)), 0));
    for (const auto& [type, id] : user_key(i % users)) e.entity(type.view(), id.view());
    e.event_id("e" + std::to_string(i));
    attributes(e, rng, purchase);
    if (!ctx.new_event(e.build())) {
      std::fprintf(stderr, "insert failed\n");
      std::exit(1);
    }
  }
}

inline double time_query(const event_index::EventContext& ctx, const obs_dates::ObservationDatesConfig& dates,
                         const std::vector<std::string>& features, bool kernels) {
  query_plan::set_kernels_enabled(kernels);
  const event_index::EventScopeConfig scope{
      event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  const auto t0 = std::chrono::steady_clock::now();
  Result<event_index::ResultTable> r = ctx.extract_records_from_expr(
      dates, scope, features::RawQuery{features::RawQuery::FeatureList{features}},
      event_index::QueryConfig{.parallel = false}, std::nullopt, std::nullopt);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  query_plan::set_kernels_enabled(true);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", features.back().c_str(), r.error().to_string().c_str());
    std::exit(1);
  }
  return s;
}

// A form, the features of one query, and its reference's; the best seconds
// of each once timed.
struct Form {
  std::string name;
  std::vector<std::string> features, reference;
  double off = 0, on = 0, ref = 0;
};

inline Form form(const std::string& text, const std::string& reference) { return Form{text, {text}, {reference}}; }

// Each round times every form's reference (kernels on), then the form with
// the kernels off and on. A query timed under several forms (a shared
// reference) keeps its best over all of them.
inline void best_of_rounds(const event_index::EventContext& ctx, const obs_dates::ObservationDatesConfig& dates,
                           std::vector<Form>& forms, int rounds) {
  std::map<std::pair<std::vector<std::string>, bool>, double> best;
  auto time = [&](const std::vector<std::string>& features, bool kernels) {
    const double s = time_query(ctx, dates, features, kernels);
    auto [it, fresh] = best.try_emplace({features, kernels}, s);
    if (!fresh) it->second = std::min(it->second, s);
  };
  for (int round = 0; round < rounds; ++round) {
    for (const Form& f : forms) {
      time(f.reference, true);
      time(f.features, false);
      time(f.features, true);
    }
  }
  for (Form& f : forms) {
    f.ref = best[{f.reference, true}];
    f.off = best[{f.features, false}];
    f.on = best[{f.features, true}];
  }
}

// A header and a line per form: its time with the kernels off (before) and
// on (after) as ratios to its reference's; with `beside`, the reference and
// its seconds too.
inline void print_ratios(const std::vector<Form>& forms, int width, bool beside = false, const char* title = "form") {
  std::printf("%-*s %9s %9s\n", width, title, "before", "after");
  for (const Form& f : forms) {
    std::printf("%-*s %8.2fx %8.2fx", width, f.name.c_str(), f.off / f.ref, f.on / f.ref);
    if (beside) std::printf("   (beside %s: %.3f s)", f.reference.back().c_str(), f.ref);
    std::printf("\n");
  }
}

}  // namespace veltrane::bench
