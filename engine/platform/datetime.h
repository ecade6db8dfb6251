// Calendar dates and zone-less date-times, and their fixed text forms.
//
// A Date counts days from 1970-01-01 (proleptic Gregorian, as
// std::chrono::sys_days); a DateTime counts seconds from 1970-01-01T00:00:00
// plus nanoseconds. Years outside 0..9999 are valid and print with a sign.
// Both are plain values (intentionally copyable), ordered chronologically.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/hash/hash.h"

namespace veltrane::platform {

class Date {
 public:
  constexpr Date() = default;
  constexpr explicit Date(int32_t days_since_epoch) : days_(days_since_epoch) {}
  explicit Date(std::chrono::sys_days d) : days_(d.time_since_epoch().count()) {}

  // None when the triple names no existing day.
  static std::optional<Date> from_ymd(int32_t year, uint32_t month, uint32_t day);

  int32_t days_since_epoch() const { return days_; }
  std::chrono::sys_days sys_days() const { return std::chrono::sys_days(std::chrono::days(days_)); }
  std::chrono::year_month_day ymd() const { return std::chrono::year_month_day(sys_days()); }
  int32_t year() const { return int(ymd().year()); }
  uint32_t month() const { return unsigned(ymd().month()); }
  uint32_t day() const { return unsigned(ymd().day()); }

  friend constexpr auto operator<=>(Date, Date) = default;
  template <typename H>
  friend H AbslHashValue(H h, Date d) { return H::combine(std::move(h), d.days_); }

 private:
  int32_t days_ = 0;
};

class DateTime {
 public:
  static constexpr int64_t kSecondsPerDay = 86400;
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr DateTime() = default;
  // REQUIRES: nanos < kNanosPerSecond.
  constexpr DateTime(int64_t seconds_since_epoch, uint32_t nanos)
      : secs_(seconds_since_epoch), nanos_(nanos) {}

  // REQUIRES: seconds_of_day < 86400, nanos < 1e9.
  static DateTime from_date(Date date, uint32_t seconds_of_day = 0, uint32_t nanos = 0) {
    return DateTime(int64_t(date.days_since_epoch()) * kSecondsPerDay + seconds_of_day, nanos);
  }
  // None when the parts name no existing date-time.
  static std::optional<DateTime> from_parts(int32_t year, uint32_t month, uint32_t day,
                                            uint32_t hour, uint32_t minute, uint32_t second,
                                            uint32_t nanos = 0);

  int64_t seconds_since_epoch() const { return secs_; }
  uint32_t nanos() const { return nanos_; }
  Date date() const;
  uint32_t seconds_of_day() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const DateTime& t) {
    return H::combine(std::move(h), t.secs_, t.nanos_);
  }

 private:
  int64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// "YYYY-MM-DD"; a year outside 0..9999 carries its sign and at least four
// digits ("+10000-01-01", "-0001-12-31").
void append_date(std::string& out, Date date);
// "HH:MM:SS", then "." and 3, 6 or 9 fraction digits only when nanos != 0
// (3 for whole milliseconds, 6 for whole microseconds, else 9).
void append_time(std::string& out, uint32_t seconds_of_day, uint32_t nanos);
// Date form, `separator` (' ' for the text form, 'T' for debug and JSON), time form.
void append_datetime(std::string& out, DateTime t, char separator);

std::string format_date(Date date);
std::string format_datetime(DateTime t, char separator);

// strftime-style reading of the whole `text` with `pattern`. Supported:
// %Y (optional sign, up to four digits... see datetime.cpp), %m %d %H %M %S
// (one or two digits), %.f (optional "." and 1..9 digits, further digits
// ignored), %b / %B (English month abbreviation / full name, any case),
// %% and literal characters. None when the text does not match in full or
// names no existing date-time. Fields the pattern lacks default to
// 1970-01-01T00:00:00.
std::optional<DateTime> parse_datetime(std::string_view text, std::string_view pattern);
// As parse_datetime, for patterns without time fields.
std::optional<Date> parse_date(std::string_view text, std::string_view pattern);

}  // namespace veltrane::platform
