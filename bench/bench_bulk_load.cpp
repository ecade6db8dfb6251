// Loading an NDJSON file of events in bulk, phase by phase: the split into
// lines, the reading on the worker pool (VELTRANE_NUM_THREADS threads), the
// all-or-nothing insertion; beside it, the same texts read and inserted one
// by one, and the file loaded whole as load_json_events loads it (its lines
// read from the file and inserted run by run while the next are read).
// Prints events per second of each; the best of a few rounds.
//
//   bench_bulk_load FILE [ROUNDS]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event.h"
#include "engine/event_json.h"
#include "engine/event_index.h"
#include "engine/event_store/row_event_store/memory_event_store.h"
#include "engine/platform/interner.h"
#include "engine/platform/line_reader.h"
#include "engine/platform/pool.h"

using namespace veltrane;
using event_store::row_event_store::memory_event_store::MemoryEventStore;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // With no ROUNDS the default is 3; a ROUNDS of 0 or one that atoi cannot read skips the loop,
  // leaving n at 0 and every rate printed as 0.
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  // The whole file is read into memory once, outside every timed phase; the views made by the
  // split point into `all`, so `all` must outlive them.
  buffer << in.rdbuf();
  const std::string all = buffer.str();

  // Each best starts huge so that the first round's time always replaces it.
  double best_split = 1e300, best_read = 1e300, best_insert = 1e300, best_single = 1e300, best_file = 1e300;
  size_t n = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string_view> texts;
    for (size_t at = 0; at < all.size();) {
      // find gives npos when no newline follows, and min clamps it to the end, so a last line
      // without a newline is still taken; at then passes the end and the loop stops.
      const size_t end = std::min(all.find('\n', at), all.size());
      // Empty lines are dropped: "a\n\nb" gives two texts.
      if (end > at) texts.emplace_back(all.data() + at, end - at);
      at = end + 1;
    }
    best_split = std::min(best_split, seconds_since(t0));
    // Every round splits the same text, so n is the same each time.
    n = texts.size();

    t0 = std::chrono::steady_clock::now();
    event::ReadEvents read = event::deserialize_events(texts, nullptr);
    best_read = std::min(best_read, seconds_since(t0));
    if (read.failure) {
      std::fprintf(stderr, "read: %s\n", read.failure->error.to_string().c_str());
      return 1;
    }
    {
      // A fresh store per round, scoped so that its destruction falls outside the timed insertion.
      MemoryEventStore store;
      t0 = std::chrono::steady_clock::now();
      event_store::BatchInserted inserted = store.insert_batch(std::move(read.events));
      best_insert = std::min(best_insert, seconds_since(t0));
      if (!inserted) {
        std::fprintf(stderr, "insert: %s\n", inserted.error().error.to_string().c_str());
        return 1;
      }
    }
    {
      MemoryEventStore store;
      t0 = std::chrono::steady_clock::now();
      for (std::string_view text : texts) {
        Result<event::Event> e = event::Event::deserialize(text);
        // Any read or insert failure ends the run with status 1 and no message.
        if (!e || !store.insert(std::move(*e))) return 1;
      }
      best_single = std::min(best_single, seconds_since(t0));
    }
    {
      const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
      platform::LineReader lines(fd);
      platform::NameBatch names;
      event_index::EventContext filled;
      t0 = std::chrono::steady_clock::now();
      // The callback receives each run of read events and inserts it into `filled`. items[k] is
      // the file position of the run's k-th event, so a failure at index k of the run is reported
      // against that line. The first failure stops the whole read.
      const std::optional<ItemFailure> failure = event::read_events(
          lines, nullptr,
          [&](std::span<const size_t> items, std::vector<event::Event>& events) -> std::optional<ItemFailure> {
            event_store::BatchInserted inserted = filled.new_events(std::move(events), nullptr);
            if (!inserted) return ItemFailure{items[inserted.error().item], std::move(inserted.error().error)};
            return std::nullopt;
          },
          &names);
      best_file = std::min(best_file, seconds_since(t0));
      ::close(fd);
      if (failure) {
        std::fprintf(stderr, "file: %s\n", failure->error.to_string().c_str());
        return 1;
      }
    }
  }
  std::printf("%zu events, %zu threads\n", n, platform::pool::thread_count());
  std::printf("split      %12.0f events/s\n", double(n) / best_split);
  std::printf("read       %12.0f events/s\n", double(n) / best_read);
  std::printf("insert     %12.0f events/s\n", double(n) / best_insert);
  // The sum of each phase's best time, which may come from different rounds.
  std::printf("bulk       %12.0f events/s (the three)\n", double(n) / (best_split + best_read + best_insert));
  std::printf("one by one %12.0f events/s (read and insert)\n", double(n) / best_single);
  // The file path includes opening the reader and reading lines from disk, which the split and
  // read figures leave out.
  std::printf("file       %12.0f events/s, %.3f s (as load_json_events)\n", double(n) / best_file, best_file);
  return 0;
}
