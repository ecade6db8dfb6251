#include "engine/platform/datetime.h"

#include <array>
#include <charconv>

namespace veltrane::platform {

namespace chr = std::chrono;

std::optional<Date> Date::from_ymd(int32_t year, uint32_t month, uint32_t day) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  const chr::year_month_day ymd{chr::year(year), chr::month(month), chr::day(day)};
  if (!ymd.ok()) return std::nullopt;
  return Date(chr::sys_days(ymd));
}

Date Date::min() { return Date(chr::sys_days(chr::year(kMinYear) / chr::January / 1)); }
Date Date::max() { return Date(chr::sys_days(chr::year(kMaxYear) / chr::December / 31)); }

std::optional<DateTime> DateTime::from_parts(int32_t year, uint32_t month, uint32_t day,
                                             uint32_t hour, uint32_t minute, uint32_t second,
                                             uint32_t nanos) {
  if (hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond) return std::nullopt;
  const std::optional<Date> date = Date::from_ymd(year, month, day);
  if (!date) return std::nullopt;
  return from_date(*date, hour * 3600 + minute * 60 + second, nanos);
}

Date DateTime::date() const {
  int64_t days = secs_ / kSecondsPerDay;
  if (secs_ % kSecondsPerDay < 0) --days;  // floor, not truncation, before 1970
  return Date(int32_t(days));
}

uint32_t DateTime::seconds_of_day() const {
  int64_t rem = secs_ % kSecondsPerDay;
  if (rem < 0) rem += kSecondsPerDay;
  return uint32_t(rem);
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

void append_padded(std::string& out, uint32_t n, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  for (int len = int(end - buf); len < width; ++len) out += '0';
  out.append(buf, end);
}

}  // namespace

void append_date(std::string& out, Date date) {
  const chr::year_month_day ymd = date.ymd();
  const int32_t year = int(ymd.year());
  if (year < 0) {
    out += '-';
  } else if (year > 9999) {
    out += '+';
  }
  append_padded(out, uint32_t(year < 0 ? -int64_t(year) : year), 4);
  out += '-';
  append_padded(out, unsigned(ymd.month()), 2);
  out += '-';
  append_padded(out, unsigned(ymd.day()), 2);
}

void append_time(std::string& out, uint32_t seconds_of_day, uint32_t nanos) {
  append_padded(out, seconds_of_day / 3600, 2);
  out += ':';
  append_padded(out, seconds_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, seconds_of_day % 60, 2);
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
// Reading

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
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
  std::array<int64_t, kCount> value = {1970, 1, 1, 0, 0, 0, 0};
  std::array<bool, kCount> set = {};

  bool assign(Index i, int64_t v) {
    if (set[i] && value[i] != v) return false;
    set[i] = true;
    value[i] = v;
    return true;
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  // Greedy run of min..max digits; `count` is how many were read.
  bool digits(int min, int max, int64_t& out, int* count = nullptr) {
    int64_t v = 0;
    int n = 0;
    while (n < max && pos_ < text_.size() && is_digit(text_[pos_])) {
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    out = v;
    if (count != nullptr) *count = n;
    return n >= min;
  }

  bool year(int64_t& out) {
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool negative = text_[pos_] == '-';
      ++pos_;
      // Wider than any year of the calendar, narrow enough not to overflow;
      // the range check follows when the date is built.
      if (!digits(1, 12, out)) return false;
      if (pos_ < text_.size() && is_digit(text_[pos_])) return false;
      if (negative) out = -out;
      return true;
    }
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
    if (!digits(1, 9, v, &n)) return false;
    for (; n < 9; ++n) v *= 10;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    nanos = v;
    present = true;
    return true;
  }

  bool month_name(int64_t& month) {
    const std::string_view rest = text_.substr(pos_);
    for (size_t i = 0; i < kMonthNames.size(); ++i) {
      if (starts_with_nocase(rest, kMonthNames[i])) {
        pos_ += kMonthNames[i].size();
        month = int64_t(i) + 1;
        return true;
      }
    }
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

bool read_pattern(Reader& r, std::string_view pattern, Fields& f);

// `directive` is what follows the "%": one letter, or ".f".
bool read_specifier(Reader& r, std::string_view directive, Fields& f) {
  int64_t v = 0;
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
      return !present || f.assign(Fields::kNanos, v);
    }
    case 'b':
    case 'B':
    case 'h':
      return r.month_name(v) && f.assign(Fields::kMonth, v);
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
      const size_t len = pattern[i + 1] == '.' ? 2 : 1;
      if (i + 1 + len > pattern.size()) return false;
      if (!read_specifier(r, pattern.substr(i + 1, len), f)) return false;
      i += 1 + len;
    } else if (is_space(c)) {
      r.skip_spaces();
      ++i;
    } else {
      if (!r.literal(c)) return false;
      ++i;
    }
  }
  return true;
}

std::optional<Fields> read_fields(std::string_view text, std::string_view pattern) {
  Reader r(text);
  Fields f;
  if (!read_pattern(r, pattern, f) || !r.done()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<DateTime> parse_datetime(std::string_view text, std::string_view pattern) {
  const std::optional<Fields> f = read_fields(text, pattern);
  if (!f) return std::nullopt;
  const auto& v = f->value;
  if (v[Fields::kYear] < kMinYear || v[Fields::kYear] > kMaxYear) return std::nullopt;
  // Every other field is at most two or nine digits wide, so the casts keep it.
  return DateTime::from_parts(int32_t(v[Fields::kYear]), uint32_t(v[Fields::kMonth]),
                              uint32_t(v[Fields::kDay]), uint32_t(v[Fields::kHour]),
                              uint32_t(v[Fields::kMinute]), uint32_t(v[Fields::kSecond]),
                              uint32_t(v[Fields::kNanos]));
}

std::optional<Date> parse_date(std::string_view text, std::string_view pattern) {
  const std::optional<DateTime> t = parse_datetime(text, pattern);
  if (!t) return std::nullopt;
  return t->date();
}

}  // namespace veltrane::platform
