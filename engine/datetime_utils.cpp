#include "engine/datetime_utils.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/platform/json_read.h"

namespace veltrane::datetime_utils {

namespace json = platform::json;

namespace {

constexpr std::string_view kTimeZoneMessage =
    "The library only supports date times without timezone information. Please convert them to a "
    "timezone-agnostic format, such as UTC, and strip the timezone information from the string.";

// The "T" form with a fraction is what the event writer writes; it is read so
// that a dumped event can be inserted again.
constexpr std::array<std::string_view, 7> kPatterns = {
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M",       "%Y-%m-%dT%H:%M",    "%Y-%m-%d",
};

bool has_zone_sign(std::string_view s) {
  return s.find('Z') != std::string_view::npos || s.find('+') != std::string_view::npos;
}

// The test that refuses a time zone before any pattern is tried: a "Z" or
// "+" anywhere, or a "-" unless the fifth character (counted in characters,
// not bytes) is a "-" as in "YYYY-".
bool fails_zone_test(std::string_view s) {
  if (has_zone_sign(s)) return true;
  if (s.find('-') == std::string_view::npos) return false;
  size_t chars = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // inside a character
    if (chars++ == 4) return c != '-';
  }
  return true;  // fewer than five characters
}

// Whether a text the zone test refuses holds a zone, which the message then
// names: a "Z" or "+", or a "-" after a time of day (past a ":", as in
// "10:00-05:00"). The dash test also refuses texts without one (" 2024-01-01",
// "10000-01-01", "0-1-1"): those are merely unreadable.
bool holds_time_zone(std::string_view s) {
  if (has_zone_sign(s)) return true;
  const size_t colon = s.find(':');
  return colon != std::string_view::npos && s.find('-', colon) != std::string_view::npos;
}

// The shape of the fixed forms, cut at their lengths: a digit where it has
// a "0", a "T" or a blank at kTimeMark, its own byte elsewhere.
constexpr std::string_view kShape = "0000-00-00T00:00:00";
constexpr size_t kTimeMark = 10;

// What eight bytes of the shape from `at` ask for, as words read from
// memory: the bytes that must be digits, those that must equal the shape's
// (the time mark in neither), and the shape's bytes.
struct ShapeWord {
  uint64_t digits = 0, exact = 0, bytes = 0;
};
constexpr ShapeWord shape_word(size_t at) {
  ShapeWord w;
  for (size_t i = 0; i < 8; ++i) {
    const int shift = std::endian::native == std::endian::little ? int(8 * i) : int(8 * (7 - i));
    const char c = kShape[at + i];
    if (c == '0') {
      w.digits |= uint64_t(0xFF) << shift;
    } else if (at + i != kTimeMark) {
      w.exact |= uint64_t(0xFF) << shift;
    }
    w.bytes |= uint64_t(static_cast<unsigned char>(c)) << shift;
  }
  return w;
}

// Whether the eight bytes of `s` from `at` fit the shape there. A byte is
// a digit when its high half is 3 and adding 6 leaves it so; a carry out
// of a byte comes only from one of 0xFA and up, which fails the test of
// its own place.
template <size_t At>
bool fits_shape(std::string_view s) {
  static constexpr ShapeWord kWord = shape_word(At);
  constexpr uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0u, kThrees = 0x3030303030303030u, kSixes = 0x0606060606060606u;
  uint64_t w;
  std::memcpy(&w, s.data() + At, sizeof w);
  return (w & kWord.digits & kHighHalves) == (kThrees & kWord.digits) &&
         ((w + kSixes) & kWord.digits & kHighHalves) == (kThrees & kWord.digits) &&
         (w & kWord.exact) == (kWord.bytes & kWord.exact);
}

// Whether the first `n` bytes of `s` (10, 16 or 19 of them) have the shape.
bool shaped(std::string_view s, size_t n) {
  if (n > kTimeMark && s[kTimeMark] != 'T' && s[kTimeMark] != ' ') return false;
  switch (n) {
    case 10: return fits_shape<0>(s) && fits_shape<2>(s);
    case 16: return fits_shape<0>(s) && fits_shape<8>(s);
    case 19: return fits_shape<0>(s) && fits_shape<8>(s) && fits_shape<11>(s);
    default: return false;
  }
}

// The fixed-width forms most texts use, read as the patterns read them
// without interpreting the patterns: "YYYY-MM-DD", then optionally a "T" or
// a blank and "HH:MM", then optionally ":SS", then optionally "." and one
// or more digits (the first nine count, as in the patterns' "%.f"), fields
// in range. None for any other text, which the patterns then read: each
// form here is one that a pattern matches whole, and the first pattern
// that does gives the same fields (a form without seconds matches no
// pattern with seconds, nor the date alone a pattern with a time).
std::optional<platform::DateTime> read_fixed_date_time(std::string_view s) {
  auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  auto num = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + uint32_t(s[i] - '0');
    return v;
  };
  uint32_t hour = 0, minute = 0, second = 0, nanos = 0;
  if (s.size() == 10) {
    if (!shaped(s, 10)) return std::nullopt;
  } else if (s.size() == 16) {
    if (!shaped(s, 16)) return std::nullopt;
    hour = num(11, 2);
    minute = num(14, 2);
  } else if (s.size() == 19 || (s.size() > 20 && s[19] == '.')) {
    if (!shaped(s, 19)) return std::nullopt;
    hour = num(11, 2);
    minute = num(14, 2);
    second = num(17, 2);
    uint32_t scale = 100'000'000;
    for (size_t i = 20; i < s.size(); ++i) {
      if (!digit(i)) return std::nullopt;
      if (scale != 0) {
        nanos += uint32_t(s[i] - '0') * scale;
        scale /= 10;
      }
    }
  } else {
    return std::nullopt;
  }
  return platform::DateTime::from_parts(int32_t(num(0, 4)), num(5, 2), num(8, 2), hour, minute, second, nanos);
}

// The patterns alone, after the refusals that come before them.
std::optional<platform::DateTime> read_by_patterns(std::string_view text) {
  if (fails_zone_test(text)) return std::nullopt;
  // The year is up to four digits, without a sign: a signed year that passed
  // the zone test ("-123-05-01") could not be written back in a form that
  // passes it again (the writer gives a sign and four digits, "-0123").
  if (text.starts_with('-')) return std::nullopt;
  for (std::string_view pattern : kPatterns) {
    if (std::optional<platform::DateTime> t = platform::parse_datetime(text, pattern)) return t;
  }
  return std::nullopt;
}

}  // namespace

json::ReadResult<platform::DateTime> deserialize_naive_date_time(const json::Node& node) {
  std::string_view text = VT_TRY(json::read_str(node));
  Result<platform::DateTime> t = read_naive_date_time(text);
  if (t) return *t;
  // Both refusals stand where the string ends, as a reader of the string
  // itself raises them.
  return json::read_fail(std::string(t.error().message()), node.end_offset());
}

Result<platform::DateTime> read_naive_date_time(std::string_view text) {
  if (std::optional<platform::DateTime> t = parse_naive_date_time(text)) return *t;
  if (fails_zone_test(text) && holds_time_zone(text)) return fail(std::string(kTimeZoneMessage));
  return fail("Failed to parse date time");
}

std::string_view time_zone_refusal() { return kTimeZoneMessage; }

std::optional<platform::DateTime> parse_naive_date_time(std::string_view text) {
  if (std::optional<platform::DateTime> t = read_fixed_date_time(text)) return t;
  return read_by_patterns(text);
}

std::optional<platform::DateTime> parse_naive_date_time_by_patterns(std::string_view text) {
  return read_by_patterns(text);
}

}  // namespace veltrane::datetime_utils
