// What the date functions of the language (their rows in the function
// table, ast/core.h) share beyond the calendar of platform/datetime.h and
// the clock of date_common.h. The rows' definitions take their arguments as
// evaluated (evaluation/families.cpp reads them and refuses other kinds).
//
// Dates are proleptic Gregorian without time zone; only the clock kinds use
// the local time zone (see date_common.h). Arithmetic is checked: a result
// outside the calendar's range is an error value, never a wrapped date.
//
// Thread safety: stateless; callable from concurrent evaluations.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/value.h"

namespace veltrane::evaluation::date {

// Date: `date` moved by `days`, forward or backward; leaving the calendar's
// range fails with "Date overflow: <date> moved by <shift> days leaves the
// calendar's range".
Result<value::Value> move_days(platform::Date date, int32_t days, bool forward);

// Int: the part named by `part` ("day", "month", "year") of `t`, else
// "Error extracting date part: Invalid date part: <part>".
Result<value::Value> date_part(std::string_view part, platform::DateTime t);

}  // namespace veltrane::evaluation::date
