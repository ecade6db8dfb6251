// Evaluator speed through the store's filter by a condition.
//
// 1,000,000 events with two numeric attributes a, b and a text attribute c
// are filtered with `a * 2 + b > 3 and c in ('x', 'y')`. The baseline beside
// it is the same scan with the same test written by hand in C++ (attribute
// lookups by name, no tree): the figure to read is the ratio of the two,
// since the machine is shared. BENCH_EVENTS and BENCH_RUNS change the event
// count and the runs (10,000 events fit in cache and show the interpreter's
// own cost apart from memory latency).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/event_store/event_store.h"

using namespace veltrane;

namespace {

const size_t kEvents = std::getenv("BENCH_EVENTS") ? size_t(std::atol(std::getenv("BENCH_EVENTS"))) : 1'000'000;
const int kRuns = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 5;
constexpr int64_t kStart = 19358 * 86400;  // 2023-01-01

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill(event_store::EventStoreImpl& store) {
  const char* texts[] = {"x", "y", "z", "w"};
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < kEvents; ++i) {
    event::Event::Builder b;
    b.event_type("t");
    b.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * 86400)), 0));
    b.entity("user", "user_" + std::to_string(rng() % 100'000));
    b.attribute_num("a", float(rng() % 400) / 100);
    b.attribute_num("b", float(rng() % 400) / 100 - 2);
    b.attribute_str("c", texts[rng() % 4]);
    if (!store.insert(b.build())) std::abort();
  }
}

// The condition written by hand.
size_t baseline(const event_store::EventStoreImpl& store) {
  const std::vector<const event::Event*> events = store.all_events().value();
  const event::AttributeKey ka({"a"}), kb({"b"}), kc({"c"});
  size_t kept = 0;
  for (const event::Event* e : events) {
    const event::AttributeRef a = e->find_attribute(ka), b = e->find_attribute(kb), c = e->find_attribute(kc);
    using Kind = event::AttributeRef::Kind;
    if (a.kind != Kind::Num || b.kind != Kind::Num || c.kind != Kind::Str) continue;
    if (a.num * 2 + b.num > 3 && (c.str == "x" || c.str == "y")) ++kept;
  }
  return kept;
}

size_t evaluated(const event_store::EventStoreImpl& store, const ast::core::Expr& condition) {
  return store.filter_events(condition, event_index::QueryConfig{}, {}, nullptr).value().size();
}

template <typename F>
double best_of(F&& f, size_t& result) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    result = f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main() {
  event_store::EventStoreImpl store{event_store::MemoryEventStore(eval::filter_events_by_condition)};
  fill(store);
  const ast::core::Expr condition = ast::core::Expr::from_str("a * 2 + b > 3 and c in ('x', 'y')").value();

  size_t kept_base = 0, kept_eval = 0;
  const double base = best_of([&] { return baseline(store); }, kept_base);
  const double eval = best_of([&] { return evaluated(store, condition); }, kept_eval);
  if (kept_base != kept_eval) {
    std::printf("MISMATCH: baseline kept %zu, evaluator kept %zu\n", kept_base, kept_eval);
    return 1;
  }
  std::printf("filter %zu events, %zu kept (best of %d)\n", kEvents, kept_eval, kRuns);
  std::printf("  hand-written baseline: %7.1f ns/event\n", base * 1e9 / kEvents);
  std::printf("  evaluator (filter):    %7.1f ns/event  (%.2fx baseline)\n", eval * 1e9 / kEvents, eval / base);
  return 0;
}
