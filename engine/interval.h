// Time windows: the window kinds of aggregations (with their units and
// calendar keywords), the step of regular observation dates, and the
// materialised window that store queries take.
//
// A NewInterval is built once, by the window builder of the expression
// language, and only read afterwards. It owns its payload; the two bounds of a
// between-dates window are owned expression trees, so a window is move-only
// and copied explicitly with clone().
//
// Windows sit below the expression trees and the evaluator. The trees are
// only named here (engine/ast/core_fwd.h): what needs a between-dates
// window's bounds whole (building, copying, comparing, printing, destroying)
// is defined beside the trees, in engine/ast/core.cpp, and materialising
// such a window takes the bounds' evaluation from the caller
// (BoundEvaluator), which the evaluator supplies.
//
// Whole days end at the next day's 00:00:00, so that under either edge rule
// of the store's queries ([start, end) or (start, end]) a whole day holds
// every instant of the day, 23:59:59.5 included.
//
// Thread safety: plain data; const methods may be called concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/ast/core_fwd.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/json.h"
#include "engine/value.h"

namespace veltrane::interval {

// A materialised window; an absent edge is open.
struct NaiveDateTimeInterval {
  std::optional<platform::DateTime> start;
  std::optional<platform::DateTime> end;
  friend bool operator==(const NaiveDateTimeInterval&, const NaiveDateTimeInterval&) = default;
};

// Where a fixed window lies: Next after the observation time, Last and
// Previous (the same window) before it.
enum class Direction : uint8_t {
  Next,
  Last,
  Previous,
};
inline constexpr int kDirectionCount = 3;

// An open window: everything up to (Past) or from (Future) the observation time.
enum class OpenDirection : uint8_t {
  Past,
  Future,
};
inline constexpr int kOpenDirectionCount = 2;

// Fixed lengths of time. Months, quarters and years are calendar keywords.
enum class Unit : uint8_t {
  Millisecond,
  Second,
  Minute,  // 60 seconds
  Hour,    // 60 minutes
  Day,     // 24 hours
  Week,    // 7 days
};
inline constexpr int kUnitCount = 6;

// Calendar windows relative to the observation date.
enum class KeywordInterval : uint8_t {
  YTD,               // first day of the year .. observation time
  MTD,               // first day of the month .. observation time
  WTD,               // Monday of the week .. observation time
  Yesterday,         // the day before
  LastWeek,          // Monday..Sunday of the week before
  LastMonth,         // the calendar month before
  LastQuarter,       // the calendar quarter before
  LastYear,          // the calendar year before
  SameDayLastWeek,   // the day 7 days before
  SameDayLastMonth,  // the day 30 days before
  SameDayLastYear,   // same month and day, one year before
  Tomorrow,          // the day after
  NextWeek,          // Monday..Sunday of the week after
  NextMonth,         // the calendar month after
  NextQuarter,       // the calendar quarter after
  NextYear,          // the calendar year after
  SameDayNextWeek,   // the day 7 days after
  SameDayNextMonth,  // the day 30 days after
  SameDayNextYear,   // same month and day, one year after
  NextWorkDay,       // the first Monday..Friday after
  PreviousWorkDay,   // the last Monday..Friday before
};
inline constexpr int kKeywordIntervalCount = 21;

// The step of regularly spaced observation dates; All is read like the others
// and its meaning lies with the observation-date configuration.
enum class DatePart : uint8_t {
  Millisecond,
  Second,
  Minute,
  Hour,
  Day,
  Week,
  All,
};
inline constexpr int kDatePartCount = 7;

// The variant names ("Last", "Past", "Day", "LastMonth", "All").
std::string_view name(Direction d);
std::string_view name(OpenDirection d);
std::string_view name(Unit u);
std::string_view name(KeywordInterval k);
std::string_view name(DatePart p);

// Reads a unit word: ASCII letters lower-cased, every trailing "s" removed,
// then one of millisecond, second, minute, hour, day, week. Nothing is
// trimmed ("day " fails). The failure carries no message: the window builder
// reports it in its own words.
std::optional<Unit> unit_from_str(std::string_view text);

// Reads a calendar keyword: the whole text, case-sensitively, against the
// written forms of each keyword (all lower case, each word capitalised, all
// upper case; the working-day keywords also from "nextworkday" and
// "previousworkday"). Fails with "Matching variant not found".
Result<KeywordInterval> keyword_interval_from_str(std::string_view text);

// Reads a date part from JSON: a string naming a variant, or an object with
// exactly one member naming a variant whose value is null. A name that is no
// variant fails with "unknown variant `x`, expected one of `Millisecond`, ...";
// other shapes fail with the JSON layer's own message. Errors are placed as
// the JSON layer's typed readers place them.
platform::json::ReadResult<DatePart> date_part_from_json(const platform::json::Node& node);

struct FixedInterval {
  Direction direction;
  uint64_t count;  // shown as `int` in the debug form
  Unit unit;
  friend bool operator==(const FixedInterval&, const FixedInterval&) = default;
};

// Whole days `start` .. `end`; no text of the language builds it.
struct OffsetInterval {
  platform::Date start;
  platform::Date end;
  friend bool operator==(const OffsetInterval&, const OffsetInterval&) = default;
};

// Between the values of two expressions evaluated for the observation time.
// Move-only; copy with clone().
struct BetweenDatesExpressions {
  // REQUIRES: both non-null.
  BetweenDatesExpressions(std::unique_ptr<ast::core::Expr> from_date,
                          std::unique_ptr<ast::core::Expr> to_date);
  BetweenDatesExpressions(BetweenDatesExpressions&&) noexcept;
  BetweenDatesExpressions& operator=(BetweenDatesExpressions&&) noexcept;
  ~BetweenDatesExpressions();

  BetweenDatesExpressions clone() const;
  friend bool operator==(const BetweenDatesExpressions& a, const BetweenDatesExpressions& b);

  std::unique_ptr<ast::core::Expr> from_date;  // never null
  std::unique_ptr<ast::core::Expr> to_date;    // never null
};

// The five kinds below are declared for windows by sessions and events; no
// text builds them and no materialisation exists for them.
struct SessionBasedMax {
  Direction direction;
  std::optional<uint64_t> session_count;
  uint64_t max_inactive_time;
  friend bool operator==(const SessionBasedMax&, const SessionBasedMax&) = default;
};
struct SessionBasedAttr {
  Direction direction;
  std::string attr_name;
  friend bool operator==(const SessionBasedAttr&, const SessionBasedAttr&) = default;
};
struct SinceEvent {
  Direction direction;
  std::string event_condition;
  friend bool operator==(const SinceEvent&, const SinceEvent&) = default;
};
struct EventBased {
  Direction direction;
  uint64_t event_count;
  friend bool operator==(const EventBased&, const EventBased&) = default;
};
struct EventCountBased {
  uint64_t event_count;
  std::string condition;
  friend bool operator==(const EventCountBased&, const EventCountBased&) = default;
};

// The time window of an aggregation.
//
// Invariants:
//  1. The alternatives of Repr stand in the declaration order of Kind;
//     kind() is the variant index.
//  2. Move-only (it may own expression trees); clone() copies deeply.
struct NewInterval {
  enum class Kind : uint8_t {
    FixedInterval,
    DirectionOnly,
    OffsetInterval,
    BetweenDatesExpressions,
    SessionBasedMax,   // declared only
    SessionBasedAttr,  // declared only
    SinceEvent,        // declared only
    KeywordDate,
    EventBased,        // declared only
    EventCountBased,   // declared only
  };
  using Repr = std::variant<FixedInterval, OpenDirection, OffsetInterval, BetweenDatesExpressions,
                            SessionBasedMax, SessionBasedAttr, SinceEvent, KeywordInterval, EventBased,
                            EventCountBased>;

  Repr repr;

  Kind kind() const { return Kind(repr.index()); }
  NewInterval clone() const;

  // The value of a between-dates bound for the observation time `t`, or its
  // evaluation's error. The bound sees the observation time only: no
  // event, entity, variable or store (eval::eval_window_bound).
  using BoundEvaluator = Result<value::Value> (*)(const ast::core::Expr& bound, platform::DateTime t);

  // The window's edges for the observation time `t`; `bounds` evaluates the
  // bounds of a between-dates window (from, then to). Absent only when such
  // a bound fails to evaluate (the error is dropped; the caller says what an
  // absent window means). Internal failure for the declared-only kinds ("not
  // implemented") and for a window that leaves the calendar's range.
  std::optional<NaiveDateTimeInterval> materialize_interval(platform::DateTime t, BoundEvaluator bounds) const;
  friend bool operator==(const NewInterval& a, const NewInterval& b) { return a.repr == b.repr; }
};
inline constexpr int kNewIntervalKindCount = 10;

// The kind's variant name ("FixedInterval", "KeywordDate").
std::string_view name(NewInterval::Kind k);

// Debug forms: "Last", "Past", "Day", "LastMonth",
// "FixedInterval { direction: Last, int: 7, unit: Day }",
// "FixedInterval(FixedInterval { direction: Last, int: 7, unit: Day })",
// "DirectionOnly(Past)", "KeywordDate(LastMonth)", ...
void debug_append(std::string& out, Direction d);
void debug_append(std::string& out, OpenDirection d);
void debug_append(std::string& out, Unit u);
void debug_append(std::string& out, KeywordInterval k);
void debug_append(std::string& out, DatePart p);
void debug_append(std::string& out, const FixedInterval& x);
void debug_append(std::string& out, const OffsetInterval& x);
void debug_append(std::string& out, const BetweenDatesExpressions& x);
void debug_append(std::string& out, const SessionBasedMax& x);
void debug_append(std::string& out, const SessionBasedAttr& x);
void debug_append(std::string& out, const SinceEvent& x);
void debug_append(std::string& out, const EventBased& x);
void debug_append(std::string& out, const EventCountBased& x);
void debug_append(std::string& out, const NewInterval& x);

}  // namespace veltrane::interval
