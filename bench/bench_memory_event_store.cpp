// Insertion and window-query speed of the in-memory store, and its memory.
//
// 1,000,000 already parsed events (100,000 users, 3 event types, an event id
// and three attributes each, times spread over one year and inserted out of
// order) go into an empty store; then every user is asked for a 30-day
// window, first on one thread, then split over several threads; and the
// store-wide windows of one event type.
//
// Then, at 1M and 5M events, or only at the counts given on the command
// line, that many events as JSON texts go through the reader into a fresh
// store, as an application feeds them one by one: 100,000 users, their
// events in time order user after user, one entity and two or three
// attributes each (the shape of the peer benchmark's data). Prints events
// per second, resident bytes per stored event and the JSON text's bytes per
// event.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/event_store/row_event_store/memory_event_store.h"
#include "engine/platform/datetime.h"

using namespace veltrane;
using event_store::row_event_store::memory_event_store::MemoryEventStore;

namespace {

constexpr size_t kEvents = 1'000'000;
constexpr size_t kEntities = 100'000;
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kStart = 19358 * kDaySeconds;  // 2023-01-01

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * size_t(sysconf(_SC_PAGESIZE));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<event::Event> make_events() {
  const char* types[] = {"page_view", "add_to_cart", "purchase"};
  const char* pages[] = {"home", "search", "product", "checkout"};
  std::mt19937_64 rng(42);
  std::vector<event::Event> events(kEvents);
  for (size_t i = 0; i < kEvents; ++i) {
    event::Event::Builder e;
    e.event_type(types[rng() % 3]);
    e.event_time(platform::DateTime(kStart + int64_t(rng() % (365 * kDaySeconds)),
                                    uint32_t(rng() % 1000) * 1'000'000));
    e.entity("user", "user_" + std::to_string(rng() % kEntities));
    e.event_id("event_" + std::to_string(i));
    e.attribute_num("price", float(rng() % 10000) / 100);
    e.attribute_str("page", pages[rng() % 4]);
    e.attribute("quantity", value::Value::Int(int32_t(rng() % 5)));
    events[i] = e.build();
  }
  return events;
}

// Window queries for the users in [begin, end); returns the events seen.
size_t query_users(const MemoryEventStore& store, const std::vector<event::Entities>& keys,
                   size_t begin, size_t end) {
  const event_index::QueryConfig config;
  size_t seen = 0;
  for (size_t i = begin; i < end; ++i) {
    // A 30-day window ending at a different day for each user.
    const int64_t window_end = kStart + int64_t(30 + i % 300) * kDaySeconds;
    const interval::NaiveDateTimeInterval window{platform::DateTime(window_end - 30 * kDaySeconds, 0),
                                                 platform::DateTime(window_end, 0)};
    auto r = store.query_entity_interval(keys[i], window, config, std::nullopt);
    if (r) seen += r->event_count();
  }
  return seen;
}

// As an aggregation over observation dates reads one entity: `steps`
// consecutive 30-day windows per user, each a day later than the last.
size_t query_users_sliding(const MemoryEventStore& store, const std::vector<event::Entities>& keys,
                           int steps) {
  const event_index::QueryConfig config;
  size_t seen = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    for (int d = 0; d < steps; ++d) {
      const int64_t window_end = kStart + int64_t(30 + i % 300 + d) * kDaySeconds;
      const interval::NaiveDateTimeInterval window{platform::DateTime(window_end - 30 * kDaySeconds, 0),
                                                   platform::DateTime(window_end, 0)};
      auto r = store.query_entity_interval(keys[i], window, config, std::nullopt);
      if (r) seen += r->event_count();
    }
  }
  return seen;
}

// The same windows read into one reused buffer, as the aggregation paths do.
size_t query_users_sliding_buffer(const MemoryEventStore& store, const std::vector<event::Entities>& keys,
                                  int steps) {
  const event_index::QueryConfig config;
  event_store::TimeGroups buffer;
  size_t seen = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    for (int d = 0; d < steps; ++d) {
      const int64_t window_end = kStart + int64_t(30 + i % 300 + d) * kDaySeconds;
      const interval::NaiveDateTimeInterval window{platform::DateTime(window_end - 30 * kDaySeconds, 0),
                                                   platform::DateTime(window_end, 0)};
      if (store.query_entity_interval(keys[i], window, config, std::nullopt, buffer)) seen += buffer.event_count();
    }
  }
  return seen;
}

// Store-wide windows of one event type: one day each, `count` of them.
size_t query_type_days(const MemoryEventStore& store, int count) {
  size_t seen = 0;
  for (int d = 0; d < count; ++d) {
    const int64_t start = kStart + int64_t(d % 360) * kDaySeconds;
    const interval::NaiveDateTimeInterval window{platform::DateTime(start, 0),
                                                 platform::DateTime(start + kDaySeconds, 0)};
    auto r = store.query_event_type("purchase", window);
    if (r) seen += r->event_count();
  }
  return seen;
}

// The texts of events [begin, end) of `total`: user after user, each user's
// events a day apart or less, in time order.
std::vector<std::string> json_texts(size_t begin, size_t end, size_t total) {
  const char* types[] = {"purchase", "view", "view", "login", "refund", "support"};
  const char* channels[] = {"web", "app", "store"};
  const size_t per_user = std::max<size_t>(1, total / kEntities);
  std::vector<std::string> out;
  out.reserve(end - begin);
  std::mt19937_64 rng(begin);
  char amount[32];
  for (size_t i = begin; i < end; ++i) {
    const size_t user = i / per_user;
    const int64_t t = kStart + int64_t(i % per_user) * kDaySeconds + int64_t(rng() % kDaySeconds);
    const char* type = types[rng() % 6];
    std::string text = R"({"event_type":")";
    text += type;
    text += R"(","event_time":")";
    text += platform::format_datetime(platform::DateTime(t, 0), 'T');
    text += R"(","entities":{"user":"u)";
    text += std::to_string(user);
    text += R"("},"attrs":{)";
    if (type[0] == 'p' || type[0] == 'r') {
      std::snprintf(amount, sizeof amount, R"("amount":%.2f,)", double(rng() % 40000) / 100);
      text += amount;
    }
    text += R"("category":"cat)";
    text += std::to_string(rng() % 20);
    text += R"(","channel":")";
    text += channels[rng() % 3];
    text += R"("}})";
    out.push_back(std::move(text));
  }
  return out;
}

// `count` events read from JSON texts into a fresh store; the texts are made
// in batches outside the timed part.
bool ingest_json(size_t count) {
  constexpr size_t kBatch = 100'000;
  // Pages freed by an earlier run go back to the system first, so that the
  // growth counts this store alone.
  malloc_trim(0);
  const size_t rss0 = resident_bytes();
  MemoryEventStore store;
  double seconds = 0;
  size_t text_bytes = 0;
  for (size_t begin = 0; begin < count; begin += kBatch) {
    std::vector<std::string> texts = json_texts(begin, std::min(count, begin + kBatch), count);
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& text : texts) {
      Result<event::Event> e = event::Event::deserialize(text);
      if (!e || !store.insert(std::move(*e))) {
        std::fprintf(stderr, "JSON ingest failed\n");
        return false;
      }
      text_bytes += text.size();
    }
    seconds += seconds_since(t0);
  }
  const size_t rss1 = resident_bytes();
  std::printf("JSON ingest, %zu events:  %.0f events/s, %.0f resident bytes per stored event, "
              "%.1f bytes of text per event\n",
              count, double(count) / seconds, (double(rss1) - double(rss0)) / double(count),
              double(text_bytes) / double(count));
  return true;
}

// The parsed events into a store, and the window queries over it; false on
// a failure or a mismatch.
bool parsed_events_and_queries() {
  const size_t rss0 = resident_bytes();
  std::vector<event::Event> events = make_events();
  const size_t rss1 = resident_bytes();

  MemoryEventStore store;
  auto t0 = std::chrono::steady_clock::now();
  for (event::Event& e : events) {
    if (!store.insert(std::move(e))) {
      std::fprintf(stderr, "insert failed\n");
      return false;
    }
  }
  const double insert_s = seconds_since(t0);
  std::vector<event::Event>().swap(events);
  const size_t rss2 = resident_bytes();

  std::vector<event::Entities> keys(kEntities);
  for (size_t i = 0; i < kEntities; ++i) {
    keys[i].emplace(event::EntityType("user"), event::EntityID("user_" + std::to_string(i)));
  }

  // Warm once, then time.
  size_t seen = query_users(store, keys, 0, kEntities);
  t0 = std::chrono::steady_clock::now();
  seen = query_users(store, keys, 0, kEntities);
  const double query_s = seconds_since(t0);

  constexpr int kSteps = 10;
  t0 = std::chrono::steady_clock::now();
  const size_t sliding_seen = query_users_sliding(store, keys, kSteps);
  const double sliding_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  const size_t buffer_seen = query_users_sliding_buffer(store, keys, kSteps);
  const double buffer_s = seconds_since(t0);

  constexpr int kTypeDays = 2000;
  t0 = std::chrono::steady_clock::now();
  const size_t type_seen = query_type_days(store, kTypeDays);
  const double type_s = seconds_since(t0);

  const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<size_t> seen_by(threads);
  t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        seen_by[t] = query_users(store, keys, kEntities * t / threads, kEntities * (t + 1) / threads);
      });
    }
  }
  const double parallel_s = seconds_since(t0);
  size_t parallel_seen = 0;
  for (size_t s : seen_by) parallel_seen += s;

  std::printf("events stored:            %zu\n", store.get_n_events());
  std::printf("insert:                   %.0f events/s (%.1f s)\n", kEvents / insert_s, insert_s);
  // The parsed events move into the store, so the growth past the parsed
  // events is what storing and indexing them adds.
  std::printf("resident memory:          %.0f bytes per stored event (parsed event %.0f, store on top %.0f)\n",
              double(rss2 - rss0) / kEvents, double(rss1 - rss0) / kEvents,
              (double(rss2) - double(rss1)) / kEvents);
  std::printf("query_entity_interval:    %.0f ns per 30-day window (%.2f events each)\n",
              query_s * 1e9 / kEntities, double(seen) / kEntities);
  std::printf("  %d windows per user:      %.0f ns per window (%.2f events each)\n", kSteps,
              sliding_s * 1e9 / (kEntities * kSteps), double(sliding_seen) / (kEntities * kSteps));
  std::printf("  into a reused buffer:    %.0f ns per window%s\n", buffer_s * 1e9 / (kEntities * kSteps),
              buffer_seen == sliding_seen ? "" : " (MISMATCH)");
  std::printf("query_event_type:         %.0f us per one-day window of one type (%.0f events each)\n",
              type_s * 1e6 / kTypeDays, double(type_seen) / kTypeDays);
  std::printf("  on %u threads:           %.0f ns per window per thread, %.0f ns wall per window%s\n",
              threads, parallel_s * 1e9 * threads / kEntities, parallel_s * 1e9 / kEntities,
              parallel_seen == seen ? "" : " (MISMATCH)");
  return parallel_seen == seen;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) {
    if (!parsed_events_and_queries()) return 1;
    counts = {1'000'000, 5'000'000};
  }
  for (size_t count : counts) {
    if (!ingest_json(count)) return 1;
  }
  return 0;
}
