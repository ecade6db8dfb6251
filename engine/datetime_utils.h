// Reading the event time of an event's JSON.
//
// Thread safety: stateless; may be called concurrently.
#pragma once

#include <optional>
#include <string_view>

#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/json.h"

namespace veltrane::datetime_utils {

// The value of `event_time`: a JSON string without time-zone information, in
// one of the accepted patterns ("%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S",
// "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
// "%Y-%m-%dT%H:%M", "%Y-%m-%d", first match wins; the year is up to four
// digits without a sign, so every time read is one the event writer writes
// in a form that reads back). A non-string is an invalid-type error; the
// time-zone refusal and "Failed to parse date time" are placed just after
// the string's closing quote, as every error about a scalar is.
platform::json::ReadResult<platform::DateTime> deserialize_naive_date_time(const platform::json::Node& node);
// The date-time that text reads as, or none where the reader above refuses
// it (either way).
std::optional<platform::DateTime> parse_naive_date_time(std::string_view text);
// The date-time that text reads as, or the reader's refusal of it (its
// message alone, with no position).
Result<platform::DateTime> read_naive_date_time(std::string_view text);
// The message of the refusal of a date-time with a time zone.
std::string_view time_zone_refusal();
// The same through the patterns alone: parse_naive_date_time reads the
// common fixed-width forms in a faster pass first, and hands every other
// text to the patterns; both give the same answer for every text. Exposed
// for tests.
std::optional<platform::DateTime> parse_naive_date_time_by_patterns(std::string_view text);

}  // namespace veltrane::datetime_utils
