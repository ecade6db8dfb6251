#include "engine/event_json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/datetime_utils.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/json_read.h"
#include "engine/platform/json_writer.h"
#include "engine/platform/line_reader.h"
#include "engine/platform/ordered_runs.h"
#include "engine/platform/pool.h"
#include "engine/value_json.h"

namespace veltrane::event {

namespace json = platform::json;

// ---------------------------------------------------------------------------
// Reading.

namespace {

enum EventField : size_t { kEventType, kEventTime, kEntities, kEventId, kExperimentId, kAttrs, kFieldCount };

constexpr std::array<json::Field, kFieldCount> kEventFields = {{
    {"event_type", json::FieldRule::Required},
    {"event_time", json::FieldRule::Required},
    {"entities", json::FieldRule::Required},
    {"event_id", json::FieldRule::Optional},
    {"experiment_id", json::FieldRule::Optional},
    {"attrs", json::FieldRule::Optional},
}};

json::ReadResult<std::optional<std::string_view>> read_optional_str(const json::Node& n) {
  if (n.is_null()) return std::nullopt;
  return std::optional<std::string_view>(VT_TRY(json::read_str(n)));
}

json::ReadResult<void> read_entities(const json::Node& n, Event::Builder& out) {
  return json::read_map(n, [&](std::string_view type, const json::Node& id) -> json::ReadResult<void> {
    std::string_view text = VT_TRY(json::read_str(id));
    out.entity(type, text);
    return {};
  });
}

json::ReadResult<void> read_attrs(const json::Node& n, Event::Builder& out) {
  if (n.is_null()) {
    out.attrs_null();
    return {};
  }
  out.attrs_empty();
  return json::read_map(n, [&](std::string_view name, const json::Node& v) -> json::ReadResult<void> {
    json::ReadResult<Value> value = Value::from_json(v);
    if (!value) return json::read_fail(std::move(value).error());
    out.attribute(name, *std::move(value));
    return {};
  });
}

json::ReadResult<Event> read_event(const json::Node& root) {
  Event::Builder b;
  auto on_field = [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
    switch (EventField(field)) {
      case kEventType:
        b.event_type(VT_TRY(json::read_str(v)));
        return {};
      case kEventTime:
        b.event_time(VT_TRY(datetime_utils::deserialize_naive_date_time(v)));
        return {};
      case kEntities:
        b.clear_entities();
        return read_entities(v, b);
      case kEventId:
        b.event_id(VT_TRY(read_optional_str(v)));
        return {};
      case kExperimentId:
        b.experiment_id(VT_TRY(read_optional_str(v)));
        return {};
      case kAttrs:
        return read_attrs(v, b);
      case kFieldCount:
        break;
    }
    internal_failure("event reader: field index out of range");
  };
  VT_TRY(json::read_record(root, "struct Event", kEventFields, on_field));
  return b.build();
}

// The common texts read in one pass straight into the builder: the object
// form, each of the six fields at most once and no other member; strings of
// ASCII from the blank up, without escapes; attribute values null, booleans, numbers
// and strings. Whatever it accepts reads as the full reader reads it; any
// other text (every refused one among them) it leaves to that reader, which
// reads it again for its exact result or message.
class FastEventReader : json::Scanner {
 public:
  FastEventReader(std::string_view text, Event::Builder& b) : json::Scanner(text), b_(b) {}

  bool read() {
    uint32_t seen = 0;
    if (!open('{')) return false;
    if (!close('}')) {
      do {
        std::string_view name;
        if (!string(name) || !colon()) return false;
        const int field = field_of(name);
        if (field < 0 || (seen & (1u << field))) return false;
        seen |= 1u << field;
        if (!read_field(EventField(field))) return false;
      } while (comma());
      if (!close('}')) return false;
    }
    skip_ws();
    return at_end() && (seen & kRequired) == kRequired;
  }

 private:
  static constexpr uint32_t kRequired = [] {
    uint32_t mask = 0;
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kEventFields[i].rule == json::FieldRule::Required) mask |= 1u << i;
    }
    return mask;
  }();

  // Each name compared at its known length, which the compiler makes a
  // few loads rather than a call.
  template <EventField F>
  static bool is(std::string_view name) {
    constexpr std::string_view field = kEventFields[F].name;
    return name.size() == field.size() && std::memcmp(name.data(), field.data(), field.size()) == 0;
  }

  static int field_of(std::string_view name) {
    if (is<kEventType>(name)) return kEventType;
    if (is<kEventTime>(name)) return kEventTime;
    if (is<kEntities>(name)) return kEntities;
    if (is<kAttrs>(name)) return kAttrs;
    if (is<kEventId>(name)) return kEventId;
    if (is<kExperimentId>(name)) return kExperimentId;
    static_assert(kFieldCount == 6, "a field to name here");
    return -1;
  }

  bool read_field(EventField field) {
    std::string_view text;
    switch (field) {
      case kEventType:
        if (!string(text)) return false;
        b_.event_type(text);
        return true;
      case kEventTime: {
        if (!string(text)) return false;
        std::optional<DateTime> t = datetime_utils::parse_naive_date_time(text);
        if (!t) return false;
        b_.event_time(*t);
        return true;
      }
      case kEntities:
        return entities();
      case kEventId:
        return optional_string([&](std::optional<std::string_view> s) { b_.event_id(s); });
      case kExperimentId:
        return optional_string([&](std::optional<std::string_view> s) { b_.experiment_id(s); });
      case kAttrs:
        return attrs();
      case kFieldCount:
        break;
    }
    return false;
  }

  bool entities() {
    if (!open('{')) return false;
    if (close('}')) return true;
    do {
      std::string_view type, id;
      if (!string(type) || !colon() || !string(id)) return false;
      b_.entity(type, id);
    } while (comma());
    return close('}');
  }

  template <typename Set>
  bool optional_string(Set&& set) {
    if (literal("null")) {
      set(std::nullopt);
      return true;
    }
    std::string_view text;
    if (!string(text)) return false;
    set(text);
    return true;
  }

  bool attrs() {
    if (literal("null")) {
      b_.attrs_null();
      return true;
    }
    if (!open('{')) return false;
    b_.attrs_empty();
    if (close('}')) return true;
    do {
      std::string_view name;
      if (!string(name) || !colon() || !scalar(name)) return false;
    } while (comma());
    return close('}');
  }

  bool scalar(std::string_view name) {
    skip_ws();
    if (at_end()) return false;
    switch (rest().front()) {
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        b_.attribute_str(name, text);
        return true;
      }
      case 'n':
        if (!literal("null")) return false;
        b_.attribute_none(name);
        return true;
      case 't':
        if (!literal("true")) return false;
        b_.attribute_bool(name, true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        b_.attribute_bool(name, false);
        return true;
      default:
        return number(name);
    }
  }

  bool number(std::string_view name) {
    const std::string_view text = rest();
    const size_t len = json::number_token_length(text, 0);
    if (len == 0) return false;
    json::Number n;
    if (!json::parse_number(text.substr(0, len), n) || !value::fits_float(n)) return false;
    b_.attribute_num(name, value::to_float(n));
    advance(len);
    return true;
  }

  Event::Builder& b_;
};

}  // namespace

Result<Event> Event::deserialize(std::string_view text) {
  if (std::optional<Event> e = deserialize_one_pass(text)) return *std::move(e);
  return deserialize_full(text);
}

namespace {

// One builder per thread: its buffers outlive the event, so reading
// allocates the event's block alone.
Event::Builder& thread_builder() {
  thread_local Event::Builder builder;
  return builder;
}

// This thread reads for `names` (may be null) while it lives, and forgets
// the ids of the batch's names it kept as it ends.
class BatchReader {
 public:
  explicit BatchReader(platform::NameBatch* names) : reader_(names), names_(names) {}
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;
  ~BatchReader() {
    if (names_ != nullptr) thread_builder().forget_names();
  }

 private:
  platform::NameBatch::Reader reader_;
  platform::NameBatch* names_;
};

}  // namespace

OutsideNameBatch::OutsideNameBatch() {
  if (pause_.paused()) thread_builder().forget_names();
}

std::optional<Event> Event::deserialize_one_pass(std::string_view text) {
  // The full reader refuses texts past its 32-bit offsets.
  if (text.size() > json::kMaxTextSize) return std::nullopt;
  Builder& builder = thread_builder();
  // Left empty on every way out: build() empties it, and a text given up
  // on or a read that threw (memory ran out) must not leave a part of its
  // event to the next one.
  try {
    if (FastEventReader(text, builder).read()) return builder.build();
  } catch (...) {
    builder.clear();
    throw;
  }
  builder.clear();
  return std::nullopt;
}

Result<Event> Event::deserialize_full(std::string_view text) { return json::read<Event>(text, read_event); }

ReadEvents deserialize_events(std::span<const std::string_view> texts, platform::Interrupt* interrupt) {
  ReadEvents read;
  read.events.reserve(texts.size());
  read.failure = read_events(texts, interrupt, [&](std::span<const size_t>, std::vector<Event>& events) {
    std::move(events.begin(), events.end(), std::back_inserter(read.events));
    return std::optional<ItemFailure>();
  });
  if (interrupt != nullptr && interrupt->raised()) read.events.clear();
  return read;
}

std::optional<ItemFailure> read_events(std::span<const std::string_view> texts, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names) {
  // Runs of a few thousand texts: enough to amortise the hand-out, few
  // enough in flight that the first is taken soon and a failure stops the
  // threads soon.
  constexpr size_t kRun = 2048;
  const size_t n = texts.size();
  return read_events(
      (n + kRun - 1) / kRun,
      [&](size_t run, absl::FunctionRef<bool(size_t, std::string_view)> read) {
        for (size_t i = run * kRun; i < std::min(n, (run + 1) * kRun) && read(i, texts[i]); ++i) {
        }
      },
      interrupt, take, names);
}

namespace {

// Where read_batch finds the texts of its runs. Listed: `n_runs` runs, each
// read by whichever thread takes it.
struct ListedRuns {
  static constexpr bool kStreamed = false;
  struct Scratch {};
  size_t n_runs;
  EachText each_text;
  size_t slots() const { return n_runs; }
  // Returns how many items the run's texts span (0: they are named in the
  // whole batch already).
  size_t texts(size_t run, const Scratch&, absl::FunctionRef<bool(size_t, std::string_view)> read) {
    each_text(run, read);
    return 0;
  }
  void taken(size_t, size_t) {}
};

// The texts of a block of lines, each named by its line's number (the
// blank ones skipped); returns how many lines the block holds.
size_t block_texts(const platform::LineBlock& block, absl::FunctionRef<bool(size_t, std::string_view)> read) {
  const std::string_view all = block.text();
  size_t line = block.first_line();
  for (size_t at = 0; at < all.size(); ++line) {
    const size_t end = std::min(all.find('\n', at), all.size());
    const std::string_view text = all.substr(at, end - at);
    at = end + 1;
    if (std::all_of(text.begin(), text.end(), json::is_ws)) continue;
    if (!read(line, text)) break;
  }
  return line - block.first_line();
}

// The failure of a reading of lines, at its line.
std::optional<ItemFailure> line_failure(const platform::LineReader& lines,
                                        const std::optional<platform::LineReader::Failure>& f) {
  using Kind = platform::LineReader::Failure::Kind;
  if (!f || f->kind == Kind::Interrupted) return std::nullopt;
  switch (f->kind) {
    case Kind::System:
      return ItemFailure{f->line, Error(std::strerror(f->error_number))};
    case Kind::Shrank:
      return ItemFailure{f->line, Error("file shrank while it was read (from " + std::to_string(f->size_at_open) +
                                        " to " + std::to_string(f->size_now) + " bytes)")};
    case Kind::LineTooLong:
    case Kind::Interrupted:
      break;
  }
  return ItemFailure{f->line, Error("line longer than the longest event text, " +
                                    std::to_string(lines.limits().longest_line) + " bytes")};
}

// Streamed: the blocks of a file's lines, each filled by the thread that
// then reads its texts, one thread at a time and in run order, at most
// `ahead` runs past the first one not taken.
struct LineRuns {
  static constexpr bool kStreamed = true;
  static constexpr bool kFillsInTurn = true;
  using Scratch = platform::LineBlock;
  platform::LineReader& lines;
  size_t ahead;
  static constexpr size_t n_runs = std::numeric_limits<size_t>::max();  // until the end is met
  size_t slots() const { return ahead; }
  // Whether more runs may follow.
  bool fill(size_t, Scratch& block, platform::Interrupt* interrupt) { return lines.next(block, interrupt); }
  size_t texts(size_t, const Scratch& block, absl::FunctionRef<bool(size_t, std::string_view)> read) {
    block_texts(block, read);
    return 0;  // numbered in the file already
  }
  // What ended the lines early, as the failure of the last run's texts.
  std::optional<ItemFailure> failure(const Scratch&) const { return line_failure(lines, lines.failure()); }
  void taken(size_t, size_t) {}
};

// Ranged: the ranges of a regular file's lines, run r range r, each read
// by the thread that then reads its texts, many at once, at most `ahead`
// runs past the first one not taken. A range's lines are numbered from 0:
// the number of the lines before it is known once the runs before it are
// taken.
struct RangedRuns {
  static constexpr bool kStreamed = true;
  static constexpr bool kFillsInTurn = false;
  struct Scratch {
    platform::LineBlock block;
    std::optional<platform::LineReader::Failure> failure;
  };
  platform::LineReader& lines;
  size_t ahead;
  size_t n_runs;
  size_t slots() const { return ahead; }
  bool fill(size_t run, Scratch& scratch, platform::Interrupt* interrupt) {
    scratch.failure = lines.read_range(run, scratch.block, interrupt);
    return !scratch.failure;
  }
  size_t texts(size_t, const Scratch& scratch, absl::FunctionRef<bool(size_t, std::string_view)> read) {
    return block_texts(scratch.block, read);
  }
  std::optional<ItemFailure> failure(const Scratch& scratch) const { return line_failure(lines, scratch.failure); }
  void taken(size_t run, size_t lines_before) { lines.settle_range(run, lines_before); }
};

template <typename Runs>
std::optional<ItemFailure> read_batch(Runs& source, platform::Interrupt* interrupt, TakeEvents take,
                                       platform::NameBatch* names) {
  struct Run {
    std::vector<Event> events;
    std::vector<size_t> items;           // of the events' texts
    std::optional<ItemFailure> failure;  // of the text that ended the run early
    size_t span = 0;                     // items the texts span, when named from the run's start
    std::atomic<bool> read{false};
  };
  constexpr bool kStreamed = Runs::kStreamed;
  const size_t n_runs = source.n_runs;
  // A stream's runs take their slots in turn: run r the slot r % n_slots.
  const size_t n_slots = source.slots();
  const std::unique_ptr<Run[]> runs(new Run[n_slots]);
  auto run_at = [&](size_t r) -> Run& { return runs[kStreamed ? r % n_slots : r]; };
  // Runs are read in order, so they come ready about in the order they are
  // taken.
  platform::OrderedRuns order(n_runs);
  std::optional<ItemFailure> failure;  // guarded by the taking
  size_t items_before = 0;             // of the runs taken, guarded by the taking
  // A stream's runs are claimed in order: a thread takes the turn to fill
  // the next run once that run's slot is free (and, for a source that fills
  // in turn, once no other thread fills one), and waits for `turned` (a run
  // claimed, filled or taken) until then.
  std::mutex turns;
  std::condition_variable turned;
  bool filling = false;  // guarded by `turns`
  // Threads waiting for a turn, guarded by `turns`. A turn frees one thread
  // at a time, so each fill or take wakes one of them, and none when none
  // waits: waking them all for each run cost more than the reading saved.
  size_t waiting = 0;
  auto wake_one = [&](std::unique_lock<std::mutex>& turn) {
    const bool wake = waiting > 0;
    turn.unlock();
    if (wake) turned.notify_one();
  };
  auto is_read = [&](size_t r, std::memory_order o) { return run_at(r).read.load(o); };
  auto take_run = [&](size_t r) {
    Run& run = run_at(r);
    if (items_before > 0) {
      for (size_t& item : run.items) item += items_before;
      if (run.failure) run.failure->item += items_before;
    }
    source.taken(r, items_before);
    items_before += run.span;
    if (!run.events.empty()) failure = take(run.items, run.events);
    if (!failure && run.failure) failure = std::move(run.failure);
    std::vector<Event>().swap(run.events);  // what `take` left
    if constexpr (kStreamed) {
      run.items.clear();  // its room serves the slot's next run
    } else {
      std::vector<size_t>().swap(run.items);
    }
    run.failure.reset();
    run.span = 0;
    run.read.store(false, std::memory_order_relaxed);  // the slot is free
    return failure.has_value();
  };
  auto run_taken = [&](size_t) {
    if constexpr (kStreamed) {
      std::unique_lock turn(turns);
      wake_one(turn);
    }
  };
  auto take_runs = [&] { order.take_ready(is_read, take_run, run_taken, interrupt); };
  // Whether a thread that waits for run r's turn should give up: the
  // reading stops before r, or is interrupted. Polled between slices of its
  // wait, so that the calling thread sees Ctrl-C while it waits.
  const std::chrono::milliseconds slice{platform::LineReader::kWaitSliceMs};
  auto give_up = [&](size_t r) {
    return !order.reads(r) || order.stopped() || (interrupt != nullptr && interrupt->poll());
  };
  auto read_runs = [&] {
    const BatchReader reader(names);
    try {
      [[maybe_unused]] typename Runs::Scratch scratch;
      for (;;) {
        size_t r;
        bool last = false;
        if constexpr (kStreamed) {
          std::unique_lock turn(turns);
          auto my_turn = [&] {
            return (!Runs::kFillsInTurn || !filling) && order.next_run() < order.next_taken() + n_slots;
          };
          ++waiting;
          while (!turned.wait_for(turn, slice, my_turn)) {
            turn.unlock();
            const bool stop = give_up(order.next_run());
            turn.lock();
            if (stop) {
              --waiting;
              return;
            }
          }
          --waiting;
          r = order.next_run();
          if (!order.reads(r)) {
            // The others waiting find the end at once too.
            turn.unlock();
            turned.notify_all();
            return;
          }
          bool fill_interrupted;
          if constexpr (Runs::kFillsInTurn) {
            filling = true;
            turn.unlock();
            // A fill that throws leaves `filling` set: the other threads stop.
            last = !source.fill(r, scratch, interrupt);
            fill_interrupted = last && interrupt != nullptr && interrupt->raised();
            if (last) order.stop_reading_from(fill_interrupted ? 0 : r + 1);  // before the next turn
            turn.lock();
            filling = false;
            order.set_next_run(r + 1);
            wake_one(turn);
          } else {
            // The run is this thread's: the next is another's turn, if its
            // slot is free.
            order.set_next_run(r + 1);
            if (my_turn()) {
              wake_one(turn);
            } else {
              turn.unlock();
            }
            last = !source.fill(r, scratch, interrupt);
            fill_interrupted = last && interrupt != nullptr && interrupt->raised();
            if (last) order.stop_reading_from(fill_interrupted ? 0 : r + 1);
          }
          if (fill_interrupted) return;
        } else {
          r = order.claim();
          if (!order.reads(r)) return;
        }
        Run& run = run_at(r);
        // About as many events as the slot's run before: grown once.
        run.events.reserve(run.items.capacity());
        bool interrupted = false;
        run.span = source.texts(r, scratch, [&](size_t item, std::string_view text) {
          if (interrupt != nullptr && interrupt->poll()) {
            interrupted = true;
            return false;
          }
          Result<Event> event = Event::deserialize(text);
          if (!event) {
            run.failure.emplace(ItemFailure{item, std::move(event).error()});
            order.stop_reading_from(r + 1);
            return false;
          }
          run.events.push_back(std::move(*event));
          run.items.push_back(item);
          return true;
        });
        if (interrupted) {
          order.stop_reading_from(0);
          return;
        }
        if constexpr (kStreamed) {
          if (last && !run.failure) run.failure = source.failure(scratch);
        }
        run.read.store(true, std::memory_order_seq_cst);
        take_runs();
      }
    } catch (...) {
      // Memory ran out, or `take` threw: the other threads stop soon.
      order.stop();
      throw;
    }
  };
  platform::OrderedRuns::read_on_pool(interrupt, read_runs);
  // Every thread has ended: what no thread took is taken here.
  {
    const BatchReader reader(names);
    take_runs();
  }
  if (interrupt != nullptr && interrupt->raised()) return ItemFailure{0, platform::interrupted()};
  return failure;
}

}  // namespace

std::optional<ItemFailure> read_events(size_t n_runs, EachText each_text, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names) {
  ListedRuns runs{n_runs, each_text};
  return read_batch(runs, interrupt, take, names);
}

std::optional<ItemFailure> read_events(platform::LineReader& lines, platform::Interrupt* interrupt,
                                       TakeEvents take, platform::NameBatch* names) {
  // Four runs a thread: enough that a thread finds its next one ready to
  // fill while the one before it waits to be taken.
  const size_t ahead = 4 * platform::pool::thread_count();
  if (lines.ranged()) {
    RangedRuns runs{lines, ahead, lines.range_count()};
    std::optional<ItemFailure> failure = read_batch(runs, interrupt, take, names);
    // A read that began before the file was cut may see the cut page's
    // bytes as zeros, a text that then fails to read: in a file that has
    // shrunk since, whatever failed is the shrinking's failure.
    if (failure && !(interrupt != nullptr && interrupt->raised())) {
      if (std::optional<platform::LineReader::Failure> cut = lines.shrank(failure->item)) {
        return line_failure(lines, cut);
      }
    }
    return failure;
  }
  LineRuns runs{lines, ahead};
  return read_batch(runs, interrupt, take, names);
}

// ---------------------------------------------------------------------------
// Writing.

std::string Event::serialize() const {
  json::Writer w;
  auto optional_str = [&](const std::optional<std::string_view>& s) {
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  };
  w.start_object();
  w.key("event_type");
  w.string(event_type().view());
  w.key("event_time");
  w.string(platform::format_datetime(event_time(), 'T'));
  w.key("entities");
  w.start_object();
  for (const auto& [type, id] : entities()) {
    w.key(type.view());
    w.string(id);
  }
  w.end_object();
  w.key("event_id");
  optional_str(event_id());
  w.key("experiment_id");
  optional_str(experiment_id());
  w.key("attrs");
  if (has_attrs()) {
    w.start_object();
    for (const auto& [name, ref] : attrs()) {
      w.key(name.view());
      switch (ref.kind) {
        case AttributeRef::Kind::Missing:
        case AttributeRef::Kind::None: w.null(); break;
        case AttributeRef::Kind::Bool: w.boolean(ref.flag); break;
        case AttributeRef::Kind::Num: Value::Num(ref.num).write_json(w); break;
        case AttributeRef::Kind::Str: w.string(ref.str); break;
        case AttributeRef::Kind::Stored: ref.value->write_json_read_back(w); break;
      }
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

}  // namespace veltrane::event
