// Events for tests: built field by field, or read from their JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "engine/event.h"
#include "engine/platform/datetime.h"

namespace veltrane::test_support {

// An event of type "T" at `t` with event id `id`, no entities, no attributes.
inline event::Event ev(std::string id, platform::DateTime t) {
  return event::Event::Builder().event_type("T").event_time(t).event_id(id).build();
}

// The event the JSON text reads as; a failure of the test, and an empty
// event, when it does not read.
inline event::Event event_from(std::string_view json) {
  Result<event::Event> e = event::Event::deserialize(json);
  if (!e) ADD_FAILURE() << e.error().to_string() << " in " << json;
  return e ? *std::move(e) : event::Event{};
}

}  // namespace veltrane::test_support
