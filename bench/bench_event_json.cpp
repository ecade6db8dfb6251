// Reading one typical event JSON text (about 250 bytes): the event reader
// against RapidJSON parsing the same text bare (SAX into a no-op handler, and
// into its DOM). Prints nanoseconds per event; the best of several rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/platform/json.h"
#include "rapidjson/document.h"
#include "rapidjson/reader.h"

namespace {

const std::string kEvent =
    R"({"event_type": "purchase", "event_time": "2023-05-01 13:45:10.250", )"
    R"("entities": {"user": "u-1234567", "account": "acc-98765"}, "event_id": "evt-0001", )"
    R"("experiment_id": null, )"
    R"("attrs": {"price": 19.99, "quantity": 3, "category": "books", "tags": ["new", "sale"]}})";

volatile size_t g_sink = 0;

// The best time per call of each function; rounds of the functions
// interleave, so that load from elsewhere on the machine hits all alike.
std::vector<double> ns_per_call(const std::vector<std::function<size_t()>>& fs) {
  constexpr int kRounds = 15;
  constexpr int kCalls = 100000;
  std::vector<double> best(fs.size(), 1e300);
  for (int r = 0; r < kRounds; ++r) {
    for (size_t k = 0; k < fs.size(); ++k) {
      auto t0 = std::chrono::steady_clock::now();
      size_t acc = 0;
      for (int i = 0; i < kCalls; ++i) acc += fs[k]();
      auto t1 = std::chrono::steady_clock::now();
      g_sink = g_sink + acc;
      best[k] = std::min(best[k], std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrane;
  if (!event::Event::deserialize(kEvent)) {
    std::fprintf(stderr, "the sample event does not read\n");
    return 1;
  }
  platform::json::Document tree;
  const std::vector<std::function<size_t()>> variants = {
      [] {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::StringStream s(kEvent.c_str());
        return size_t(reader.Parse(s, handler).IsError());
      },
      [] {
        rapidjson::Document d;
        d.Parse(kEvent.c_str(), kEvent.size());
        return size_t(d.HasParseError());
      },
      [&] { return size_t(tree.parse(kEvent)); },
      [] { return event::Event::deserialize(kEvent)->entities().size(); },
  };
  if (argc > 1) {
    // `bench_event_json K` runs variant K alone (0 SAX, 1 DOM, 2 tree,
    // 3 event) a million times, for counting instructions with perf stat.
    const std::function<size_t()>& f = variants.at(size_t(std::atoi(argv[1])));
    size_t acc = 0;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
    for (int i = 0; i < calls; ++i) acc += f();
    g_sink = acc;
    return 0;
  }
  const std::vector<double> t = ns_per_call(variants);
  const double sax = t[0], dom = t[1], ours_tree = t[2], ours_event = t[3];
  std::printf("event text: %zu bytes\n", kEvent.size());
  std::printf("rapidjson SAX, no-op handler : %8.1f ns/event\n", sax);
  std::printf("rapidjson DOM parse          : %8.1f ns/event\n", dom);
  std::printf("json::Document::parse (tree) : %8.1f ns/event\n", ours_tree);
  std::printf("Event::deserialize           : %8.1f ns/event  (%.2fx SAX, %.2fx DOM)\n", ours_event,
              ours_event / sax, ours_event / dom);
  return 0;
}
