// Per-date expressions over calendar and text functions, and variables
// read by later features, beside the compiled reference forms, on one
// thread, with the kernels on and off (the interpreter alone). Each figure
// is the best of the rounds, which alternate the queries (the machine may
// be shared); the ratios are to the reference with the kernels on.
//
// Usage: bench_per_date [users [events per user [rounds [form]]]]; with a
// form's number, only that form with the kernels on (for a profiler).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "forms_fixture.h"

using namespace veltrane;
using namespace veltrane::bench;

int main(int argc, char** argv) {
  const auto [users, per_user, rounds, only] = read_args(argc, argv);

  event_index::EventContext ctx;
  fill_store(ctx, users, per_user, [](event::Event::Builder& e, std::mt19937_64& rng, bool) {
    e.attribute_num("amount", float(rng() % 10000) / 100);
    e.attribute("channel", value::Value::Str(rng() % 3 == 0 ? "app" : "web"));
  });
  const obs_dates::ObservationDatesConfig dates = observation_dates(users, 4, 60, 90);

  const std::string ref = "sum(amount) over last 30 days from purchase";
  std::vector<Form> forms = {
      form(ref, ref),
      form("count(*) over last 30 days", ref),
      {"@t := last(event_time) over past; date_diff(obs_dt, @t)",
       {"@t := last(event_time) over past", "date_diff(obs_dt, @t)"}, {ref}},
      form("hour(coalesce(last(event_time) over past, obs_dt))", ref),
      form("weekday(date(obs_dt)) + month(date(obs_dt))", ref),
      form("coalesce(last(channel) over past, 'none')", ref),
      form("upper(coalesce(last(channel) over past, 'none'))", ref),
      {"@s := sum(amount) over last 30 days from purchase; @s / 2",
       {"@s := sum(amount) over last 30 days from purchase", "@s / 2"}, {ref}},
  };
  if (!only.empty()) {
    const size_t i = std::strtoull(only.c_str(), nullptr, 10);
    for (int round = 0; round < rounds; ++round) time_query(ctx, dates, forms.at(i).features, true);
    return 0;
  }
  best_of_rounds(ctx, dates, forms, rounds);
  std::printf("users %zu, events %zu, 4 observation dates each, 1 thread, best of %d\n", users, users * per_user,
              rounds);
  std::printf("%-62s %9s %9s %9s %9s\n", "form", "off s", "on s", "off/ref", "on/ref");
  for (const Form& f : forms) {
    std::printf("%-62s %9.4f %9.4f %9.2f %9.2f\n", f.name.c_str(), f.off, f.on, f.off / f.ref, f.on / f.ref);
  }
  return 0;
}
