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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "forms_fixture.h"

using namespace veltrane;
using namespace veltrane::bench;

int main(int argc, char** argv) {
  const size_t users = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  constexpr size_t kPerUser = 50;

  event_index::EventContext ctx;
  fill_store(ctx, users, kPerUser, [](event::Event::Builder& e, std::mt19937_64& rng, bool) {
    e.attribute_num("amount", float(rng() % 10000) / 100);
    e.attribute("quantity", value::Value::Int(int32_t(rng() % 5)));
    e.attribute("paid", value::Value::Bool(rng() % 3 != 0));
  });
  const obs_dates::ObservationDatesConfig dates = observation_dates(users, 4, 60, 90);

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
  std::vector<Form> forms;
  for (const std::string& kind : kinds) {
    if (kind.find(only) == std::string::npos) continue;
    // The where condition goes after the window.
    const size_t where = kind.find(" where");
    std::string feature = kind.substr(0, where);
    feature.append(window);
    if (where != std::string::npos) feature.append(kind.substr(where));
    forms.push_back(Form{kind, {feature}, {reference}});
  }
  best_of_rounds(ctx, dates, forms, rounds);
  std::printf("users %zu, %zu events each, 4 dates each, 1 thread; reference %s: %.4f s\n", users, kPerUser,
              reference.c_str(), forms.empty() ? 0.0 : forms[0].ref);
  print_ratios(forms, 40, false, "kind (same window)");
  return 0;
}
