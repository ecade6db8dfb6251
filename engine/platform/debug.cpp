#include "engine/platform/debug.h"

#include <charconv>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/platform/datetime.h"
#include "engine/platform/float_format.h"

namespace veltrane::platform {
namespace {

// Printable: letters, numbers, punctuation, symbols and the space
// separator. Line and paragraph separators, controls, format characters,
// surrogates, private-use and unassigned code points are not. Combining
// marks (general category Mark: Mn, Mc, Me) would merge visually with the
// quote or the previous character, so they are escaped as well; a letter
// that extends a grapheme (U+FF9E) still prints as itself.
bool shows_as_itself(UChar32 c) {
  switch (UCharCategory(u_charType(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
    case U_SPACE_SEPARATOR:
      return true;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_CHAR_CATEGORY_COUNT:
      return false;
  }
  return false;
}

void append_code_point_escape(std::string& out, uint32_t c) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c, 16);
  (void)ec;
  out += "\\u{";
  out.append(buf, end);
  out += '}';
}

template <typename Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void debug_append(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  int32_t i = 0;
  while (i < length) {
    // Runs of plain printable ASCII go out in one append.
    int32_t run = i;
    while (run < length && s[run] >= 0x20 && s[run] < 0x7f && s[run] != '"' && s[run] != '\\') ++run;
    if (run > i) {
      out.append(text.data() + i, size_t(run - i));
      i = run;
      continue;
    }
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {
      // Not UTF-8: the bytes stand for the replacement character, shown
      // escaped so that the fault stays visible.
      append_code_point_escape(out, 0xfffd);
    } else if (shows_as_itself(c)) {
      out.append(text.data() + start, size_t(i - start));
    } else {
      append_code_point_escape(out, uint32_t(c));
    }
  }
  out += '"';
}

void debug_append(std::string& out, bool b) { out += b ? "true" : "false"; }
void debug_append(std::string& out, int32_t n) { append_integer(out, n); }
void debug_append(std::string& out, int64_t n) { append_integer(out, n); }
void debug_append(std::string& out, uint32_t n) { append_integer(out, n); }
void debug_append(std::string& out, uint64_t n) { append_integer(out, n); }
void debug_append(std::string& out, float x) { append_float_debug(out, x); }
void debug_append(std::string& out, Date d) { append_date(out, d); }
void debug_append(std::string& out, DateTime t) { append_datetime(out, t, 'T'); }

}  // namespace veltrane::platform
