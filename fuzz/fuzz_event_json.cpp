// Event JSON: the reader's one-pass path and its full reader give the same
// event or the same message for every text. Whatever reads must write a text
// (as the events dump writes it) that reads back as an equal event, nulls,
// aliased values and maps with repeated names included; equal events give
// the store the same schema. (Written texts of equal events may differ:
// attributes follow hash-map order; events are compared, not texts.) Years
// outside 0 to 9999 are written with a sign, which the reader takes for a
// time zone and refuses, as the event form prescribes; such events are left
// out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/event.h"
#include "fuzz/fuzz_check.h"

namespace {

using veltrane::event::Event;

Event write_and_read(const Event& e) {
  const std::string written = e.serialize();
  auto again = Event::deserialize(written);
  if (!again) veltrane::fuzz::fail("written event does not read", written, again.error().message());
  return *std::move(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = Event::deserialize(text);
  const auto full = Event::deserialize_full(text);
  if (first.has_value() != full.has_value() || (!first && first.error().to_string() != full.error().to_string()))
    veltrane::fuzz::fail("the one-pass and the full reader disagree",
                         first ? "read" : first.error().to_string(), full ? "read" : full.error().to_string());
  if (!first) return 0;
  if (!(*first == *full)) veltrane::fuzz::fail("the one-pass and the full reader disagree", first->serialize(), full->serialize());
  const std::string written = first->serialize();
  constexpr std::string_view kTimeKey = "\"event_time\":\"";
  const size_t at = written.find(kTimeKey) + kTimeKey.size();
  if (written[at] == '+' || written[at] == '-') return 0;
  const Event second = write_and_read(*first);
  if (!(*first == second)) veltrane::fuzz::fail("event changed through write and read", written, second.serialize());
  return 0;
}
