// An event's JSON form, and many event texts read at once. Event::deserialize
// and Event::serialize, declared with Event, are defined in event_json.cpp;
// this header adds the readers of many texts on the worker pool. In the
// namespace of event.h, whose companion it is.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/event.h"
#include "engine/platform/error.h"
#include "engine/platform/interner.h"

namespace veltrane::platform {
class Interrupt;
class LineReader;
}  // namespace veltrane::platform

namespace veltrane::event {

// What deserialize_events read: every event, or the failure of the first
// text in order that does not read and the events of the texts before it.
struct ReadEvents {
  std::vector<Event> events;
  std::optional<ItemFailure> failure;
};

// Reads every text as Event::deserialize does, on the worker pool (the
// calling thread works too), into events in the texts' order; stops at the
// first text in order that does not read. `interrupt` (may be null; made on
// this thread) is polled by every thread between two texts; once raised,
// the call ends with platform::interrupted() as failure and no events.
// REQUIRES: the texts stay alive and unchanged until the call returns.
ReadEvents deserialize_events(std::span<const std::string_view> texts, platform::Interrupt* interrupt);

// While it lives, the current thread reads for no NameBatch and has
// forgotten the ids its reading kept: code that is not the batch's, run
// between two of its texts (a signal handler), meets the batch's names as
// a thread outside it.
class OutsideNameBatch {
 public:
  OutsideNameBatch();
  OutsideNameBatch(const OutsideNameBatch&) = delete;
  OutsideNameBatch& operator=(const OutsideNameBatch&) = delete;

 private:
  platform::NameBatch::Reader::Pause pause_;
};

// The texts of a batch, in runs: `each_text(run, read)` calls `read(item,
// text)` for the texts of run number `run` in order, each with its item (a
// number that names it in a failure, ascending through the batch), until
// `read` returns false. May be called from any thread.
using EachText = absl::FunctionRef<void(size_t run, absl::FunctionRef<bool(size_t item, std::string_view text)> read)>;

// Takes the events of one run read by read_events, in order, and the items
// of their texts; may move the events out. Returns the failure that ends
// the reading (a refused event named by its text's item), or none.
using TakeEvents =
    absl::FunctionRef<std::optional<ItemFailure>(std::span<const size_t> items, std::vector<Event>& events)>;

// As deserialize_events, but over `n_runs` runs of texts, and the events go
// to `take` as they are read: run after run in order, one call at a time
// on whichever thread is free (so `take` must be safe to call from any
// thread), while the runs after it are read. Returns the first failure in
// the texts' order, or none: a text that does not read (`take` had the
// events before it first) or a refusal of `take` (no run after it is
// taken). Once `interrupt` is raised the call returns
// platform::interrupted() as failure, at item 0, whatever `take` had.
// `names` (may be null): the threads read for that batch, and `take` runs
// as one of its readers; refuse it to give back the names of events that
// are all dropped.
std::optional<ItemFailure> read_events(size_t n_runs, EachText each_text, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names = nullptr);
// The same over a list of texts, each named by its index.
// REQUIRES: the texts stay alive and unchanged until the call returns.
std::optional<ItemFailure> read_events(std::span<const std::string_view> texts, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names = nullptr);
// The same over the lines of a file, one text per line (the blank ones,
// nothing but JSON whitespace, skipped), each named by its line's number
// from 0. The lines are read in blocks, in order, as the threads come to
// them (a regular file's in ranges, by all the threads at once), and no
// more than a few blocks per thread ahead of the events taken, so that a
// file of any length is read in bounded memory. What ends the reading early
// (an error of the file, a file that shrank, a line too long;
// `lines.failure()` says which, at the same line) is a failure at the line
// it came to, after the texts before it.
std::optional<ItemFailure> read_events(platform::LineReader& lines, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names = nullptr);

}  // namespace veltrane::event
