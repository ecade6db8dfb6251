/*
 * Implements two date functions: shifting a date by a number of days, checked against the
 * calendar's bounds, and extracting a named part of a date-time as an integer. Both turn failures
 * into error results instead of returning out-of-range values.
 */
#include "engine/evaluation/date.h"

#include <string>
#include <string_view>

#include "engine/evaluation/date_common.h"

namespace veltrane::evaluation::date {

using platform::Date;
using value::Value;

Result<Value> move_days(Date date, int32_t days, bool forward) {
  // In 64 bits neither the negation of INT32_MIN nor the sum can overflow.
  const int64_t shift = forward ? int64_t(days) : -int64_t(days);
  const int64_t moved = int64_t(date.days_since_epoch()) + shift;
  // Both bounds are inclusive: a result equal to Date::min() or Date::max() is accepted, so the
  // cast to int32_t below only sees values between those bounds.
  if (moved < Date::min().days_since_epoch() || moved > Date::max().days_since_epoch()) {
    return fail("Date overflow: " + platform::format_date(date) + " moved by " + std::to_string(shift) +
                " days leaves the calendar's range");
  }
  return Value::Date(Date(int32_t(moved)));
}

Result<Value> date_part(std::string_view part, platform::DateTime t) {
  const Result<int32_t> n = date_common::eval_date_part_common(part, t);
  // The part extractor's own message is kept, with a prefix.
  if (!n) return fail("Error extracting date part: " + n.error().message());
  return Value::Int(*n);
}

}  // namespace veltrane::evaluation::date
