// regex_match over 1,000,000 events with one pattern, through the family's
// entry point (arguments evaluated as literals, pattern from the per-thread
// cache), beside a plain RE2::PartialMatch loop over the same texts with the
// pattern compiled once: the ratio is what the evaluator adds per event.
// A second evaluator line runs the whole feature regex_match(code, pattern)
// through the interpreter on events, the text read from a typed attribute
// (100,000 events, ten passes).
// A third line compiles the pattern at every event, on a tenth of the
// events, to show what the cache saves.
//
// Prints ns per event for each, and the ratios, as the best of five runs.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/eval.h"
#include "engine/evaluation/families.h"
#include "engine/event.h"

namespace {

using veltrane::ast::core::Expr;
using veltrane::ast::core::ExprFuncDiscriminants;
using Clock = std::chrono::steady_clock;

constexpr size_t kEvents = 1'000'000;
constexpr const char* kPattern = "^ord-[0-9]+7 (ok|late)$";

volatile size_t sink = 0;

template <typename F>
double best_ns_per_event(size_t events, F&& run) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    const size_t hits = run();
    const auto stop = Clock::now();
    sink = sink + hits;
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() / double(events));
  }
  return best;
}

}  // namespace

int main() {
  // Short texts, as attribute values often are: "ord-123457 ok", "ord-123458 late".
  std::vector<std::string> texts;
  texts.reserve(kEvents);
  for (size_t i = 0; i < kEvents; ++i) {
    texts.push_back("ord-" + std::to_string(100000 + i) + (i % 3 == 0 ? " late" : " ok"));
  }
  // Argument pairs (text, pattern) per event, laid out as the interpreter's
  // calls hold them.
  std::vector<Expr> args;
  args.reserve(2 * kEvents);
  for (const std::string& t : texts) {
    args.push_back(Expr::make_lit_str(t));
    args.push_back(Expr::make_lit_str(kPattern));
  }
  const veltrane::eval::EvalContext ctx;
  const veltrane::event_index::VariableValues vars;

  const double evaluator = best_ns_per_event(kEvents, [&] {
    size_t hits = 0;
    for (size_t i = 0; i < kEvents; ++i) {
      const std::span<const Expr> call(args.data() + 2 * i, 2);
      auto r = veltrane::evaluation::regex::eval_regex_function(ExprFuncDiscriminants::RegexMatch, nullptr, ctx,
                                                                vars, call);
      hits += r && *r->get_if<bool>();
    }
    return hits;
  });

  // The same texts as attributes of events.
  constexpr size_t kDistinct = 100'000;
  std::vector<veltrane::event::Event> events(kDistinct);
  for (size_t i = 0; i < kDistinct; ++i) {
    events[i] = veltrane::event::Event::Builder().attribute_str("code", texts[i]).build();
  }
  std::vector<Expr> call_args;
  call_args.push_back(Expr::make_attr(Expr::Kind::AttrStr, veltrane::event::AttributeKey{{"code"}}));
  call_args.push_back(Expr::make_lit_str(kPattern));
  const Expr feature = Expr::make_function(
      veltrane::ast::core::ExprFunc{ExprFuncDiscriminants::RegexMatch, std::move(call_args)});
  const double feature_ns = best_ns_per_event(kEvents, [&] {
    size_t hits = 0;
    for (size_t pass = 0; pass < kEvents / kDistinct; ++pass) {
      for (const veltrane::event::Event& e : events) {
        auto r = veltrane::eval::eval_simple_expr(feature, &e, ctx, vars);
        hits += r && *r->get_if<bool>();
      }
    }
    return hits;
  });

  const RE2 re(kPattern);
  const double baseline = best_ns_per_event(kEvents, [&] {
    size_t hits = 0;
    for (const std::string& t : texts) hits += RE2::PartialMatch(t, re);
    return hits;
  });

  const size_t few = kEvents / 10;
  const double uncached = best_ns_per_event(few, [&] {
    size_t hits = 0;
    for (size_t i = 0; i < few; ++i) {
      const RE2 fresh(kPattern);
      hits += RE2::PartialMatch(texts[i], fresh);
    }
    return hits;
  });

  std::printf("regex_match, %zu events, pattern %s\n", kEvents, kPattern);
  std::printf("  evaluator (cached pattern)      %8.1f ns/event\n", evaluator);
  std::printf("  feature on events (interpreter)  %8.1f ns/event\n", feature_ns);
  std::printf("  baseline RE2::PartialMatch      %8.1f ns/event\n", baseline);
  std::printf("  compile per event               %8.1f ns/event\n", uncached);
  std::printf("  evaluator / baseline            %8.2f\n", evaluator / baseline);
  std::printf("  feature on events / baseline     %8.2f\n", feature_ns / baseline);
  std::printf("  compile per event / evaluator   %8.2f\n", uncached / evaluator);
  return 0;
}
