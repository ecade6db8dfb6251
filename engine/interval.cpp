#include "engine/interval.h"

#include <array>
#include <utility>

#include "engine/ast/core.h"
#include "engine/platform/debug.h"

namespace veltrane::interval {
namespace {

constexpr std::array<std::string_view, kDirectionCount> kDirectionNames = {"Next", "Last", "Previous"};
static_assert(kDirectionNames.size() == size_t(Direction::Previous) + 1);

constexpr std::array<std::string_view, kOpenDirectionCount> kOpenDirectionNames = {"Past", "Future"};
static_assert(kOpenDirectionNames.size() == size_t(OpenDirection::Future) + 1);

constexpr std::array<std::string_view, kUnitCount> kUnitNames = {"Millisecond", "Second", "Minute",
                                                                 "Hour",        "Day",    "Week"};
static_assert(kUnitNames.size() == size_t(Unit::Week) + 1);

constexpr std::array<std::string_view, kDatePartCount> kDatePartNames = {
    "Millisecond", "Second", "Minute", "Hour", "Day", "Week", "All"};
static_assert(kDatePartNames.size() == size_t(DatePart::All) + 1);

// Per keyword: its name, then the texts it is read from.
struct KeywordInfo {
  std::string_view name;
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
  static constexpr std::array<json::Variant, kDatePartCount> kVariants = [] {
    std::array<json::Variant, kDatePartCount> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = json::Variant{kDatePartNames[i], json::VariantShape::Unit};
    return out;
  }();
  DatePart part = DatePart::All;
  VT_TRY(json::read_variant(node, kVariants, [&](size_t index, const json::Node*) -> json::ReadResult<void> {
    part = DatePart(index);
    return {};
  }));
  return part;
}

// --- BetweenDatesExpressions --------------------------------------------------

BetweenDatesExpressions::BetweenDatesExpressions(std::unique_ptr<ast::core::Expr> from,
                                                 std::unique_ptr<ast::core::Expr> to)
    : from_date(std::move(from)), to_date(std::move(to)) {
  if (!from_date || !to_date) internal_failure("between-dates window without its bounds");
}
BetweenDatesExpressions::BetweenDatesExpressions(BetweenDatesExpressions&&) noexcept = default;
BetweenDatesExpressions& BetweenDatesExpressions::operator=(BetweenDatesExpressions&&) noexcept = default;
BetweenDatesExpressions::~BetweenDatesExpressions() = default;

BetweenDatesExpressions BetweenDatesExpressions::clone() const {
  return BetweenDatesExpressions(std::make_unique<ast::core::Expr>(from_date->clone()),
                                 std::make_unique<ast::core::Expr>(to_date->clone()));
}

bool operator==(const BetweenDatesExpressions& a, const BetweenDatesExpressions& b) {
  return *a.from_date == *b.from_date && *a.to_date == *b.to_date;
}

NewInterval NewInterval::clone() const {
  return std::visit(
      [](const auto& x) -> NewInterval {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BetweenDatesExpressions>) {
          return NewInterval{Repr(std::in_place_type<T>, x.clone())};
        } else {
          return NewInterval{Repr(std::in_place_type<T>, x)};
        }
      },
      repr);
}

// --- debug forms --------------------------------------------------------------

void debug_append(std::string& out, Direction d) { out += name(d); }
void debug_append(std::string& out, OpenDirection d) { out += name(d); }
void debug_append(std::string& out, Unit u) { out += name(u); }
void debug_append(std::string& out, KeywordInterval k) { out += name(k); }
void debug_append(std::string& out, DatePart p) { out += name(p); }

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

void debug_append(std::string& out, const BetweenDatesExpressions& x) {
  out += "BetweenDatesExpressions { from_date: ";
  ast::core::debug_append(out, *x.from_date);
  out += ", to_date: ";
  ast::core::debug_append(out, *x.to_date);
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

void debug_append(std::string& out, const NewInterval& x) {
  static constexpr std::array<std::string_view, kNewIntervalKindCount> kNames = {
      "FixedInterval", "DirectionOnly", "OffsetInterval", "BetweenDatesExpressions", "SessionBasedMax",
      "SessionBasedAttr", "SinceEvent", "KeywordDate", "EventBased", "EventCountBased"};
  static_assert(kNames.size() == size_t(NewInterval::Kind::EventCountBased) + 1);
  static_assert(std::variant_size_v<NewInterval::Repr> == kNewIntervalKindCount);
  out += kNames[x.repr.index()];
  out += '(';
  std::visit([&](const auto& payload) { debug_append(out, payload); }, x.repr);
  out += ')';
}

}  // namespace veltrane::interval
