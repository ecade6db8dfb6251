// The expression tree: every feature text and select query becomes a tree of
// Expr nodes, which the evaluator walks and the query driver keeps for the
// whole query.
//
// Invariants:
//  1. A node owns all of its children (sub-trees, texts, lists, records);
//     nothing in a tree is shared. Children are never null where the kind
//     requires them; optional children (AggrExpr::groupby, ::cond) may be.
//  2. A tree is built once (by the tree builder, or by the factories below)
//     and only read afterwards. Copying is explicit: clone() is deep.
//  3. The payload of a node is the one its kind prescribes (factories check
//     it); accessors for another payload are internal failures.
//  4. depth() is 1 for a leaf and 1 + the largest depth of the owned sub-trees
//     otherwise (the aggregation's nth argument and window bounds included).
//     The tree builder never hands out a tree deeper than kMaxTreeDepth, so
//     recursion over built trees (printing, copying, comparing, freeing,
//     evaluating) is bounded.
//
// Thread safety: a built tree is immutable; const methods may be called
// concurrently.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/interval.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"

namespace veltrane::ast::core {

using ExprPtr = std::unique_ptr<Expr>;

// The deepest tree the builder produces; deeper ones become error nodes.
inline constexpr uint32_t kMaxTreeDepth = 1000;

// A 32-bit float with a total order: NaN equals NaN and is greater than every
// other value; 0.0 equals -0.0. Intentionally copyable.
struct OrderedFloat {
  float value = 0.0f;

  friend bool operator==(OrderedFloat a, OrderedFloat b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(OrderedFloat a, OrderedFloat b) {
    const bool na = a.value != a.value, nb = b.value != b.value;
    if (na || nb) return na == nb ? std::strong_ordering::equal
                                  : (na ? std::strong_ordering::greater : std::strong_ordering::less);
    if (a.value < b.value) return std::strong_ordering::less;
    if (a.value > b.value) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};
// "OrderedFloat(2.0)".
void debug_append(std::string& out, OrderedFloat x);

// The built-in function kinds, in declaration order, with every fact
// of each: X(kind, language name, arity, family, definition). The language
// name is the kind name in snake case ("DivEuclid" -> "div_euclid", "Log10"
// -> "log_10"); this table is the only list of functions in the system, and
// a function is its row: the interpreter's call and the per-date column are
// derived from the definition (evaluation/families.cpp), the one place that
// expands it, where `Value`, `fail` and the families' parts
// (`text::`, `regex::`, `date::`, `date_common::`, `platform::`) are in scope.
//  - family: who computes a call (FuncFamily).
//  - definition: for a function of numbers (Math), a function of one or two
//    floats that gives a float. For the Text, Regex and Date families, a
//    function of the evaluated arguments, one parameter per argument, that
//    gives a Value or a Result<Value>: a parameter's type is the kind it
//    takes (std::string, moved out of the argument, or std::string_view: a
//    Str; int32_t: an Int; platform::Date, platform::DateTime; const Value&:
//    any kind), and an argument of another kind is refused in the family's
//    words before the definition runs. Refusals name the function by its
//    language name, or by the name `named(name, definition)` gives. nullptr
//    for the Choice family, log and clamp, which the interpreter computes
//    itself. (Comments inside a row are /* */: a // comment would swallow
//    the rows that follow. No VT_TRY either: the rows are read in
//    decltype, where statement expressions may not stand.)
#define VELTRANE_EXPR_FUNCS(X) \
  X(Floor,          "floor",               1, Math,   [](float x) { return std::floor(x); }) \
  X(Ceil,           "ceil",                1, Math,   [](float x) { return std::ceil(x); }) \
  X(Round,          "round",               1, Math,   [](float x) { return std::round(x); }) \
  X(Trunc,          "trunc",               1, Math,   [](float x) { return std::trunc(x); }) \
  X(Fract,          "fract",               1, Math,   [](float x) { return x - std::trunc(x); }) \
  X(Abs,            "abs",                 1, Math,   [](float x) { return std::fabs(x); }) \
  X(Signum,         "signum",              1, Math,   [](float x) { return std::isnan(x) ? x : std::copysign(1.0f, x); }) \
  X(DivEuclid,      "div_euclid",          2, Math,   [](float a, float b) { const float q = std::trunc(a / b); return std::fmod(a, b) < 0.0f ? (b > 0.0f ? q - 1.0f : q + 1.0f) : q; }) \
  X(RemEuclid,      "rem_euclid",          2, Math,   [](float a, float b) { const float r = std::fmod(a, b); return r < 0.0f ? r + std::fabs(b) : r; }) \
  X(Powf,           "powf",                2, Math,   [](float a, float b) { return std::pow(a, b); }) \
  X(Sqrt,           "sqrt",                1, Math,   [](float x) { return std::sqrt(x); }) \
  X(Exp,            "exp",                 1, Math,   [](float x) { return std::exp(x); }) \
  X(Exp2,           "exp_2",               1, Math,   [](float x) { return std::exp2(x); }) \
  X(Ln,             "ln",                  1, Math,   [](float x) { return std::log(x); }) \
  X(Log,            "log",                 2, Math,   nullptr)                       \
  X(Log2,           "log_2",               1, Math,   [](float x) { return std::log2(x); }) \
  X(Log10,          "log_10",              1, Math,   [](float x) { return std::log10(x); }) \
  X(Sin,            "sin",                 1, Math,   [](float x) { return std::sin(x); }) \
  X(Cos,            "cos",                 1, Math,   [](float x) { return std::cos(x); }) \
  X(Tan,            "tan",                 1, Math,   [](float x) { return std::tan(x); }) \
  X(Asin,           "asin",                1, Math,   [](float x) { return std::asin(x); }) \
  X(Acos,           "acos",                1, Math,   [](float x) { return std::acos(x); }) \
  X(Atan,           "atan",                1, Math,   [](float x) { return std::atan(x); }) \
  X(Expm1,          "expm_1",              1, Math,   [](float x) { return std::expm1(x); }) \
  X(Ln1p,           "ln_1_p",              1, Math,   [](float x) { return std::log1p(x); }) \
  X(Sinh,           "sinh",                1, Math,   [](float x) { return std::sinh(x); }) \
  X(Cosh,           "cosh",                1, Math,   [](float x) { return std::cosh(x); }) \
  X(Asinh,          "asinh",               1, Math,   [](float x) { return std::asinh(x); }) \
  X(Acosh,          "acosh",               1, Math,   [](float x) { return x < 1.0f ? NAN : std::log(x + std::sqrt(x - 1.0f) * std::sqrt(x + 1.0f)); }) \
  X(Atanh,          "atanh",               1, Math,   [](float x) { return 0.5f * std::log1p((2.0f * x) / (1.0f - x)); }) \
  X(Clamp,          "clamp",               3, Math,   nullptr)                       \
  X(Len,            "len",                 1, Text,   [](std::string_view s) -> Result<Value> {                        \
      /* An Int cannot count more; saying so beats wrapping to a negative length. */                           \
      if (s.size() > size_t(INT32_MAX)) return fail("Text too long for len");                                  \
      return Value::Int(int32_t(s.size())); })                                                                  \
  X(Substr,         "substr",              3, Text,   [](std::string s, int32_t start, int32_t length) -> Result<Value> { \
      if (start < 0 || length < 0 || int64_t(start) + length > int64_t(s.size())) {                              \
        return fail("Substring out of bounds");                                                                 \
      }                                                                                                         \
      const size_t begin = size_t(start);                                                                       \
      const size_t end = begin + size_t(length);                                                                \
      /* Data decides the bounds, so a cut through a character is the caller's error. */                        \
      if (!text::is_char_boundary(s, begin) || !text::is_char_boundary(s, end)) {                               \
        return fail("Substring bounds fall inside a UTF-8 character");                                          \
      }                                                                                                         \
      s.erase(end);                                                                                             \
      s.erase(0, begin);                                                                                        \
      return Value::Str(std::move(s)); })                                                                       \
  X(Concat,         "concat",              2, Text,   [](std::string a, std::string_view b) { a += b; return Value::Str(std::move(a)); }) \
  X(Trim,           "trim",                1, Text,   [](std::string s) { return Value::Str(text::trim(std::move(s))); }) \
  X(Lower,          "lower",               1, Text,   [](std::string s) { return Value::Str(text::map_case(std::move(s), text::Case::Lower)); }) \
  X(Upper,          "upper",               1, Text,   [](std::string s) { return Value::Str(text::map_case(std::move(s), text::Case::Upper)); }) \
  X(Replace,        "replace",             3, Text,   [](std::string_view s, std::string_view from, std::string_view to) { \
      return Value::Str(text::replace_all(s, from, to)); })                                                     \
  X(StartsWith,     "starts_with",         2, Text,   [](std::string_view s, std::string_view p) { return Value::Bool(s.starts_with(p)); }) \
  X(EndsWith,       "ends_with",           2, Text,   [](std::string_view s, std::string_view p) { return Value::Bool(s.ends_with(p)); }) \
  X(Contains,       "contains",            2, Text,   [](std::string_view s, std::string_view p) { return Value::Bool(s.find(p) != std::string_view::npos); }) \
  X(RegexMatch,     "regex_match",         2, Regex,  [](std::string_view text, std::string_view pattern) -> Result<Value> { \
      const Result<const RE2*> re = regex::compile(pattern);                                                    \
      if (!re) return fail(re.error());                                                                         \
      return Value::Bool(regex::search(**re, text)); })                                                         \
  X(RegexExtract,   "regex_extract",       2, Regex,  [](std::string_view text, std::string_view pattern) -> Result<Value> { \
      const Result<const RE2*> re = regex::compile(pattern);                                                    \
      if (!re) return fail(re.error());                                                                         \
      re2::StringPiece whole;                                                                                   \
      if (!regex::search(**re, text, &whole)) return Value::None();                                             \
      return Value::Str(std::string(regex::view(whole))); })                                                    \
  X(RegexReplace,   "regex_replace",       3, Regex,  [](std::string_view text, std::string_view pattern, std::string_view rep) -> Result<Value> { \
      const Result<const RE2*> re = regex::compile(pattern);                                                    \
      if (!re) return fail(re.error());                                                                         \
      return Value::Str(regex::replace_all(**re, text, rep)); })                                                \
  X(RegexSplit,     "regex_split",         2, Regex,  [](std::string_view text, std::string_view pattern) -> Result<Value> { \
      const Result<const RE2*> re = regex::compile(pattern);                                                    \
      if (!re) return fail(re.error());                                                                         \
      std::vector<std::string> pieces;                                                                          \
      size_t copied = 0;                                                                                        \
      re2::StringPiece whole;                                                                                   \
      regex::for_each_match(**re, text, &whole, 1, [&](const re2::StringPiece* groups) {                         \
        const size_t begin = size_t(groups[0].data() - text.data());                                            \
        pieces.emplace_back(text.substr(copied, begin - copied));                                               \
        copied = begin + groups[0].size();                                                                      \
      });                                                                                                       \
      pieces.emplace_back(text.substr(copied));                                                                 \
      return Value(Value::Repr(std::move(pieces))); })                                                          \
  X(RegexCount,     "regex_count",         2, Regex,  [](std::string_view text, std::string_view pattern) -> Result<Value> { \
      const Result<const RE2*> re = regex::compile(pattern);                                                    \
      if (!re) return fail(re.error());                                                                         \
      int64_t count = 0;                                                                                        \
      re2::StringPiece whole;                                                                                   \
      regex::for_each_match(**re, text, &whole, 1, [&](const re2::StringPiece*) { ++count; });                   \
      /* Only a text beyond 2 GiB could get here; an Int cannot say it. */                                      \
      if (count > INT32_MAX) return fail("Too many matches for regex_count");                                   \
      return Value::Int(int32_t(count)); })                                                                     \
  X(Coalesce,       "coalesce",            2, Choice, nullptr)                                                  \
  X(DateAdd,        "date_add",            2, Date,   named("DateAdd", [](platform::Date d, int32_t days) { return date::move_days(d, days, true); })) \
  X(DateSub,        "date_sub",            2, Date,   named("DateSub", [](platform::Date d, int32_t days) { return date::move_days(d, days, false); })) \
  X(Hour,           "hour",                1, Date,   named("Hour", [](platform::DateTime t) { return Value::Int(int32_t(t.seconds_of_day() / 3600)); })) \
  X(Minute,         "minute",              1, Date,   named("Minute", [](platform::DateTime t) { return Value::Int(int32_t(t.seconds_of_day() / 60 % 60)); })) \
  X(Second,         "second",              1, Date,   named("Second", [](platform::DateTime t) { return Value::Int(int32_t(t.seconds_of_day() % 60)); })) \
  X(Microsecond,    "microsecond",         1, Date,   named("Microsecond", [](platform::DateTime t) { return Value::Int(int32_t(t.nanos() / 1000)); })) \
  X(DatePart,       "date_part",           2, Date,   named("DatePart", date::date_part))                       \
  X(Extract,        "extract",             2, Date,   named("DatePart", date::date_part))                       \
  X(FormatDate,     "format_date",         2, Date,   named("FormatDate", [](std::string_view pattern, platform::Date d) -> Result<Value> { \
      /* Patterns can come from data, so a refused one is the caller's error. */                                \
      Result<std::string> text = platform::format_date_pattern(d, pattern);                                     \
      if (!text) return fail("Error formatting date: " + text.error().message());                              \
      return Value::Str(std::move(*text)); }))                                                                  \
  X(Now,            "now",                 0, Date,   [] { return Value::DateTime(date_common::eval_now_common()); }) \
  X(CurrentDate,    "current_date",        0, Date,   [] { return Value::Date(date_common::eval_now_common().date()); }) \
  X(CurrentTime,    "current_time",        0, Date,   [] { return Value::Str(date_common::eval_current_time_common()); }) \
  X(Date,           "date",                1, Date,   [](const Value& v) -> Result<Value> {                     \
      if (const auto* s = v.get_if<std::string>()) {                                                            \
        const std::optional<platform::Date> d = platform::parse_date(*s, "%Y-%m-%d");                           \
        if (!d) return fail("Error parsing date: Cannot parse date");                                           \
        return Value::Date(*d);                                                                                 \
      }                                                                                                         \
      if (const auto* t = v.get_if<platform::DateTime>()) return Value::Date(t->date());                        \
      return call_args::refuse_one("ToDate", v); })                                                             \
  X(DateDiff,       "date_diff",           2, Date,   [](const Value& first, const Value& second) {             \
      /* Each side as Value::to_date reads it; never refused. */                                                \
      const std::optional<platform::Date> a = first.to_date();                                                  \
      const std::optional<platform::Date> b = second.to_date();                                                 \
      if (!a || !b) return Value::None();                                                                       \
      return Value::Int(a->days_since_epoch() - b->days_since_epoch()); })                                      \
  X(Year,           "year",                1, Date,   named("eval_year", [](platform::Date d) { return Value::Int(d.year()); })) \
  X(Month,          "month",               1, Date,   named("eval_month", [](platform::Date d) { return Value::Int(int32_t(d.month())); })) \
  X(Day,            "day",                 1, Date,   named("eval_day", [](platform::Date d) { return Value::Int(int32_t(d.day())); })) \
  X(Week,           "week",                1, Date,   named("eval_week", [](platform::Date d) { return Value::Int(int32_t(platform::iso_week(d).week)); })) \
  X(Weekday,        "weekday",             1, Date,   named("eval_weekday", [](platform::Date d) { return Value::Int(int32_t(platform::iso_weekday(d))); })) \
  X(DayOfYear,      "day_of_year",         1, Date,   named("eval_day_of_year", [](platform::Date d) { return Value::Int(int32_t(platform::day_of_year(d))); })) \
  X(Quarter,        "quarter",             1, Date,   named("eval_quarter", [](platform::Date d) { return Value::Int(int32_t((d.month() - 1) / 3 + 1)); })) \
  X(IsStartOfMonth, "is_start_of_month",   1, Date,   named("eval_is_start_of_month", [](platform::Date d) { return Value::Bool(d.day() == 1); })) \
  X(IsEndOfMonth,   "is_end_of_month",     1, Date,   named("eval_is_end_of_month", [](platform::Date d) { return Value::Bool(date_common::is_end_of_month_common(d)); })) \
  X(IsWeekend,      "is_weekend",          1, Date,   named("eval_is_weekend", [](platform::Date d) { return Value::Bool(platform::iso_weekday(d) >= 6); })) \
  X(If,             "if",                  3, Choice, nullptr)                      

// Who computes the calls of a function kind.
enum class FuncFamily : uint8_t {
  Math,    // the interpreter: numbers in, a number out
  Choice,  // the interpreter: if and coalesce, which evaluate only some arguments
  Text,    // evaluation/text
  Regex,   // evaluation/regex
  Date,    // evaluation/date
};
// "math", "choice", "text", "regex", "date".
std::string_view name(FuncFamily f);

enum class ExprFuncDiscriminants : uint8_t {
#define VELTRANE_EXPR_FUNC_ENUMERATOR(kind, ...) kind,
  VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_ENUMERATOR)
#undef VELTRANE_EXPR_FUNC_ENUMERATOR
};
inline constexpr size_t kExprFuncCount = 0
#define VELTRANE_EXPR_FUNC_COUNT(...) +1
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_COUNT)
#undef VELTRANE_EXPR_FUNC_COUNT
    ;
static_assert(kExprFuncCount <= 256, "the kinds are numbered by uint8_t");

// The PascalCase kind name ("DateAdd"), the text form of the kind.
std::string_view name(ExprFuncDiscriminants f);
// The exact number of arguments a call passes (0 to 3).
size_t arity(ExprFuncDiscriminants f);
// The language name ("date_add").
std::string_view language_name(ExprFuncDiscriminants f);
// The family that computes its calls.
FuncFamily family(ExprFuncDiscriminants f);
void debug_append(std::string& out, ExprFuncDiscriminants f);

// All kinds in declaration order; get(i) is none from index kExprFuncCount on.
class ExprFuncDiscriminantsIter {
 public:
  static std::optional<ExprFuncDiscriminants> get(size_t index) {
    if (index >= kExprFuncCount) return std::nullopt;
    return ExprFuncDiscriminants(index);
  }
  std::optional<ExprFuncDiscriminants> next() { return get(index_++); }

 private:
  size_t index_ = 0;
};

// A call of a built-in function. REQUIRES: args.size() == arity(kind).
struct ExprFunc {
  ExprFuncDiscriminants kind;
  std::vector<Expr> args;  // in call order

  ExprFunc clone() const;
  friend bool operator==(const ExprFunc& a, const ExprFunc& b);
};

// The 22 aggregate kinds, in declaration order, with every fact that is
// the kind's alone: X(kind, language name, slides, result over no rows,
// running state, at dates), and its definition under kernels/kinds/ (named
// k<kind>: its answers, running state and whole-list function).
//  - slides: an aggregation of this kind at the top of a feature, without
//    group-by and having, is computed by the sliding path with a running
//    state; for these kinds rows whose value is None are dropped before
//    aggregating and a NaN result is None.
//  - result over no rows: the value, as a value::Value factory call, when the
//    store selects no events for the window (and, for a sliding kind, over an
//    empty list of values too).
//  - running state: the partial_agg::PartialAggregateWrapper state the kind
//    builds, or NoState for a kind computed from the whole list only;
//    Moments for the kinds whose definition (kernels/kinds/moments.cpp)
//    slides over numbers.
//  - at dates: how aggr::DateAggregates computes the kind at all dates of a
//    per-date loop at once (aggr.cpp's AtDates): Running (the sliding
//    path's state), Position (by position among the rows that count), Rank
//    (a running count per rank), Truth (counts of true and false), Counts
//    (a running count per value), Extreme (a tree of the extreme rows of
//    ranges), Runs (a tree of the runs of true values of ranges), Gaps
//    (sums of whole days between true values, by prefix) or WholeList (the
//    rows evaluated once, the whole list of a date made when it is read).
// Nth is the one kind called with two arguments.
#define VELTRANE_AGGREGATE_KINDS(X)                                                   \
  X(Count, "count", true, Int(0), Moments, Running)                            \
  X(Sum, "sum", true, Num(0.0f), Moments, Running)                             \
  X(Min, "min", true, None(), Moments, Running)                                \
  X(Max, "max", true, None(), Moments, Running)                                \
  X(Avg, "avg", true, None(), Moments, Running)                                \
  X(Median, "median", false, None(), NoState, Rank)                            \
  X(Var, "var", true, Num(0.0f), Moments, Running)                             \
  X(StDev, "stdev", true, Num(0.0f), Moments, Running)                         \
  X(Last, "last", true, None(), Last, Position)                                \
  X(Nth, "nth", false, None(), NoState, Position)                              \
  X(First, "first", true, None(), First, Position)                             \
  X(TimeOfLast, "time_of_last", false, None(), NoState, Position)              \
  X(TimeOfFirst, "time_of_first", false, None(), NoState, Position)            \
  X(TimeOfNext, "time_of_next", false, None(), NoState, Position)              \
  X(AvgDaysBetween, "avg_time_between", false, None(), NoState, Gaps)          \
  X(Values, "values", false, None(), NoState, WholeList)                       \
  X(ArgMax, "argmax", false, None(), ArgMax, Extreme)                          \
  X(ArgMin, "argmin", false, None(), ArgMin, Extreme)                          \
  X(Mode, "mode", false, None(), Mode, Counts)                                 \
  X(Any, "any", false, None(), Any, Truth)                                     \
  X(All, "all", false, None(), All, Truth)                                     \
  X(MaxConsecutiveTrue, "max_consecutive_true", false, None(), MaxConsecutiveTrue, Runs)

// The aggregate kind of an aggregation; only Nth carries a payload.
struct AggregateFunction {
  enum class Kind : uint8_t {
#define VELTRANE_AGGREGATE_KIND_ENUMERATOR(kind, language_name, slides, empty, state, at_dates) kind,
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_ENUMERATOR)
#undef VELTRANE_AGGREGATE_KIND_ENUMERATOR
  };
  static constexpr size_t kCount = 0
#define VELTRANE_AGGREGATE_KIND_COUNT(kind, language_name, slides, empty, state, at_dates) +1
      VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_COUNT)
#undef VELTRANE_AGGREGATE_KIND_COUNT
      ;
  static_assert(kCount == 22);

  Kind kind;
  ExprPtr nth;  // the expression that gives n; non-null exactly for Nth

  AggregateFunction clone() const;
  friend bool operator==(const AggregateFunction& a, const AggregateFunction& b);
};
// The kind name ("TimeOfLast").
std::string_view name(AggregateFunction::Kind k);
// The language name ("time_of_last").
std::string_view language_name(AggregateFunction::Kind k);

enum class HavingExprType : uint8_t {
  MIN,
  MAX,
};

// The having clause: keep the group whose `expr` is smallest (MIN) or largest (MAX).
struct HavingExpr {
  HavingExprType typ;
  ExprPtr expr;  // never null

  HavingExpr clone() const;
  friend bool operator==(const HavingExpr& a, const HavingExpr& b);
};

// An aggregation over a time window.
struct AggrExpr {
  AggregateFunction agg_func;
  ExprPtr agg_expr;                 // never null; evaluated per event of the window
  std::optional<std::string> from;  // the from clause as written (an event-type name)
  interval::NewInterval when;
  ExprPtr groupby;                  // optional
  ExprPtr cond;                     // optional: the where condition
  std::optional<HavingExpr> having;

  AggrExpr clone() const;
  friend bool operator==(const AggrExpr& a, const AggrExpr& b);
};

struct SelectExpr {
  std::vector<Expr> expressions;  // the items in query order

  SelectExpr clone() const;
  friend bool operator==(const SelectExpr& a, const SelectExpr& b);
};

struct FullQuery {
  std::vector<Expr> select_exprs;

  FullQuery clone() const;
  friend bool operator==(const FullQuery& a, const FullQuery& b);
};

// Payload of the two-operand kinds (Cons .. Or, In, NotIn); both non-null.
struct BinaryOperands {
  ExprPtr left;   // for In / NotIn: the tested value
  ExprPtr right;  // for In / NotIn: the tuple literal
};

// Payload of Alias and VariableAssign; expr non-null.
struct NamedExpr {
  std::string name;  // the alias, or the variable's name without "@"
  ExprPtr expr;
};

// The payload of a leaf kind: nothing.
using NoPayload = std::monostate;

// The 55 expression-node kinds, in declaration order: X(kind, payload type).
// The payload column is the one list of which payload a kind holds: the
// constructor checks it, and printing, copying, comparing and the child walk
// dispatch on the payload held.
#define VELTRANE_EXPR_KINDS(X) \
  X(FullQuery, FullQuery)                         /* no text produces it */                            \
  X(EventType, NoPayload)                         /* the event type of the current event */            \
  X(EventTime, NoPayload)                         /* the event time of the current event */            \
  X(EventId, NoPayload)                           /* the event id of the current event */              \
  X(ObservationDate, NoPayload)                   /* the current observation date-time */              \
  X(EntityId, event::EntityType)                  /* the current entity id of that type; no text */    \
  X(AttrBool, event::AttributeKey)                /* an attribute read as a boolean */                 \
  X(AttrNum, event::AttributeKey)                 /* ... as a number */                                \
  X(AttrInt, event::AttributeKey)                 /* ... as an integer */                              \
  X(AttrStr, event::AttributeKey)                 /* ... as a text */                                  \
  X(AttrMapNum, event::AttributeKey)              /* ... as a map of numbers */                        \
  X(AttrMapStr, event::AttributeKey)              /* ... as a map of texts */                          \
  X(AttrVecStr, event::AttributeKey)              /* ... as a list of texts */                         \
  X(AttrVecInt, event::AttributeKey)              /* ... as a list of integers */                      \
  X(AttrVecNum, event::AttributeKey)              /* ... as a list of numbers */                       \
  X(AttrVecBool, event::AttributeKey)             /* ... as a list of booleans */                      \
  X(AttrDate, event::AttributeKey)                /* ... as a date */                                  \
  X(AttrDateTime, event::AttributeKey)            /* ... as a date-time */                             \
  X(AttrUntyped, event::AttributeKey)             /* kind looked up at evaluation */                   \
  X(ContextAttr, event::AttributeKey)             /* "@name", looked up in the evaluation context */   \
  X(None, NoPayload)                              /* the null literal */                               \
  X(Wildcard, NoPayload)                          /* the "*" argument */                               \
  X(LitBool, bool)                                                                                     \
  X(LitNum, OrderedFloat)                                                                              \
  X(LitInt, int32_t)                                                                                   \
  X(LitStr, std::string)                          /* text as written between the quotes */             \
  X(LitDate, platform::Date)                      /* no text produces it */                            \
  X(LitDateTime, platform::DateTime)              /* no text produces it */                            \
  X(TupleLitBool, std::vector<bool>)              /* right side of in / not in */                      \
  X(TupleLitNum, std::vector<OrderedFloat>)                                                            \
  X(TupleLitInt, std::vector<int32_t>)                                                                 \
  X(TupleLitStr, std::vector<std::string>)                                                             \
  X(Cons, BinaryOperands)                         /* comma operator */                                 \
  X(Add, BinaryOperands)                                                                               \
  X(Sub, BinaryOperands)                                                                               \
  X(Mul, BinaryOperands)                                                                               \
  X(Div, BinaryOperands)                                                                               \
  X(Eq, BinaryOperands)                                                                                \
  X(Neq, BinaryOperands)                                                                               \
  X(GreaterEq, BinaryOperands)                                                                         \
  X(LessEq, BinaryOperands)                                                                            \
  X(Greater, BinaryOperands)                                                                           \
  X(Less, BinaryOperands)                                                                              \
  X(And, BinaryOperands)                                                                               \
  X(Or, BinaryOperands)                                                                                \
  X(Not, ExprPtr)                                 /* one sub-tree */                                   \
  X(In, BinaryOperands)                           /* value, tuple literal */                           \
  X(NotIn, BinaryOperands)                        /* value, tuple literal */                           \
  X(Aggr, std::unique_ptr<AggrExpr>)                                                                   \
  X(Having, HavingExpr)                           /* stands only inside an aggregation */              \
  X(Alias, NamedExpr)                             /* alias, expression */                              \
  X(VariableAssign, NamedExpr)                    /* variable name, expression */                      \
  X(Select, SelectExpr)                                                                                \
  X(Function, ExprFunc)                                                                                \
  X(ParsingError, std::string)                    /* a failure found while building, reported at evaluation */

namespace detail {
template <typename... Ts>
struct TypeList {};
// std::variant of the distinct types among Ts, in order of first appearance.
template <typename Seen, typename... Ts>
struct VariantOfUnique;
template <typename... Seen>
struct VariantOfUnique<TypeList<Seen...>> {
  using type = std::variant<Seen...>;
};
template <typename... Seen, typename T, typename... Rest>
struct VariantOfUnique<TypeList<Seen...>, T, Rest...>
    : VariantOfUnique<std::conditional_t<(std::is_same_v<T, Seen> || ...), TypeList<Seen...>, TypeList<Seen..., T>>,
                      Rest...> {};
}  // namespace detail

// An expression-tree node. Move-only; copy with clone().
class Expr {
 public:
  // The node kinds (VELTRANE_EXPR_KINDS), in declaration order.
  enum class Kind : uint8_t {
#define VELTRANE_EXPR_KIND_ENUMERATOR(kind, payload) kind,
    VELTRANE_EXPR_KINDS(VELTRANE_EXPR_KIND_ENUMERATOR)
#undef VELTRANE_EXPR_KIND_ENUMERATOR
  };
  static constexpr size_t kKindCount = 0
#define VELTRANE_EXPR_KIND_COUNT(kind, payload) +1
      VELTRANE_EXPR_KINDS(VELTRANE_EXPR_KIND_COUNT)
#undef VELTRANE_EXPR_KIND_COUNT
      ;
  static_assert(kKindCount == 55);

  // The payload types of the table, each once, in order of first use.
  using Payload = detail::VariantOfUnique<detail::TypeList<>
#define VELTRANE_EXPR_KIND_PAYLOAD(kind, payload) , payload
                                          VELTRANE_EXPR_KINDS(VELTRANE_EXPR_KIND_PAYLOAD)
#undef VELTRANE_EXPR_KIND_PAYLOAD
                                          >::type;

  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  ~Expr() = default;

  // Factories. Each checks that `kind` takes the payload it is given (an
  // internal failure otherwise).
  // EventType, EventTime, EventId, ObservationDate, None, Wildcard.
  static Expr make_leaf(Kind kind);
  static Expr make_entity_id(event::EntityType t);
  // The twelve typed attributes, AttrUntyped, ContextAttr.
  static Expr make_attr(Kind kind, event::AttributeKey key);
  static Expr make_lit_bool(bool b);
  static Expr make_lit_num(float x);
  static Expr make_lit_int(int32_t n);
  static Expr make_lit_str(std::string s);
  static Expr make_lit_date(platform::Date d);
  static Expr make_lit_datetime(platform::DateTime t);
  static Expr make_tuple_bool(std::vector<bool> xs);
  static Expr make_tuple_num(std::vector<OrderedFloat> xs);
  static Expr make_tuple_int(std::vector<int32_t> xs);
  static Expr make_tuple_str(std::vector<std::string> xs);
  // Cons .. Or, In, NotIn.
  static Expr make_binary(Kind kind, Expr left, Expr right);
  static Expr make_not(Expr operand);
  static Expr make_aggr(AggrExpr aggr);
  static Expr make_having(HavingExpr having);
  static Expr make_alias(std::string alias, Expr expr);
  static Expr make_variable_assign(std::string name, Expr expr);
  static Expr make_select(SelectExpr select);
  static Expr make_full_query(FullQuery query);
  // REQUIRES: func.args.size() == arity(func.kind).
  static Expr make_function(ExprFunc func);
  static Expr make_parsing_error(std::string message);

  // Parses one feature text or, when its trimmed lower-case form begins with
  // "select", a select query, and builds its tree. Fails only with the
  // parser's report for a text that does not parse; problems found while
  // building become ParsingError nodes.
  static Result<Expr> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  uint32_t depth() const { return depth_; }
  const Payload& payload() const { return payload_; }

  // Typed access; each is an internal failure for a node of another kind.
  const FullQuery& full_query() const { return get<FullQuery>(); }
  const event::EntityType& entity_type() const { return get<event::EntityType>(); }
  const event::AttributeKey& key() const { return get<event::AttributeKey>(); }
  bool lit_bool() const { return get<bool>(); }
  float lit_num() const { return get<OrderedFloat>().value; }
  int32_t lit_int() const { return get<int32_t>(); }
  // LitStr: the literal's text; ParsingError: the message.
  const std::string& text() const { return get<std::string>(); }
  platform::Date lit_date() const { return get<platform::Date>(); }
  platform::DateTime lit_datetime() const { return get<platform::DateTime>(); }
  const std::vector<bool>& tuple_bool() const { return get<std::vector<bool>>(); }
  const std::vector<OrderedFloat>& tuple_num() const { return get<std::vector<OrderedFloat>>(); }
  const std::vector<int32_t>& tuple_int() const { return get<std::vector<int32_t>>(); }
  const std::vector<std::string>& tuple_str() const { return get<std::vector<std::string>>(); }
  // Cons .. Or, In, NotIn.
  const Expr& left() const { return *get<BinaryOperands>().left; }
  const Expr& right() const { return *get<BinaryOperands>().right; }
  // Not.
  const Expr& operand() const { return *get<ExprPtr>(); }
  const AggrExpr& aggr() const { return *get<std::unique_ptr<AggrExpr>>(); }
  const HavingExpr& having() const { return get<HavingExpr>(); }
  // Alias: the alias; VariableAssign: the variable's name.
  const std::string& name() const { return get<NamedExpr>().name; }
  // Alias, VariableAssign: the named sub-tree.
  const Expr& inner() const { return *get<NamedExpr>().expr; }
  const SelectExpr& select() const { return get<SelectExpr>(); }
  const ExprFunc& func() const { return get<ExprFunc>(); }

  // Releases the payload of an Alias or VariableAssign (name, sub-tree).
  // REQUIRES: kind() is Alias or VariableAssign.
  static NamedExpr take_named(Expr&& e);
  // Releases the items of a Select. REQUIRES: kind() is Select.
  static SelectExpr take_select(Expr&& e);
  // Releases the clause of a Having. REQUIRES: kind() is Having.
  static HavingExpr take_having(Expr&& e);

  // A deep copy sharing nothing with this tree.
  Expr clone() const;

  // Node by node: same kinds and equal payloads (floats by OrderedFloat).
  friend bool operator==(const Expr& a, const Expr& b);

  // Every owned sub-tree, in the order of the debug form; for an
  // aggregation: the nth argument, the aggregated expression, the window
  // bounds, the group-by, the condition, the having expression.
  template <typename F>
  void for_each_child(F&& f) const;

 private:
  Expr(Kind kind, Payload payload);

  template <typename T>
  const T& get() const {
    const T* p = std::get_if<T>(&payload_);
    if (p == nullptr) wrong_payload();
    return *p;
  }
  [[noreturn]] void wrong_payload() const;

  Kind kind_;
  uint32_t depth_;
  Payload payload_;
};

// The variant name of a kind ("Add", "ParsingError").
std::string_view name(Expr::Kind k);

// An attribute read as a kind written in the tree (AttrBool .. AttrDateTime;
// not AttrUntyped, whose kind is looked up).
constexpr bool is_typed_attribute(Expr::Kind k) { return k >= Expr::Kind::AttrBool && k <= Expr::Kind::AttrDateTime; }
// A literal: null, a single value or a tuple (None, LitBool .. TupleLitStr).
constexpr bool is_literal(Expr::Kind k) {
  return k == Expr::Kind::None || (k >= Expr::Kind::LitBool && k <= Expr::Kind::TupleLitStr);
}

// Debug forms (single line), e.g. "Add(LitInt(1), AttrUntyped(Single(\"x\")))",
// "LitNum(OrderedFloat(2.0))", "Function(Now)", "Alias(\"s\", LitInt(1))",
// "Aggr(AggrExpr { agg_func: Count, agg_expr: ..., from: None, when: DirectionOnly(Past), groupby: None, cond: None, having: None })".
void debug_append(std::string& out, const Expr& e);
void debug_append(std::string& out, const ExprFunc& f);
void debug_append(std::string& out, const AggregateFunction& f);
void debug_append(std::string& out, HavingExprType t);
void debug_append(std::string& out, const HavingExpr& h);
void debug_append(std::string& out, const AggrExpr& a);
void debug_append(std::string& out, const SelectExpr& s);
void debug_append(std::string& out, const FullQuery& q);

// ---------------------------------------------------------------------------

template <typename F>
void Expr::for_each_child(F&& f) const {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, BinaryOperands>) {
          f(*p.left);
          f(*p.right);
        } else if constexpr (std::is_same_v<T, ExprPtr>) {
          f(*p);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<AggrExpr>>) {
          const AggrExpr& a = *p;
          if (a.agg_func.nth) f(*a.agg_func.nth);
          f(*a.agg_expr);
          if (const auto* b = std::get_if<interval::BetweenDatesExpressions>(&a.when.repr)) {
            f(*b->from_date);
            f(*b->to_date);
          }
          if (a.groupby) f(*a.groupby);
          if (a.cond) f(*a.cond);
          if (a.having) f(*a.having->expr);
        } else if constexpr (std::is_same_v<T, HavingExpr> || std::is_same_v<T, NamedExpr>) {
          f(*p.expr);
        } else if constexpr (std::is_same_v<T, SelectExpr>) {
          for (const Expr& e : p.expressions) f(e);
        } else if constexpr (std::is_same_v<T, FullQuery>) {
          for (const Expr& e : p.select_exprs) f(e);
        } else if constexpr (std::is_same_v<T, ExprFunc>) {
          for (const Expr& e : p.args) f(e);
        }
        // Every other payload is a leaf's.
      },
      payload_);
}

}  // namespace veltrane::ast::core
