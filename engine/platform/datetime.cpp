/*
 * Stores dates as day counts and date-times as second counts from 1970, and gets calendar parts
 * through std::chrono's year_month_day plus floor division for times before 1970. Fixed text forms
 * come from small append helpers that zero-pad numbers and sign years outside 0..9999. The pattern
 * formatter reuses those helpers: it works out the calendar parts once and expands each specifier
 * in one pass. Reading walks the pattern against the text with a Reader cursor, recording each
 * field into Fields, which refuses conflicting repeats. Only after the whole text matches are the
 * fields range-checked and built into a DateTime through from_parts.
 */
#include "engine/platform/datetime.h"

#include <array>
#include <charconv>
#include <chrono>

namespace veltrane::platform {

namespace chr = std::chrono;

namespace {

// sys_days and Date both count days from 1970-01-01, so converting either way just moves the
// count.
chr::sys_days sys_days_of(Date d) { return chr::sys_days(chr::days(d.days_since_epoch())); }
chr::year_month_day ymd_of(Date d) { return chr::year_month_day(sys_days_of(d)); }
Date date_of(chr::sys_days d) { return Date(int32_t(d.time_since_epoch().count())); }

}  // namespace

int32_t Date::year() const { return int(ymd_of(*this).year()); }
uint32_t Date::month() const { return unsigned(ymd_of(*this).month()); }
uint32_t Date::day() const { return unsigned(ymd_of(*this).day()); }

// Yields the day count of an existing calendar day, or nothing.
std::optional<Date> Date::from_ymd(int32_t year, uint32_t month, uint32_t day) {
  // Checked first, so only years inside std::chrono::year's range are formed.
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  const chr::year_month_day ymd{chr::year(year), chr::month(month), chr::day(day)};
  // ok() refuses month 0 or 13 and days that do not exist, for example 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return date_of(chr::sys_days(ymd));
}

// The calendar's first and last days: January 1 of kMinYear and December 31 of kMaxYear.
Date Date::min() { return date_of(chr::sys_days(chr::year(kMinYear) / chr::January / 1)); }
Date Date::max() { return date_of(chr::sys_days(chr::year(kMaxYear) / chr::December / 31)); }

std::optional<DateTime> DateTime::from_parts(int32_t year, uint32_t month, uint32_t day,
                                             uint32_t hour, uint32_t minute, uint32_t second,
                                             uint32_t nanos) {
  // Second 60 is refused, so a leap second is never representable.
  if (hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond) return std::nullopt;
  const std::optional<Date> date = Date::from_ymd(year, month, day);
  if (!date) return std::nullopt;
  // The seconds of the day are at most 23*3600 + 59*60 + 59 = 86399, within from_date's
  // precondition.
  return from_date(*date, hour * 3600 + minute * 60 + second, nanos);
}

Date DateTime::date() const {
  // Example: secs_ = -1 gives days 0 and remainder -1, so the decrement makes it day -1,
  // 1969-12-31.
  int64_t days = secs_ / kSecondsPerDay;
  if (secs_ % kSecondsPerDay < 0) --days;  // floor, not truncation, before 1970
  return Date(int32_t(days));
}

uint32_t DateTime::seconds_of_day() const {
  // The same floor: secs_ = -1 leaves remainder -1, lifted to 86399, which reads as 23:59:59.
  int64_t rem = secs_ % kSecondsPerDay;
  if (rem < 0) rem += kSecondsPerDay;
  return uint32_t(rem);
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

// Zero-pads to at least `width` digits; longer numbers are kept whole. Ten digits of a uint32_t
// fit the buffer.
void append_padded(std::string& out, uint32_t n, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  for (int len = int(end - buf); len < width; ++len) out += '0';
  out.append(buf, end);
}

// A year outside 0..9999 carries its sign, so every year reads back.
void append_year(std::string& out, int64_t year) {
  if (year < 0) {
    out += '-';
  } else if (year > 9999) {
    out += '+';
  }
  // Examples: -1 prints "-0001", 5 prints "0005" and 12345 prints "+12345".
  append_padded(out, uint32_t(year < 0 ? -year : year), 4);
}

}  // namespace

void append_date(std::string& out, Date date) {
  const chr::year_month_day ymd = ymd_of(date);
  append_year(out, int(ymd.year()));
  out += '-';
  append_padded(out, unsigned(ymd.month()), 2);
  out += '-';
  append_padded(out, unsigned(ymd.day()), 2);
}

void append_time(std::string& out, uint32_t seconds_of_day, uint32_t nanos) {
  // Hours, minutes and seconds come from the second of the day: 3725 gives 01:02:05.
  append_padded(out, seconds_of_day / 3600, 2);
  out += ':';
  append_padded(out, seconds_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, seconds_of_day % 60, 2);
  // Uses the shortest of three widths that loses no digit. For example, 250,000,000 ns prints
  // ".250" and 1,500,000 ns prints ".001500".
  if (nanos == 0) return;
  out += '.';
  if (nanos % 1'000'000 == 0) {
    append_padded(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_padded(out, nanos / 1'000, 6);
  } else {
    append_padded(out, nanos, 9);
  }
}

// The date part uses floor division, so a time before 1970 still shows its own calendar day.
void append_datetime(std::string& out, DateTime t, char separator) {
  append_date(out, t.date());
  out += separator;
  append_time(out, t.seconds_of_day(), t.nanos());
}

std::string format_date(Date date) {
  std::string out;
  append_date(out, date);
  return out;
}

std::string format_datetime(DateTime t, char separator) {
  std::string out;
  append_datetime(out, t, separator);
  return out;
}

// ---------------------------------------------------------------------------
// Calendar parts

bool is_leap_year(int32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Counts days from January 1 of the same year, so January 1 is 1.
uint32_t day_of_year(Date date) {
  const Date first = date_of(chr::sys_days(chr::year(date.year()) / chr::January / 1));
  return uint32_t(date.days_since_epoch() - first.days_since_epoch() + 1);
}

// iso_encoding numbers Monday 1 through Sunday 7.
uint32_t iso_weekday(Date date) { return chr::weekday(sys_days_of(date)).iso_encoding(); }

IsoWeek iso_week(Date date) {
  // The week belongs to the year of its Thursday. Worked out from the day of
  // the year rather than by forming that Thursday, which may lie beyond the
  // calendar's range for the first and last dates of it.
  const int32_t year = date.year();
  // The day of the year of this week's Thursday, which can fall below 1 or past the year's end.
  // Example: 2021-01-01 is a Friday (5) on day 1, so thursday = 0. That lands in 2020 (366 days)
  // as (0 + 365) / 7 + 1 = week 53.
  const int32_t thursday = int32_t(day_of_year(date)) + 4 - int32_t(iso_weekday(date));
  const auto days_in = [](int32_t y) { return is_leap_year(y) ? 366 : 365; };
  if (thursday < 1) {
    return IsoWeek{year - 1, uint32_t((thursday + days_in(year - 1) - 1) / 7 + 1)};
  }
  // Example: 2024-12-30 is a Monday on day 365, so thursday = 368, past 366, which makes it week 1
  // of 2025.
  if (thursday > days_in(year)) return IsoWeek{year + 1, 1};
  return IsoWeek{year, uint32_t((thursday - 1) / 7 + 1)};
}

// ---------------------------------------------------------------------------
// Formatting with a pattern

namespace {

// Indexed by month - 1; three-letter forms are prefixes of these titles.
constexpr std::array<std::string_view, 12> kMonthTitles = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Indexed by the ISO weekday minus one, so Monday comes first.
constexpr std::array<std::string_view, 7> kDayTitles = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                        "Friday", "Saturday", "Sunday"};

// A number with the padding a specifier asks for: `pad` of '0', ' ' or
// none ('\0'), to `width` digits.
void append_number(std::string& out, int64_t n, char pad, int width) {
  // The sign is written before padding, so width counts digits only: -5 with '0' and width 2 gives
  // "-05".
  if (n < 0) {
    out += '-';
    n = -n;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  // A '\0' pad writes the bare digits whatever the width.
  if (pad != '\0') {
    for (int len = int(end - buf); len < width; ++len) out += pad;
  }
  out.append(buf, end);
}

// Rounds toward negative infinity: floor_div(-1, 100) is -1 and floor_mod(-1, 100) is 99.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// The specifier as written, from "%" through any flag and the whole directive, used in error
// messages.
std::string specifier_text(std::string_view pattern, size_t percent, size_t end) {
  return std::string(pattern.substr(percent, end - percent));
}

}  // namespace

// The loop copies ordinary characters and expands each specifier, returning at the first one it
// cannot serve.
Result<std::string> format_date_pattern(Date date, std::string_view pattern) {
  const chr::year_month_day ymd = ymd_of(date);
  const int32_t year = int(ymd.year());
  const uint32_t month = unsigned(ymd.month());
  const uint32_t day = unsigned(ymd.day());
  const uint32_t weekday = iso_weekday(date);  // Monday 1
  const uint32_t yday = day_of_year(date);

  std::string out;
  out.reserve(pattern.size() + 16);
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    const size_t percent = i++;
    // Flag '-' is recorded as 'n' (no padding), '_' as a space and '0' as zero. Only specifiers
    // written through `number` honour it, so %Y, %F and the names ignore it.
    char pad_override = 0;  // 0: the specifier's own padding
    if (i < pattern.size() && (pattern[i] == '-' || pattern[i] == '_' || pattern[i] == '0')) {
      pad_override = pattern[i] == '-' ? 'n' : pattern[i] == '_' ? ' ' : '0';
      ++i;
    }
    // A lone "%" or "%-" at the end of the pattern lands here.
    if (i >= pattern.size()) return fail("The pattern ends inside a format specifier");
    const char directive = pattern[i];
    size_t spec_end = i + 1;
    // A non-ASCII byte belongs to a character: name all of it.
    if (static_cast<unsigned char>(directive) >= 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are taken in so the unknown-specifier message shows
      // the whole character.
      while (spec_end < pattern.size() && (static_cast<unsigned char>(pattern[spec_end]) & 0xC0) == 0x80) {
        ++spec_end;
      }
    }
    auto number = [&](int64_t n, char pad, int width) {
      if (pad_override == 'n') {
        pad = '\0';
      } else if (pad_override != 0) {
        pad = pad_override;
      }
      append_number(out, n, pad, width);
    };
    switch (directive) {
      case 'Y': append_year(out, year); break;
      // Floor division keeps year -1 as century "-01" and two-digit year "99".
      case 'C': number(floor_div(year, 100), '0', 2); break;
      case 'y': number(floor_mod(year, 100), '0', 2); break;
      case 'm': number(month, '0', 2); break;
      case 'b':
      case 'h': out += kMonthTitles[month - 1].substr(0, 3); break;
      case 'B': out += kMonthTitles[month - 1]; break;
      case 'd': number(day, '0', 2); break;
      case 'e': number(day, ' ', 2); break;
      case 'a': out += kDayTitles[weekday - 1].substr(0, 3); break;
      case 'A': out += kDayTitles[weekday - 1]; break;
      case 'u': number(weekday, '0', 1); break;
      // Sunday's 7 becomes 0, and Monday through Saturday keep 1..6.
      case 'w': number(weekday % 7, '0', 1); break;
      case 'j': number(yday, '0', 3); break;
      // weekday % 7 counts days since Sunday. If January 1 is a Sunday it is week 1 ((0+7-0)/7);
      // if it is a Saturday it is week 0 ((0+7-6)/7).
      case 'U': number((yday - 1 + 7 - weekday % 7) / 7, '0', 2); break;
      // weekday - 1 counts days since Monday, so weeks start on Mondays instead.
      case 'W': number((yday - 1 + 7 - (weekday - 1)) / 7, '0', 2); break;
      // iso_week is worked out again for each of these specifiers.
      case 'G': append_year(out, iso_week(date).year); break;
      case 'g': number(floor_mod(iso_week(date).year, 100), '0', 2); break;
      case 'V': number(iso_week(date).week, '0', 2); break;
      case 'D':
      case 'x':
        // Written through `number`, so a pad flag after the "%" applies to all three parts.
        number(month, '0', 2);
        out += '/';
        number(day, '0', 2);
        out += '/';
        number(floor_mod(year, 100), '0', 2);
        break;
      case 'F':
        append_year(out, year);
        out += '-';
        // append_padded rather than `number`, so %F ignores any pad flag.
        append_padded(out, month, 2);
        out += '-';
        append_padded(out, day, 2);
        break;
      case 'v':
        // The day is space-padded as %e prints it.
        number(day, ' ', 2);
        out += '-';
        out += kMonthTitles[month - 1].substr(0, 3);
        out += '-';
        append_year(out, year);
        break;
      case '%': out += '%'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      // What only a date-time has.
      case 'H': case 'k': case 'I': case 'l': case 'M': case 'S': case 'p': case 'P':
      case 'f': case '.': case 'T': case 'R': case 'X': case 'r': case 'c': case 's':
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        return fail("The format specifier " + specifier_text(pattern, percent, spec_end) +
                    " asks for a time of day, which a date does not have");
      case 'z': case 'Z': case ':':
        return fail("The format specifier " + specifier_text(pattern, percent, spec_end) +
                    " asks for a time-zone offset, which a date does not have");
      default:
        return fail("Unknown format specifier " + specifier_text(pattern, percent, spec_end));
    }
    // Moves past the flag and the whole directive, including any continuation bytes.
    i = spec_end;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Lowercase, because starts_with_nocase lowers only the text side.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// A space or one of the ASCII controls tab through carriage return (9..13).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only; other bytes are compared unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    if (lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// The fields a pattern sets. Each is written once; a second, different value
// for the same field is a mismatch.
struct Fields {
  enum Index { kYear, kMonth, kDay, kHour, kMinute, kSecond, kNanos, kCount };
  // Fields left unset keep 1970-01-01T00:00:00.0.
  std::array<int64_t, kCount> value = {1970, 1, 1, 0, 0, 0, 0};
  std::array<bool, kCount> set = {};

  // A repeat with the same value is accepted: "%d %d" reads "05 05" but refuses "05 06".
  bool assign(Index i, int64_t v) {
    if (set[i] && value[i] != v) return false;
    set[i] = true;
    value[i] = v;
    return true;
  }
};

// A cursor over the text. A failed step may leave the position moved, but any failure ends the
// whole parse, so nothing reads on after it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // read_fields needs the whole text consumed, not just the pattern.
  bool done() const { return pos_ == text_.size(); }

  // Greedy run of min..max digits; `count` is how many were read.
  bool digits(int min, int max, int64_t& out, int* count = nullptr) {
    int64_t v = 0;
    int n = 0;
    // Greedy up to `max`, so "%m%d" on "1205" reads 12, then 05, while "1/5" also reads with the
    // leading zeros left out.
    while (n < max && pos_ < text_.size() && is_digit(text_[pos_])) {
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    out = v;
    if (count != nullptr) *count = n;
    // `out` is still written when too few digits were found.
    return n >= min;
  }

  bool year(int64_t& out) {
    // Signed form: "+10000" reads 10000 and "-0001" reads -1.
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool negative = text_[pos_] == '-';
      ++pos_;
      // Wider than any year of the calendar, narrow enough not to overflow;
      // the range check follows when the date is built.
      if (!digits(1, 12, out)) return false;
      // A thirteenth digit fails here instead of being left for the next pattern item.
      if (pos_ < text_.size() && is_digit(text_[pos_])) return false;
      if (negative) out = -out;
      return true;
    }
    // Unsigned years take at most four digits, so "%Y%m%d" splits "20240105" into 2024, 01, 05.
    return digits(1, 4, out);
  }

  // "." and 1..9 digits, scaled to nanoseconds; further digits are skipped.
  // Matches nothing (and succeeds) when no "." follows.
  bool fraction(int64_t& nanos, bool& present) {
    present = false;
    if (pos_ >= text_.size() || text_[pos_] != '.') return true;
    ++pos_;
    int64_t v = 0;
    int n = 0;
    // A "." followed by no digit fails rather than matching nothing.
    if (!digits(1, 9, v, &n)) return false;
    // Scales to nine digits: ".5" reads 5 with n = 1, which becomes 500,000,000 ns.
    for (; n < 9; ++n) v *= 10;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    nanos = v;
    present = true;
    return true;
  }

  bool month_name(int64_t& month) {
    const std::string_view rest = text_.substr(pos_);
    // Full names are tried across all months first, so "March" is not taken as "Mar" with "ch"
    // left over.
    for (size_t i = 0; i < kMonthNames.size(); ++i) {
      if (starts_with_nocase(rest, kMonthNames[i])) {
        pos_ += kMonthNames[i].size();
        month = int64_t(i) + 1;
        return true;
      }
    }
    // Three-letter prefixes; "may" is already its own full name.
    for (size_t i = 0; i < kMonthNames.size(); ++i) {
      if (starts_with_nocase(rest, kMonthNames[i].substr(0, 3))) {
        pos_ += 3;
        month = int64_t(i) + 1;
        return true;
      }
    }
    return false;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skip_spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Declared ahead because %F and %T in read_specifier read sub-patterns through it.
bool read_pattern(Reader& r, std::string_view pattern, Fields& f);

// `directive` is what follows the "%": one letter, or ".f".
bool read_specifier(Reader& r, std::string_view directive, Fields& f) {
  int64_t v = 0;
  // directive is never empty: read_pattern passes one or two characters.
  switch (directive[0]) {
    case 'Y': return r.year(v) && f.assign(Fields::kYear, v);
    case 'm': return r.digits(1, 2, v) && f.assign(Fields::kMonth, v);
    case 'd': return r.digits(1, 2, v) && f.assign(Fields::kDay, v);
    case 'H': return r.digits(1, 2, v) && f.assign(Fields::kHour, v);
    case 'M': return r.digits(1, 2, v) && f.assign(Fields::kMinute, v);
    case 'S': return r.digits(1, 2, v) && f.assign(Fields::kSecond, v);
    case '.': {
      if (directive != ".f") return false;
      bool present = false;
      if (!r.fraction(v, present)) return false;
      // With no "." nothing is recorded, so the nanoseconds keep their default of 0.
      return !present || f.assign(Fields::kNanos, v);
    }
    case 'b':
    case 'B':
    case 'h':
      return r.month_name(v) && f.assign(Fields::kMonth, v);
    // Read into the same Fields, so "%F %Y" accepts only a repeated year equal to the first.
    case 'F': return read_pattern(r, "%Y-%m-%d", f);
    case 'T': return read_pattern(r, "%H:%M:%S", f);
    case '%': return r.literal('%');
    default: return false;  // a specifier this reader does not know
  }
}

bool read_pattern(Reader& r, std::string_view pattern, Fields& f) {
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '%') {
      if (i + 1 >= pattern.size()) return false;
      // A "." after "%" makes the directive two characters, so "%.f" is taken whole. "%." at the
      // pattern's end fails the size check below.
      const size_t len = pattern[i + 1] == '.' ? 2 : 1;
      if (i + 1 + len > pattern.size()) return false;
      if (!read_specifier(r, pattern.substr(i + 1, len), f)) return false;
      i += 1 + len;
    } else if (is_space(c)) {
      r.skip_spaces();
      ++i;
    } else {
      // Literals match exactly, with letter case significant.
      if (!r.literal(c)) return false;
      ++i;
    }
  }
  return true;
}

std::optional<Fields> read_fields(std::string_view text, std::string_view pattern) {
  Reader r(text);
  Fields f;
  // The text must be used up too: "%F" refuses "2024-01-05x".
  if (!read_pattern(r, pattern, f) || !r.done()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<DateTime> parse_datetime(std::string_view text, std::string_view pattern) {
  const std::optional<Fields> f = read_fields(text, pattern);
  if (!f) return std::nullopt;
  const auto& v = f->value;
  // Checked before the int32 cast because %Y may hold up to twelve digits; "+40000" is refused
  // here.
  if (v[Fields::kYear] < kMinYear || v[Fields::kYear] > kMaxYear) return std::nullopt;
  // Every other field is at most two or nine digits wide, so the casts keep it.
  return DateTime::from_parts(int32_t(v[Fields::kYear]), uint32_t(v[Fields::kMonth]),
                              uint32_t(v[Fields::kDay]), uint32_t(v[Fields::kHour]),
                              uint32_t(v[Fields::kMinute]), uint32_t(v[Fields::kSecond]),
                              uint32_t(v[Fields::kNanos]));
}

// The time fields are still checked before they are dropped: "%F %T" refuses "2024-01-05
// 25:00:00".
std::optional<Date> parse_date(std::string_view text, std::string_view pattern) {
  const std::optional<DateTime> t = parse_datetime(text, pattern);
  if (!t) return std::nullopt;
  return t->date();
}

}  // namespace veltrane::platform
