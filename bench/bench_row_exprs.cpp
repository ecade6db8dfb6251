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
  const char* const channels[] = {"web", "app", "store"};
  fill_store(ctx, users, per_user, [&](event::Event::Builder& e, std::mt19937_64& rng, bool) {
    e.attribute_num("amount", float(rng() % 10000) / 100);
    e.attribute("qty", value::Value::Int(int32_t(rng() % 5)));
    e.attribute_str("channel", channels[rng() % 3]);
  });
  // A date per month, shifted per user.
  const obs_dates::ObservationDatesConfig dates = observation_dates(users, 12, 0, 30);

  if (!only.empty()) {
    for (int round = 0; round < rounds; ++round) time_query(ctx, dates, {only}, true);
    return 0;
  }
  const std::string value_ref = "sum(amount) over last 30 days from purchase";
  const std::string where_ref = "count(*) over last 30 days";
  // The first of each group is compiled without a row expression: what
  // reading the events costs the kernels already.
  std::vector<Form> forms = {
      form("sum(amount) over last 30 days from purchase where channel = 'web'", value_ref),
      form("sum(amount * 2) over last 30 days from purchase", value_ref),
      form("sum(if(channel = 'web', amount, 0)) over last 30 days from purchase", value_ref),
      form("sum(coalesce(amount, 0)) over last 30 days from purchase", value_ref),
      form("max(len(channel)) over last 30 days from purchase", value_ref),
      form("avg(amount / (qty + 1)) over last 30 days from purchase", value_ref),
      form("last(amount * 2) over last 30 days from purchase", value_ref),
      form("time_of_first(starts_with(channel, 'w')) over last 30 days from purchase", value_ref),
      form("count(*) over last 30 days where channel = 'web'", where_ref),
      form("count(*) over last 30 days where lower(channel) = 'web'", where_ref),
      form("count(*) over last 30 days where starts_with(channel, 'w')", where_ref),
      form("count(*) over last 30 days where regex_match(channel, '^w')", where_ref),
      form("count(*) over last 30 days where hour(event_time) < 12", where_ref),
      form("count(*) over last 30 days where channel in ('web', 'app')", where_ref),
      form("count(*) over last 30 days where event_type = 'purchase'", where_ref),
      form("count(*) over last 30 days where event_type in ('purchase', 'view')", where_ref),
  };
  best_of_rounds(ctx, dates, forms, rounds);
  std::printf("users %zu, events %zu, 12 observation dates each; best of %d rounds, 1 thread\n", users,
              users * per_user, rounds);
  std::printf("reference %-70s %.4f s\n", value_ref.c_str(), forms.front().ref);
  std::printf("reference %-70s %.4f s\n", where_ref.c_str(), forms.back().ref);
  print_ratios(forms, 80);
  return 0;
}
