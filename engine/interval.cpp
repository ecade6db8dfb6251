/*
 * Names, parses and prints the parts of a query's time window, and turns a window into concrete
 * start and end date-times relative to a reference time t. Enum names come from tables indexed by
 * the enum's value, and a compile-time check ties each table's length to the enum's last member;
 * some of the tables also serve parsing. Fixed-unit shifts are done in 128-bit nanoseconds and
 * keyword windows in whole calendar days. Results that leave the date range end in
 * internal_failure rather than wrapping. An absent start or end marks an open edge.
 */
#include "engine/interval.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "engine/platform/debug.h"
#include "engine/platform/json_read.h"

namespace veltrane::interval {
namespace {

// Indexed by the enum value. The static_assert below ties the length to the last enumerator, so
// adding one without its name fails to compile.
constexpr std::array<std::string_view, kDirectionCount> kDirectionNames = {"Next", "Last", "Previous"};
static_assert(kDirectionNames.size() == size_t(Direction::Previous) + 1);

constexpr std::array<std::string_view, kOpenDirectionCount> kOpenDirectionNames = {"Past", "Future"};
static_assert(kOpenDirectionNames.size() == size_t(OpenDirection::Future) + 1);

constexpr std::array<std::string_view, kUnitCount> kUnitNames = {"Millisecond", "Second", "Minute",
                                                                 "Hour",        "Day",    "Week"};
static_assert(kUnitNames.size() == size_t(Unit::Week) + 1);

// Holds the six unit names of kUnitNames in the same order, plus All. date_part_from_json turns a
// variant index straight into a DatePart through this order.
constexpr std::array<std::string_view, kDatePartCount> kDatePartNames = {
    "Millisecond", "Second", "Minute", "Hour", "Day", "Week", "All"};
static_assert(kDatePartNames.size() == size_t(DatePart::All) + 1);

// Per keyword: its name, then the texts it is read from.
struct KeywordInfo {
  std::string_view name;
  // Lookup skips empty slots, so a keyword may list fewer than four spellings. Matching is exact,
  // so mixed forms such as "yTd" are not read.
  std::array<std::string_view, 4> texts;  // unused slots are empty
};
constexpr std::array<KeywordInfo, kKeywordIntervalCount> kKeywords = {{
    {"YTD", {"ytd", "Ytd", "YTD"}},
    {"MTD", {"mtd", "Mtd", "MTD"}},
    {"WTD", {"wtd", "Wtd", "WTD"}},
    {"Yesterday", {"yesterday", "Yesterday", "YESTERDAY"}},
    {"LastWeek", {"lastweek", "LastWeek", "LASTWEEK"}},
    {"LastMonth", {"lastmonth", "LastMonth", "LASTMONTH"}},
    {"LastQuarter", {"lastquarter", "LastQuarter", "LASTQUARTER"}},
    {"LastYear", {"lastyear", "LastYear", "LASTYEAR"}},
    {"SameDayLastWeek", {"samedaylastweek", "SameDayLastWeek", "SAMEDAYLASTWEEK"}},
    {"SameDayLastMonth", {"samedaylastmonth", "SameDayLastMonth", "SAMEDAYLASTMONTH"}},
    {"SameDayLastYear", {"samedaylastyear", "SameDayLastYear", "SAMEDAYLASTYEAR"}},
    {"Tomorrow", {"tomorrow", "Tomorrow", "TOMORROW"}},
    {"NextWeek", {"nextweek", "NextWeek", "NEXTWEEK"}},
    {"NextMonth", {"nextmonth", "NextMonth", "NEXTMONTH"}},
    {"NextQuarter", {"nextquarter", "NextQuarter", "NEXTQUARTER"}},
    {"NextYear", {"nextyear", "NextYear", "NEXTYEAR"}},
    {"SameDayNextWeek", {"samedaynextweek", "SameDayNextWeek", "SAMEDAYNEXTWEEK"}},
    {"SameDayNextMonth", {"samedaynextmonth", "SameDayNextMonth", "SAMEDAYNEXTMONTH"}},
    {"SameDayNextYear", {"samedaynextyear", "SameDayNextYear", "SAMEDAYNEXTYEAR"}},
    // The grammar's word (lower-cased by the window builder) besides the
    // business-day spellings.
    {"NextWorkDay", {"nextbusinessday", "NextBusinessDay", "NEXTBUSINESSDAY", "nextworkday"}},
    {"PreviousWorkDay", {"previousbusinessday", "PreviousBusinessDay", "PREVIOUSBUSINESSDAY", "previousworkday"}},
}};
static_assert(kKeywords.size() == size_t(KeywordInterval::PreviousWorkDay) + 1);

void append_u64(std::string& out, uint64_t n) { platform::debug_append(out, n); }

}  // namespace

std::string_view name(Direction d) { return kDirectionNames[size_t(d)]; }
std::string_view name(OpenDirection d) { return kOpenDirectionNames[size_t(d)]; }
std::string_view name(Unit u) { return kUnitNames[size_t(u)]; }
std::string_view name(KeywordInterval k) { return kKeywords[size_t(k)].name; }
std::string_view name(DatePart p) { return kDatePartNames[size_t(p)]; }

std::string_view name(NewInterval::Kind k) {
  // Must follow the order of NewInterval::Kind; the second assertion also matches the count
  // against the alternatives of Repr.
  static constexpr std::array<std::string_view, kNewIntervalKindCount> kNames = {
      "FixedInterval", "DirectionOnly", "OffsetInterval", "BetweenDatesExpressions", "SessionBasedMax",
      "SessionBasedAttr", "SinceEvent", "KeywordDate", "EventBased", "EventCountBased"};
  static_assert(kNames.size() == size_t(NewInterval::Kind::EventCountBased) + 1);
  static_assert(std::variant_size_v<NewInterval::Repr> == kNewIntervalKindCount);
  return kNames[size_t(k)];
}

// Case-insensitive for ASCII letters and tolerant of any number of trailing s: "Hours" and
// "HOURSS" both reduce to hour and give Unit::Hour, while "s" or "" leave an empty word and give
// nullopt.
std::optional<Unit> unit_from_str(std::string_view text) {
  std::string word(text);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  while (!word.empty() && word.back() == 's') word.pop_back();
  if (word.empty()) return std::nullopt;
  for (size_t i = 0; i < kUnitNames.size(); ++i) {
    std::string lower(kUnitNames[i]);
    lower[0] = char(lower[0] - 'A' + 'a');
    if (word == lower) return Unit(i);
  }
  return std::nullopt;
}

// Linear scan over every listed spelling; a text that matches none gives the error "Matching
// variant not found".
Result<KeywordInterval> keyword_interval_from_str(std::string_view text) {
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    for (std::string_view t : kKeywords[i].texts) {
      if (!t.empty() && t == text) return KeywordInterval(i);
    }
  }
  return fail("Matching variant not found");
}

platform::json::ReadResult<DatePart> date_part_from_json(const platform::json::Node& node) {
  namespace json = platform::json;
  // Built once at compile time from kDatePartNames, every entry a unit-shaped variant, so the
  // index read_variant reports equals the DatePart value.
  static constexpr std::array<json::Variant, kDatePartCount> kVariants = [] {
    std::array<json::Variant, kDatePartCount> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = json::Variant{kDatePartNames[i], json::VariantShape::Unit};
    return out;
  }();
  // Overwritten by the callback; on a read error VT_TRY returns before this value is used.
  DatePart part = DatePart::All;
  VT_TRY(json::read_variant(node, kVariants, [&](size_t index, const json::Node*) -> json::ReadResult<void> {
    part = DatePart(index);
    return {};
  }));
  return part;
}

// --- debug forms --------------------------------------------------------------

void debug_append(std::string& out, Direction d) { out += name(d); }
void debug_append(std::string& out, OpenDirection d) { out += name(d); }
void debug_append(std::string& out, Unit u) { out += name(u); }
void debug_append(std::string& out, KeywordInterval k) { out += name(k); }
void debug_append(std::string& out, DatePart p) { out += name(p); }

// Labels are printed as written here, with the count under the label int, for example
// FixedInterval { direction: Last, int: 3, unit: Day }.
void debug_append(std::string& out, const FixedInterval& x) {
  out += "FixedInterval { direction: ";
  debug_append(out, x.direction);
  out += ", int: ";
  append_u64(out, x.count);
  out += ", unit: ";
  debug_append(out, x.unit);
  out += " }";
}

void debug_append(std::string& out, const OffsetInterval& x) {
  out += "OffsetInterval { start: ";
  platform::debug_append(out, x.start);
  out += ", end: ";
  platform::debug_append(out, x.end);
  out += " }";
}

void debug_append(std::string& out, const SessionBasedMax& x) {
  out += "SessionBasedMax { direction: ";
  debug_append(out, x.direction);
  out += ", session_count: ";
  platform::debug_append(out, x.session_count);
  out += ", max_inactive_time: ";
  append_u64(out, x.max_inactive_time);
  out += " }";
}

void debug_append(std::string& out, const SessionBasedAttr& x) {
  out += "SessionBasedAttr { direction: ";
  debug_append(out, x.direction);
  out += ", attr_name: ";
  platform::debug_append(out, std::string_view(x.attr_name));
  out += " }";
}

void debug_append(std::string& out, const SinceEvent& x) {
  out += "SinceEvent { direction: ";
  debug_append(out, x.direction);
  out += ", event_condition: ";
  platform::debug_append(out, std::string_view(x.event_condition));
  out += " }";
}

void debug_append(std::string& out, const EventBased& x) {
  out += "EventBased { direction: ";
  debug_append(out, x.direction);
  out += ", event_count: ";
  append_u64(out, x.event_count);
  out += " }";
}

void debug_append(std::string& out, const EventCountBased& x) {
  out += "EventCountBased { event_count: ";
  append_u64(out, x.event_count);
  out += ", condition: ";
  platform::debug_append(out, std::string_view(x.condition));
  out += " }";
}

// ---------------------------------------------------------------------------
// Materialisation

namespace {

using platform::Date;
using platform::DateTime;

constexpr int64_t kNanosPerSecond = DateTime::kNanosPerSecond;

// Widened to 128 bits so that seconds times 10^9 cannot overflow for any date; nanos() adds the
// fraction within the second.
__int128 to_nanos(DateTime t) { return __int128(t.seconds_since_epoch()) * kNanosPerSecond + t.nanos(); }

// Midnight of the calendar's first day .. midnight after its last day.
bool in_calendar(__int128 nanos) {
  // Both limits are recomputed on each call. The upper limit is exclusive: the midnight that ends
  // Date::max().
  return nanos >= to_nanos(DateTime::from_date(Date::min())) &&
         nanos < to_nanos(DateTime::from_date(Date(Date::max().days_since_epoch() + 1)));
}

// Floor division: C++ division truncates toward zero, so a negative remainder is moved into
// 0..10^9-1 by borrowing one second. Example: -1 ns gives secs 0 and rest -1, then secs -1 and
// rest 999999999.
DateTime from_nanos(__int128 nanos) {
  __int128 secs = nanos / kNanosPerSecond;
  __int128 rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  }
  return DateTime(int64_t(secs), uint32_t(rest));
}

// Nanoseconds per unit. Week is the largest at 6.048e14, the figure the product bound in shift
// relies on.
int64_t unit_nanos(Unit u) {
  switch (u) {
    case Unit::Millisecond: return 1'000'000;
    case Unit::Second: return kNanosPerSecond;
    case Unit::Minute: return 60 * kNanosPerSecond;
    case Unit::Hour: return 3600 * kNanosPerSecond;
    case Unit::Day: return 86400 * kNanosPerSecond;
    case Unit::Week: return 7 * 86400 * kNanosPerSecond;
  }
  internal_failure("unit out of range");
}

// t moved by count units forwards (sign 1) or backwards (sign -1). The
// product fits: 2^64 * 6.048e14 < 2^127.
DateTime shift(DateTime t, uint64_t count, Unit unit, int sign) {
  // Example: count 3 with Day gives by = 3 * 86400 * 10^9 = 2.592e14 ns. A result outside
  // in_calendar ends in internal_failure instead of being converted.
  const __int128 by = __int128(count) * unit_nanos(unit);
  const __int128 moved = sign > 0 ? to_nanos(t) + by : to_nanos(t) - by;
  if (!in_calendar(moved)) internal_failure("The window leaves the range of dates");
  return from_nanos(moved);
}

// The sum is taken in 64 bits and clamped into int32 before the Date is built. A clamped value
// then differs from n, so both overflow and dates outside the calendar fail instead of wrapping.
Date add_days(Date d, int64_t days) {
  const int64_t n = int64_t(d.days_since_epoch()) + days;
  const Date out(int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)));
  if (n != out.days_since_epoch() || !out.in_range()) internal_failure("The window leaves the range of dates");
  return out;
}

Date ymd_or_fail(int32_t year, int32_t month, uint32_t day, const char* message) {
  // Months counted past December or before January roll into the next or
  // previous years.
  int32_t y = year + (month - 1 >= 0 ? (month - 1) / 12 : -((12 - month) / 12));
  // Example: month 0 gives year - 1 and m = 12, month 14 gives year + 1 and m = 2, and month -11
  // gives year - 1 and m = 1. The double modulo keeps m in 1..12 for negative months.
  int32_t m = ((month - 1) % 12 + 12) % 12 + 1;
  std::optional<Date> d = Date::from_ymd(y, uint32_t(m), day);
  if (!d) internal_failure(message);
  return *d;
}

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int64_t weekday(Date d) { return ((int64_t(d.days_since_epoch()) + 3) % 7 + 7) % 7; }

DateTime day_start(Date d) { return DateTime::from_date(d); }
// The end of the whole day d: the next midnight.
DateTime day_end(Date d) { return DateTime::from_date(add_days(d, 1)); }

// The window starts at the midnight opening d and ends at the next midnight, the exclusive end.
NaiveDateTimeInterval whole_day(Date d) { return {day_start(d), day_end(d)}; }
// The whole days first .. the day before `next`.
NaiveDateTimeInterval days_until(Date first, Date next) { return {day_start(first), day_start(next)}; }

bool is_weekend(Date d) { return weekday(d) >= 5; }

// Windows are taken relative to t's calendar date. YTD, MTD and WTD end at t itself; every other
// keyword gives whole days ending at a midnight.
NaiveDateTimeInterval keyword_window(KeywordInterval k, DateTime t) {
  const Date d = t.date();
  const int32_t y = d.year();
  const int32_t m = int32_t(d.month());
  // Example: May (5) gives (4 / 3) * 3 + 1 = 4, so LastQuarter covers 1 January to 1 April and
  // NextQuarter 1 July to 1 October.
  const int32_t quarter_month = (m - 1) / 3 * 3 + 1;  // first month of d's quarter
  constexpr const char* kConstruct = "Cannot construct date";
  constexpr const char* kBuild = "Cannot build a date";
  switch (k) {
    case KeywordInterval::YTD: return {day_start(ymd_or_fail(y, 1, 1, kConstruct)), t};
    case KeywordInterval::MTD: return {day_start(ymd_or_fail(y, m, 1, kConstruct)), t};
    case KeywordInterval::WTD: return {day_start(add_days(d, -weekday(d))), t};
    case KeywordInterval::Yesterday: return whole_day(add_days(d, -1));
    case KeywordInterval::Tomorrow: return whole_day(add_days(d, 1));
    case KeywordInterval::LastWeek: {
      // This is the Monday of the previous week. The window runs from that Monday's midnight to
      // the midnight of the following Monday, seven whole days.
      const Date monday = add_days(d, -weekday(d) - 7);
      return days_until(monday, add_days(monday, 7));
    }
    case KeywordInterval::NextWeek: {
      const Date monday = add_days(d, 7 - weekday(d));
      return days_until(monday, add_days(monday, 7));
    }
    case KeywordInterval::LastMonth:
      return days_until(ymd_or_fail(y, m - 1, 1, kBuild), ymd_or_fail(y, m, 1, kBuild));
    case KeywordInterval::NextMonth:
      // In December, m + 1 and m + 2 are 13 and 14, which ymd_or_fail reads as January and
      // February of the next year.
      return days_until(ymd_or_fail(y, m + 1, 1, kBuild), ymd_or_fail(y, m + 2, 1, kBuild));
    case KeywordInterval::LastQuarter:
      return days_until(ymd_or_fail(y, quarter_month - 3, 1, kConstruct),
                        ymd_or_fail(y, quarter_month, 1, kConstruct));
    case KeywordInterval::NextQuarter:
      return days_until(ymd_or_fail(y, quarter_month + 3, 1, kConstruct),
                        ymd_or_fail(y, quarter_month + 6, 1, kConstruct));
    case KeywordInterval::LastYear:
      return days_until(ymd_or_fail(y - 1, 1, 1, kConstruct), ymd_or_fail(y, 1, 1, kConstruct));
    case KeywordInterval::NextYear:
      return days_until(ymd_or_fail(y + 1, 1, 1, kConstruct), ymd_or_fail(y + 2, 1, 1, kConstruct));
    case KeywordInterval::SameDayLastWeek: return whole_day(add_days(d, -7));
    case KeywordInterval::SameDayNextWeek: return whole_day(add_days(d, 7));
    // Same day last or next month is a fixed 30 days, not a calendar month.
    case KeywordInterval::SameDayLastMonth: return whole_day(add_days(d, -30));
    case KeywordInterval::SameDayNextMonth: return whole_day(add_days(d, 30));
    case KeywordInterval::SameDayLastYear:
    case KeywordInterval::SameDayNextYear: {
      const int32_t year = k == KeywordInterval::SameDayLastYear ? y - 1 : y + 1;
      // 29 February has no match in a common year: its 28 February stands in.
      const uint32_t day = m == 2 && d.day() == 29 && !Date::from_ymd(year, 2, 29) ? 28 : d.day();
      // Example: 29 February 2024 with SameDayLastYear looks for 2023-02-29, finds none, and uses
      // 2023-02-28.
      return whole_day(ymd_or_fail(year, m, day, kConstruct));
    }
    case KeywordInterval::NextWorkDay: {
      // Starts one day after d and skips Saturdays and Sundays (weekday 5 and 6): from a Friday,
      // the whole of the following Monday is returned.
      Date day = add_days(d, 1);
      while (is_weekend(day)) day = add_days(day, 1);
      return whole_day(day);
    }
    case KeywordInterval::PreviousWorkDay: {
      // Mirrors NextWorkDay: from a Monday, the search steps back over Sunday and Saturday to
      // Friday.
      Date day = add_days(d, -1);
      while (is_weekend(day)) day = add_days(day, -1);
      return whole_day(day);
    }
  }
  internal_failure("keyword out of range");
}

// A bound's edge: a date gives the start or the end of its day, a date-time
// itself, anything else an open edge.
std::optional<DateTime> bound_edge(const value::Value& v, bool is_end) {
  // Example: a Date used as the to-edge gives the midnight after it, so a window between two dates
  // includes the whole last day.
  if (const Date* d = v.get_if<Date>()) return is_end ? day_end(*d) : day_start(*d);
  if (const DateTime* t = v.get_if<DateTime>()) return *t;
  return std::nullopt;
}

}  // namespace

// Only BetweenDatesExpressions calls the evaluator, passing each bound expression together with t;
// the other handled kinds use the window's own fields and t.
std::optional<NaiveDateTimeInterval> NewInterval::materialize_interval(DateTime t, BoundEvaluator bounds) const {
  switch (kind()) {
    case Kind::FixedInterval: {
      const FixedInterval& f = std::get<FixedInterval>(repr);
      // Next opens at t and closes count units later; Last and Previous give the same span ending
      // at t.
      switch (f.direction) {
        case Direction::Next: return NaiveDateTimeInterval{t, shift(t, f.count, f.unit, 1)};
        case Direction::Last:
        case Direction::Previous:
          return NaiveDateTimeInterval{shift(t, f.count, f.unit, -1), t};
      }
      internal_failure("direction out of range");
    }
    case Kind::DirectionOnly:
      switch (std::get<OpenDirection>(repr)) {
        case OpenDirection::Past: return NaiveDateTimeInterval{std::nullopt, t};
        case OpenDirection::Future: return NaiveDateTimeInterval{t, std::nullopt};
      }
      internal_failure("open direction out of range");
    case Kind::OffsetInterval: {
      const OffsetInterval& o = std::get<OffsetInterval>(repr);
      // Both offset dates count as whole days: the window starts at the midnight opening o.start
      // and ends at the midnight after o.end.
      return NaiveDateTimeInterval{day_start(o.start), day_end(o.end)};
    }
    case Kind::BetweenDatesExpressions: {
      const BetweenDatesExpressions& b = std::get<BetweenDatesExpressions>(repr);
      Result<value::Value> from = bounds(*b.from_date, t);
      // A bound that fails to evaluate drops the whole window (nullopt) rather than opening that
      // edge. The to-bound is not evaluated when the from-bound fails.
      if (!from) return std::nullopt;
      Result<value::Value> to = bounds(*b.to_date, t);
      if (!to) return std::nullopt;
      // A bound that evaluates to neither a Date nor a DateTime leaves its edge open.
      return NaiveDateTimeInterval{bound_edge(*from, false), bound_edge(*to, true)};
    }
    case Kind::KeywordDate:
      return keyword_window(std::get<KeywordInterval>(repr), t);
    case Kind::SessionBasedMax:
    case Kind::SessionBasedAttr:
    case Kind::SinceEvent:
    case Kind::EventBased:
    case Kind::EventCountBased:
      internal_failure("not implemented");
  }
  internal_failure("window kind out of range");
}

}  // namespace veltrane::interval
