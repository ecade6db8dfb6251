// Routines shared by the date functions and the interpreter: the named part
// of a date-time, the clock (current local date-time and time of day), and
// the end-of-month test.
//
// The clock is read through one seam, `set_local_clock`, so tests can fix
// the instant; by default it is the system clock shifted by the offset of
// the process's local time zone at that instant.
//
// Thread safety: all functions may be called concurrently. set_local_clock
// may be called at any time; calls already reading the clock may still use
// the clock it replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/platform/datetime.h"
#include "engine/platform/error.h"

namespace veltrane::evaluation::date_common {

// "day", "month" or "year" (byte for byte, no case folding) of the date of
// `t`; any other text fails with "Invalid date part: " + part.
Result<int32_t> eval_date_part_common(std::string_view part, platform::DateTime t);

// A source of the current local date-time (no time zone attached).
using LocalClock = platform::DateTime (*)();

// The system clock in UTC plus the local time zone's offset at that
// instant, to the nanosecond.
platform::DateTime system_local_clock();

// Makes every clock reading go to `clock` and returns the clock it replaces.
// REQUIRES: clock != nullptr.
LocalClock set_local_clock(LocalClock clock);

// The current local date-time.
platform::DateTime eval_now_common();
// The current local time of day as "HH:MM:SS" (00..23, no fraction).
std::string eval_current_time_common();

// True when `date` is the last day of its month. REQUIRES: date.in_range().
bool is_end_of_month_common(platform::Date date);

}  // namespace veltrane::evaluation::date_common
