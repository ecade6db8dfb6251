// The JSON form of values. Value's own reader and writer (from_json,
// write_json, ...), declared with Value, are defined in value_json.cpp;
// this header adds the JSON forms that are not a Value's: a kind's, and a
// JSON number's reading as an attribute value, which the event reader
// shares. In the namespace of value.h, whose companion it is.
#pragma once

#include "engine/platform/json.h"
#include "engine/platform/json_writer.h"
#include "engine/value.h"

namespace veltrane::value {

// The kind as a JSON string: its name in full ("NotCalculatedYet").
void write_json(platform::json::Writer& w, ValueType t);

// A JSON number as an attribute value reads it: integers (64-bit) and
// floats (double) are each rounded once to the nearest float; beyond the
// float range, infinity.
float to_float(const platform::json::Number& n);
// Whether to_float gives a finite float. The reader refuses the others, as
// the JSON reader refuses numbers beyond a double: an infinity would be
// written back as null and read back as None.
bool fits_float(const platform::json::Number& n);

}  // namespace veltrane::value
