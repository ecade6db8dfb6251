// Reading the event time of an event's JSON.
#pragma once

#include "engine/platform/datetime.h"
#include "engine/platform/error.h"

namespace veltrane::platform::json {
class Node;
}

namespace veltrane::datetime_utils {

// The value of `event_time`: a JSON string without time-zone information, in
// one of the accepted patterns. Errors carry no position; the event reader
// adds it.
Result<platform::DateTime> deserialize_naive_date_time(const platform::json::Node& node);

}  // namespace veltrane::datetime_utils
