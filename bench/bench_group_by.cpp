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
  const char* const channels[] = {"web", "app", "store", "phone"};
  fill_store(ctx, users, per_user, [&](event::Event::Builder& e, std::mt19937_64& rng, bool purchase) {
    if (purchase) e.attribute_num("amount", float(rng() % 10000) / 100);
    if (rng() % 10 != 0) e.attribute_str("channel", channels[rng() % 4]);
    e.attribute("quantity", value::Value::Int(int32_t(rng() % 5)));
  });
  const obs_dates::ObservationDatesConfig dates = observation_dates(users, 4, 60, 90);

  const std::string sum30 = "sum(amount) over last 30 days from purchase";
  const std::string count_past = "count(*) over past";
  const std::vector<Form> all = {
      form(sum30 + " group by channel", sum30),
      form(count_past + " group by channel", count_past),
      form(count_past + " group by event_type", count_past),
      form("avg(amount) over last 30 days from purchase group by channel", sum30),
      form("stdev(amount) over last 30 days from purchase group by channel", sum30),
      form("max(amount) over last 30 days from purchase group by channel", sum30),
      form("last(amount) over last 30 days from purchase group by channel", sum30),
      form(sum30 + " having max amount", sum30),
      form(count_past + " having max quantity", count_past),
      form("first(amount) over last 30 days from purchase having min quantity", sum30),
      // count(*) reads no event but its time: beside the compiled forms
      // that read the same events' attribute too.
      form(count_past + " group by channel", "count(channel) over past"),
      form(count_past + " having max quantity", "count(quantity) over past"),
  };
  std::vector<Form> forms;
  for (const Form& f : all) {
    if (f.name.find(only) != std::string::npos) forms.push_back(f);
  }
  best_of_rounds(ctx, dates, forms, rounds);
  std::printf("users %zu, events %zu, 4 observation dates each, 1 thread; best of %d rounds\n", users,
              users * per_user, rounds);
  print_ratios(forms, 72, true);
  return 0;
}
