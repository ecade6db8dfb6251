/*
 * Tests for turning an Arrow C stream into events and for the failure each broken input gives.
 * Shape describes an array tree in plain values. Arrays turns a Shape into ArrowSchema and
 * ArrowArray structs and owns every byte and pointer list behind them. Stream serves one schema
 * and a list of batch Shapes through the ArrowArrayStream callbacks, and can be told to fail a
 * call. read_all passes that stream to read_events and collects the events and item numbers the
 * taker is handed, along with any failure.
 */
#include "engine/io/arrow_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/event_helpers.h"

namespace veltrane::arrow_events {
namespace {

using event::Event;

// An array and its field, as a producer hands them out; buffers point into
// the Arrays that made them, each allocated to its exact size, so that a
// read past one is a sanitizer's error.
struct Shape {
  // An Arrow C format string, such as "u" for utf8, "i" for int32, "+s" for a struct, "+l" for a
  // list or "vu" for a string view.
  std::string format;
  std::string name;
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;
  // The buffers in Arrow's order. A null validity buffer stands for no bitmap.
  std::vector<const void*> buffers;
  std::vector<Shape> children;
  std::vector<Shape> dictionary;  // none or one
};

// Every allocation lives in a deque, because emplace_back on a deque keeps earlier elements where
// they are. Pointers handed out into schemas_, arrays_ and the pointer lists therefore stay valid
// while more are built.
class Arrays {
 public:
  template <typename T>
  const void* data(std::vector<T> xs) {
    // Each buffer is its own vector of exactly the data's size. The memcpy is skipped for an empty
    // input, so a zero-size buffer is never copied from a null pointer.
    auto& bytes = bytes_.emplace_back(xs.size() * sizeof(T));
    if (!xs.empty()) std::memcpy(bytes.data(), xs.data(), bytes.size());
    return bytes.data();
  }
  const void* bits(std::vector<bool> xs) {
    // Bits are packed least significant first. For {true, false, true}, (3 + 7) / 8 gives one
    // byte, and bits 0 and 2 are set.
    std::vector<uint8_t> packed((xs.size() + 7) / 8);
    for (size_t i = 0; i < xs.size(); ++i) packed[i / 8] |= uint8_t(xs[i]) << (i % 8);
    return data(std::move(packed));
  }

  // Texts as utf8: validity (none), offsets, data.
  Shape utf8(std::string name, std::vector<std::string> texts) {
    // Offsets have one entry more than the texts. {"buy", "buy", "view"} gives {0, 3, 6, 10} over
    // the data "buybuyview".
    std::vector<int32_t> offsets{0};
    std::string all;
    for (const std::string& t : texts) {
      all += t;
      offsets.push_back(int32_t(all.size()));
    }
    // A utf8 array has no validity bitmap and no nulls, then its int32 offsets, then its character
    // data.
    return Shape{"u", std::move(name), int64_t(texts.size()), 0, 0,
                {nullptr, data(offsets), data(std::vector<char>(all.begin(), all.end()))}, {}, {}};
  }
  Shape i32(std::string name, std::vector<int32_t> xs, std::vector<bool> valid = {}) {
    const int64_t n = int64_t(xs.size());
    int64_t nulls = 0;
    // Each false in `valid` counts as one null. An empty `valid` means no bitmap and a null_count
    // of 0.
    for (bool v : valid) nulls += v ? 0 : 1;
    return Shape{"i", std::move(name), n, 0, nulls, {valid.empty() ? nullptr : bits(valid), data(std::move(xs))},
                {}, {}};
  }
  Shape structure(std::string name, int64_t n, std::vector<Shape> children) {
    // A struct carries only its validity buffer, left null, and its length is given rather than
    // taken from its children.
    return Shape{"+s", std::move(name), n, 0, 0, {nullptr}, std::move(children), {}};
  }
  // `offsets` has one entry per row plus one, so the length is its size minus 1. {0, 2, 3, 3}
  // gives three lists holding 2, 1 and 0 items.
  Shape list(std::string name, std::vector<int32_t> offsets, Shape items) {
    items.name = "item";
    return Shape{"+l", std::move(name), int64_t(offsets.size()) - 1, 0, 0, {nullptr, data(std::move(offsets))},
                {std::move(items)}, {}};
  }

  // Children are built first, so their pointers can fill this node's list. Format and name point
  // at the Shape's own strings, so that Shape must stay in place while the schema is read.
  ArrowSchema* schema(const Shape& s) {
    ArrowSchema& out = schemas_.emplace_back();
    auto& children = schema_lists_.emplace_back();
    for (const Shape& c : s.children) children.push_back(schema(c));
    out = ArrowSchema{s.format.c_str(), s.name.c_str(), nullptr, ARROW_FLAG_NULLABLE, int64_t(children.size()),
                      children.empty() ? nullptr : children.data(),
                      s.dictionary.empty() ? nullptr : schema(s.dictionary[0]), released<ArrowSchema>, nullptr};
    return &out;
  }
  // Built the same way as schema(). The buffer pointers are copied into buffer_lists_ so the array
  // has storage of its own for them, even after the Shape is edited.
  ArrowArray* array(const Shape& s) {
    ArrowArray& out = arrays_.emplace_back();
    auto& children = array_lists_.emplace_back();
    for (const Shape& c : s.children) children.push_back(array(c));
    auto& buffers = buffer_lists_.emplace_back(s.buffers);
    out = ArrowArray{s.length, s.null_count, s.offset, int64_t(buffers.size()), int64_t(children.size()),
                     buffers.empty() ? nullptr : buffers.data(), children.empty() ? nullptr : children.data(),
                     s.dictionary.empty() ? nullptr : array(s.dictionary[0]), released<ArrowArray>, nullptr};
    return &out;
  }

 private:
  // What the consumer releases is this fixture's to free.
  template <typename T>
  static void released(T* x) {
    // Only the release pointer is cleared, which marks the struct released. The memory stays with
    // Arrays until it is destroyed.
    x->release = nullptr;
  }
  std::deque<std::vector<uint8_t>> bytes_;
  std::deque<ArrowSchema> schemas_;
  std::deque<ArrowArray> arrays_;
  std::deque<std::vector<ArrowSchema*>> schema_lists_;
  std::deque<std::vector<ArrowArray*>> array_lists_;
  std::deque<std::vector<const void*>> buffer_lists_;
};

// A stream of batches of one schema; get_next fails at batch `fail_at`.
struct Stream {
  // Owns the memory behind the schema and every batch. Stream therefore has to outlive any
  // ArrowArrayStream made from it.
  Arrays arrays;
  Shape schema;
  std::vector<Shape> batches;
  size_t fail_at = SIZE_MAX;
  bool fail_schema = false;
  // The index of the next batch get_next serves. Tests reset it to 0 to read the same batches
  // again.
  size_t next = 0;

  // private_data is this Stream, so the callbacks reach it through of(). The Stream must not move
  // while the stream is in use.
  ArrowArrayStream stream() {
    return ArrowArrayStream{get_schema, get_next, last_error, [](ArrowArrayStream* s) { s->release = nullptr; },
                            this};
  }
  static Stream& of(ArrowArrayStream* s) { return *static_cast<Stream*>(s->private_data); }
  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    Stream& self = of(s);
    // The test expects this code to appear as "gave 22" in the failure message.
    if (self.fail_schema) return EINVAL;
    *out = *self.arrays.schema(self.schema);
    return 0;
  }
  static int get_next(ArrowArrayStream* s, ArrowArray* out) {
    Stream& self = of(s);
    // The failure check runs before the end check, so a fail_at equal to the batch count fails
    // instead of ending the stream.
    if (self.next == self.fail_at) return EIO;
    // Returning 0 with a released array is the Arrow stream's end-of-stream signal.
    if (self.next == self.batches.size()) {
      out->release = nullptr;
      return 0;
    }
    *out = *self.arrays.array(self.batches[self.next++]);
    return 0;
  }
  // One message serves both get_schema and get_next failures.
  static const char* last_error(ArrowArrayStream*) { return "the disk is gone"; }
};

// items[i] is the item number of events[i], as read_events reports it.
struct Read {
  std::vector<Event> events;
  std::vector<size_t> items;
  std::optional<ItemFailure> failure;
};

// The taker never refuses, so any failure comes from reading itself.
Read read_all(Stream& s, platform::Interrupt* interrupt = nullptr) {
  Read out;
  ArrowArrayStream stream = s.stream();
  // The taker is called once per handed-over group, with item numbers matching the events in
  // order.
  out.failure = read_events(stream, interrupt, [&](std::span<const size_t> items, std::vector<Event>& events) {
    out.items.insert(out.items.end(), items.begin(), items.end());
    for (Event& e : events) out.events.push_back(std::move(e));
    return std::optional<ItemFailure>();
  });
  return out;
}

// Three rows: event_type, event_time (texts), entities {user}, n (int32
// with a null), tags (a list of int32).
Shape good_batch(Arrays& a) {
  return a.structure(
      "", 3,
      {a.utf8("event_type", {"buy", "buy", "view"}),
       a.utf8("event_time", {"2024-01-01", "2024-01-02T10:00:00", "2024-01-03 00:00:01.5"}),
       a.structure("entities", 3, {a.utf8("user", {"u1", "u2", "u1"})}),
       a.i32("n", {1, 2, 3}, {true, false, true}),
       a.list("tags", {0, 2, 3, 3}, a.i32("", {7, 8, 9}))});
}

Stream good_stream(size_t n_batches = 1) {
  Stream s;
  // The schema is built from a batch Shape of its own, separate from the batches.
  s.schema = good_batch(s.arrays);
  for (size_t i = 0; i < n_batches; ++i) s.batches.push_back(good_batch(s.arrays));
  return s;
}

TEST(ArrowEvents, RowsReadAsTheirJsonTexts) {
  Stream s = good_stream(2);
  // The second batch starts one row in, as a slice does.
  s.batches[1].offset = 1;
  s.batches[1].length = 2;
  Read r = read_all(s);
  // Row 1's null n is left out of attrs entirely rather than written as null.
  ASSERT_FALSE(r.failure) << r.failure->error.to_string();
  const std::vector<Event> want = {
      test_support::event_from(
          R"({"event_type":"buy","event_time":"2024-01-01","entities":{"user":"u1"},"attrs":{"n":1,"tags":[7,8]}})"),
      test_support::event_from(
          R"({"event_type":"buy","event_time":"2024-01-02T10:00:00","entities":{"user":"u2"},"attrs":{"tags":[9]}})"),
      test_support::event_from(
          R"({"event_type":"view","event_time":"2024-01-03 00:00:01.5","entities":{"user":"u1"},"attrs":{"n":3,"tags":[]}})"),
  };
  EXPECT_EQ(r.events, (std::vector<Event>{want[0], want[1], want[2], want[1], want[2]}));
  EXPECT_EQ(r.items, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// Each case breaks one thing a producer declares; reading must fail with
// the message, never read out of bounds.
TEST(ArrowEvents, MalformedArraysFailAtTheirRow) {
  // `row` is the failing row within the broken batch. The good batch read before it supplies items
  // 0 to 2, so the item expected is 3 + row.
  struct Case {
    const char* what;
    std::function<void(Arrays&, Shape&)> breaks;
    size_t row;
    const char* message;
  };
  auto offsets = [](Arrays& a, std::vector<int32_t> xs) { return a.data(std::move(xs)); };
  // Offsets are checked pair by pair. {0, 3, 9, 7} fails at row 1, whose end 9 passes the last
  // offset 7. The list case {0, 2, 3, 4} fails at row 2, whose end 4 passes the three items.
  const std::vector<Case> cases = {
      {"text offsets past the end", [&](Arrays& a, Shape& b) { b.children[0].buffers[1] = offsets(a, {0, 3, 9, 7}); },
       1, "column event_type: malformed array (text offsets out of range)"},
      {"text offsets going back", [&](Arrays& a, Shape& b) { b.children[0].buffers[1] = offsets(a, {0, 3, 2, 7}); },
       1, "column event_type: malformed array (text offsets out of range)"},
      {"negative text offset", [&](Arrays& a, Shape& b) { b.children[0].buffers[1] = offsets(a, {-4, 3, 6, 10}); },
       0, "column event_type: malformed array (text offsets out of range)"},
      {"text data missing", [](Arrays&, Shape& b) { b.children[0].buffers[2] = nullptr; }, 0,
       "column event_type: malformed array (text data missing)"},
      {"offsets missing", [](Arrays&, Shape& b) { b.children[1].buffers[1] = nullptr; }, 0,
       "column event_time: malformed array (buffer missing)"},
      {"buffer count", [](Arrays&, Shape& b) { b.children[3].buffers.pop_back(); }, 0,
       "column n: malformed array (buffer count)"},
      {"child count", [](Arrays&, Shape& b) { b.children[2].children.clear(); }, 0,
       "column entities: malformed array (child count)"},
      {"columns missing", [](Arrays&, Shape& b) { b.children.pop_back(); }, 0,
       "the record batch: malformed array (child count)"},
      {"column shorter than the batch", [](Arrays&, Shape& b) { b.children[3].length = 2; }, 0,
       "column n: malformed array (shorter than its parent)"},
      {"struct child shorter", [](Arrays&, Shape& b) { b.children[2].children[0].length = 1; }, 0,
       "column entities.user: malformed array (shorter than its parent)"},
      {"nulls without a bitmap", [](Arrays&, Shape& b) { b.children[3].buffers[0] = nullptr; }, 0,
       "column n: malformed array (nulls without a validity bitmap)"},
      {"negative length", [](Arrays&, Shape& b) { b.children[3].length = -1; }, 0,
       "column n: malformed array (length or offset)"},
      {"negative offset", [](Arrays&, Shape& b) { b.offset = -1; }, 0,
       "the record batch: malformed array (length or offset)"},
      {"list past its items", [&](Arrays& a, Shape& b) { b.children[4].buffers[1] = offsets(a, {0, 2, 3, 4}); }, 2,
       "column tags: malformed array (list offsets out of range)"},
      {"list offsets going back", [&](Arrays& a, Shape& b) { b.children[4].buffers[1] = offsets(a, {0, 2, 1, 3}); },
       1, "column tags: malformed array (list offsets out of range)"},
      {"a released column", [](Arrays&, Shape&) {}, 0, "column n: malformed array (released or missing)"},
      {"not UTF-8", [](Arrays& a, Shape& b) { b.children[0] = a.utf8("event_type", {"buy", "b\xff", "x"}); }, 1,
       "column event_type: text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty stream is made first, so both batches below are built into the same Arrays.
    Stream s = good_stream(0);
    // A batch before the broken one, whose rows come first.
    s.batches.push_back(good_batch(s.arrays));
    // The broken batch is built with the same Arrays as the rest, so buffers the case adds live as
    // long as the stream.
    Shape broken = good_batch(s.arrays);
    c.breaks(s.arrays, broken);
    s.batches.push_back(broken);
    ArrowArrayStream stream = s.stream();
    Read r;
    // Column n is taken here as released. After the second batch is served, next is 2, and
    // children[3] of that batch has its release cleared before reading sees it.
    if (std::string_view(c.what) == "a released column") {
      // Released by its producer before it was handed out.
      struct Releasing {
        static int get_next(ArrowArrayStream* st, ArrowArray* out) {
          const int code = Stream::get_next(st, out);
          if (code == 0 && out->release != nullptr && Stream::of(st).next == 2) out->children[3]->release = nullptr;
          return code;
        }
      };
      stream.get_next = Releasing::get_next;
    }
    // Events are moved out as they come, to show which rows were delivered before the failure.
    r.failure = read_events(stream, nullptr, [&](std::span<const size_t>, std::vector<Event>& events) {
      r.events.insert(r.events.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
      return std::optional<ItemFailure>();
    });
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->item, 3 + c.row);
    EXPECT_EQ(r.failure->error.to_string(), c.message);
    // The rows before the failure were handed over, as texts before a bad one are.
    EXPECT_EQ(r.events.size(), 3 + c.row);
  }
}

TEST(ArrowEvents, DictionariesAndViewsCheckTheirIndexes) {
  Stream s;
  Arrays& a = s.arrays;
  // Index 5 is outside the two-entry dictionary, so row 2 fails while rows 0 and 1 read "buy" and
  // "view".
  Shape types = a.i32("event_type", {0, 1, 5});
  types.dictionary.push_back(a.utf8("", {"buy", "view"}));
  // Views: "short" in place; a long text in data buffer 0 at offset 2; one
  // that reaches past its buffer.
  auto view = [](int32_t length, int32_t buffer, int32_t offset, const char* inline_text) {
    // Each view takes 16 bytes, with the length first. Up to 12 bytes sit inline from byte 4. A
    // longer text puts a data buffer index at byte 8 and an offset at byte 12, and its 4-byte
    // prefix is left zero.
    std::vector<uint8_t> v(16);
    std::memcpy(v.data(), &length, 4);
    if (length <= 12) {
      std::memcpy(v.data() + 4, inline_text, size_t(length));
    } else {
      std::memcpy(v.data() + 8, &buffer, 4);
      std::memcpy(v.data() + 12, &offset, 4);
    }
    return v;
  };
  std::vector<uint8_t> views;
  // The third view asks for 13 bytes at offset 12 of a 24-byte text. 12 + 13 = 25 reaches one byte
  // past the buffer.
  for (auto v : {view(5, 0, 0, "short"), view(13, 0, 2, ""), view(13, 0, 12, "")}) {
    views.insert(views.end(), v.begin(), v.end());
  }
  const std::string text = "..a user of many names..";
  // The buffers are no validity, the views, one data buffer, and then an int64 buffer giving each
  // data buffer's size.
  Shape users{"vu", "user", 3, 0, 0,
             {nullptr, a.data(views), a.data(std::vector<char>(text.begin(), text.end())),
              a.data(std::vector<int64_t>{int64_t(text.size())})},
             {}, {}};
  s.schema = a.structure("", 3,
                         {types, a.utf8("event_time", {"2024-01-01", "2024-01-01", "2024-01-01"}),
                          a.structure("entities", 3, {users})});
  // The schema Shape also serves as the only batch.
  s.batches.push_back(s.schema);
  Read r = read_all(s);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->item, 2u);
  EXPECT_EQ(r.failure->error.to_string(), "column event_type: malformed array (dictionary index out of range)");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].entities().find("user"), "short");
  EXPECT_EQ(r.events[1].entities().find("user"), "a user of man");
  EXPECT_EQ(r.events[1].event_type().view(), "view");

  // The index in range, the view past its buffer.
  s.batches[0].children[0].buffers[1] = a.data(std::vector<int32_t>{0, 1, 1});
  // Rewinds the stream so the same Stream serves its batch again.
  s.next = 0;
  r = read_all(s);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->item, 2u);
  EXPECT_EQ(r.failure->error.to_string(), "column entities.user: malformed array (text view out of range)");
}

TEST(ArrowEvents, StreamsThatFailAndSchemasThatDoNotFit) {
  Stream s = good_stream(3);
  // Batches 0 and 1 are served and the third get_next fails. No row is to blame, so the failure
  // item is kNoRow.
  s.fail_at = 2;
  Read r = read_all(s);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->item, kNoRow);
  EXPECT_EQ(r.failure->error.to_string(), "the Arrow stream failed (get_next gave 5): the disk is gone");
  EXPECT_TRUE(r.events.empty());  // nothing is read before every batch came

  s = good_stream(1);
  s.fail_schema = true;
  r = read_all(s);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->error.to_string(), "the Arrow stream failed (get_schema gave 22): the disk is gone");

  struct Case {
    std::function<void(Arrays&, Shape&)> breaks;
    const char* message;
  };
  // Each case edits only the schema Shape, while the batches keep the good one. Each failure is
  // therefore found from the schema alone, before any row, and its item is kNoRow.
  const std::vector<Case> cases = {
      {[](Arrays&, Shape& s) { s.format = "i"; }, "the record batch: malformed schema (children)"},
      {[](Arrays&, Shape& s) { s.children[3].format = "+w:x"; }, "column n: unknown Arrow format '+w:x'"},
      {[](Arrays&, Shape& s) { s.children[3].format = "tDm"; }, "column n: duration (Arrow format 'tDm') has no JSON kind"},
      {[](Arrays&, Shape& s) { s.children[4].children.clear(); }, "column tags: malformed schema (children)"},
      {[](Arrays&, Shape& s) { s.children.erase(s.children.begin()); }, "no column event_type"},
      {[](Arrays& a, Shape& s) { s.children[3].dictionary.push_back(a.utf8("", {})); s.children[3].format = "u"; },
       "column n: malformed schema (dictionary index)"},
      {[](Arrays& a, Shape& s) {
         // Seventy lists, each with offsets {0} and so zero rows, are wrapped around an empty
         // int32 to nest past the limit.
         Shape deep = a.i32("", {});
         for (int i = 0; i < 70; ++i) deep = a.list("", {0}, deep);
         s.children.push_back(deep);
       },
       "nested more than 64 deep"},
  };
  for (const Case& c : cases) {
    // A fresh stream per case, because the previous case edited its schema.
    s = good_stream(1);
    c.breaks(s.arrays, s.schema);
    r = read_all(s);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->item, kNoRow);
    EXPECT_THAT(r.failure->error.to_string(), ::testing::HasSubstr(c.message));
  }
}

TEST(ArrowEvents, AnInterruptOrARefusalOfTheTakerEndsTheReading) {
  Stream s = good_stream(2);
  // This interrupt reports true on every check, so reading stops at item 0 before any event is
  // handed over.
  platform::Interrupt interrupt([] { return true; });
  ASSERT_TRUE(interrupt.check());
  Read r = read_all(s, &interrupt);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->item, 0u);
  EXPECT_TRUE(r.events.empty());

  s = good_stream(2);
  ArrowArrayStream stream = s.stream();
  size_t calls = 0;
  // The taker refuses the first group it gets, blaming its second item. Reading ends there, so the
  // taker is called only once across the two batches.
  std::optional<ItemFailure> failure =
      read_events(stream, nullptr, [&](std::span<const size_t> items, std::vector<Event>&) {
        ++calls;
        return std::optional<ItemFailure>(ItemFailure{items[1], Error("refused")});
      });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->item, 1u);
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace veltrane::arrow_events
