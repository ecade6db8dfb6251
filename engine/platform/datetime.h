// Calendar dates and zone-less date-times, and their fixed text forms.
//
// A Date counts days from 1970-01-01 (proleptic Gregorian, as
// std::chrono::sys_days); a DateTime counts seconds from 1970-01-01T00:00:00
// plus nanoseconds. Years outside 0..9999 are valid and print with a sign.
// Both are plain values (intentionally copyable), ordered chronologically.
//
// The calendar's range is that of std::chrono::year: years kMinYear..kMaxYear.
// Readers refuse dates outside it; arithmetic that leaves it is the caller's
// to detect (Date::in_range).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/hash/hash.h"

namespace veltrane::platform {

inline constexpr int32_t kMinYear = -32767;
inline constexpr int32_t kMaxYear = 32767;

class Date {
 public:
  constexpr Date() = default;
  constexpr explicit Date(int32_t days_since_epoch) : days_(days_since_epoch) {}
  explicit Date(std::chrono::sys_days d) : days_(d.time_since_epoch().count()) {}

  // None when the triple names no existing day of the calendar's range.
  static std::optional<Date> from_ymd(int32_t year, uint32_t month, uint32_t day);
  // The first and last days of the calendar's range.
  static Date min();
  static Date max();
  bool in_range() const { return *this >= min() && *this <= max(); }

  int32_t days_since_epoch() const { return days_; }
  // REQUIRES (for the calendar parts below): in_range().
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

// strftime-style reading of the whole `text` with `pattern`.
//
// Specifiers:
//   %Y   year: one to four digits, or "+" / "-" followed by one or more
//        digits (the signed years the date form prints)
//   %m %d %H %M %S
//        one or two digits (leading zeros may be left out)
//   %.f  optional fraction of a second: "." and one to nine digits, further
//        digits ignored; matches nothing when no "." follows
//   %b %B %h
//        an English month name, full or three-letter, in any letter case
//   %F   %Y-%m-%d;  %T  %H:%M:%S;  %%  a literal "%"
// A whitespace character in the pattern matches any run of whitespace, none
// included (as strptime does); every other character matches itself.
//
// None when the text does not match in full, a field is given twice with
// different values, the pattern holds another specifier, or the fields name
// no existing date-time (seconds 0..59, years kMinYear..kMaxYear). Fields the
// pattern lacks default to 1970-01-01T00:00:00.
std::optional<DateTime> parse_datetime(std::string_view text, std::string_view pattern);
// As parse_datetime, keeping the date only.
std::optional<Date> parse_date(std::string_view text, std::string_view pattern);

}  // namespace veltrane::platform
