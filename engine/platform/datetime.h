// Calendar dates and zone-less date-times, and their fixed text forms.
//
// A Date counts days from 1970-01-01 (proleptic Gregorian, as
// std::chrono::sys_days, which this header leaves to the .cpp files that
// compute with it); a DateTime counts seconds from 1970-01-01T00:00:00
// plus nanoseconds. Years outside 0..9999 are valid and print with a sign.
// Both are plain values (intentionally copyable), ordered chronologically.
//
// The calendar's range is that of std::chrono::year: years kMinYear..kMaxYear.
// Readers refuse dates outside it; arithmetic that leaves it is the caller's
// to detect (Date::in_range).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/platform/error.h"

namespace veltrane::platform {

inline constexpr int32_t kMinYear = -32767;
inline constexpr int32_t kMaxYear = 32767;

class Date {
 public:
  constexpr Date() = default;
  constexpr explicit Date(int32_t days_since_epoch) : days_(days_since_epoch) {}

  // None when the triple names no existing day of the calendar's range.
  static std::optional<Date> from_ymd(int32_t year, uint32_t month, uint32_t day);
  // The first and last days of the calendar's range.
  static Date min();
  static Date max();
  bool in_range() const { return *this >= min() && *this <= max(); }

  int32_t days_since_epoch() const { return days_; }
  // REQUIRES (for the calendar parts below): in_range().
  int32_t year() const;
  uint32_t month() const;
  uint32_t day() const;

  friend constexpr auto operator<=>(Date, Date) = default;
  // Hashing without the hash library's header: H is only used where one
  // hashes, which includes it.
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

// Calendar parts of a date. REQUIRES: date.in_range().
bool is_leap_year(int32_t year);
// 1..366.
uint32_t day_of_year(Date date);
// Monday 1 .. Sunday 7.
uint32_t iso_weekday(Date date);
// The ISO 8601 week: weeks begin on Monday and week 1 holds the year's first
// Thursday, so early January can lie in week 52 or 53 of the year before
// and late December in week 1 of the year after.
struct IsoWeek {
  int32_t year;   // may be one off the calendar year (even beyond kMinYear..kMaxYear)
  uint32_t week;  // 1..53
  friend bool operator==(const IsoWeek&, const IsoWeek&) = default;
};
IsoWeek iso_week(Date date);

// strftime-style formatting of a date alone.
//
// Specifiers:
//   %Y   the year as the date form prints it (signed outside 0..9999)
//   %C   year / 100 (floor), two digits;  %y  year mod 100, two digits
//   %m   month, two digits;  %b %h  "Jan";  %B  "January"
//   %d   day, two digits;  %e  day, padded with a space
//   %a   "Mon";  %A  "Monday";  %u  Monday 1 .. Sunday 7;  %w  Sunday 0 .. Saturday 6
//   %j   day of the year, three digits
//   %U   week of the year, weeks from Sunday, days before the first Sunday in week 0
//   %W   the same, weeks from Monday
//   %G   the ISO week's year (as %Y);  %g  its last two digits;  %V  the ISO week, two digits
//   %D %x  %m/%d/%y;  %F  %Y-%m-%d;  %v  %e-%b-%Y
//   %%  "%";  %n  a line break;  %t  a tab
// A "-", "_" or "0" between "%" and a numeric specifier drops the padding,
// pads with spaces or pads with zeros. Every other character is copied.
//
// Fails when the pattern asks for what a date does not have (a time of day
// or its parts, a fraction of a second, a time-zone offset or name), holds a
// specifier not listed here, or ends inside a specifier; the message names
// the specifier.
Result<std::string> format_date_pattern(Date date, std::string_view pattern);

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
