/*
 * Implements the text helpers declared in text.h, and keeps no state. Case mapping rewrites ASCII
 * in place and otherwise calls ICU's root-locale UTF-8 mapping. Trimming steps over UTF-8 code
 * points from both ends. Replacement copies the pieces between non-overlapping matches into a new
 * string.
 */
#include "engine/evaluation/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/platform/error.h"

namespace veltrane::evaluation::text {

namespace {

// An empty text counts as ASCII.
bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The c >= 0 test matters because U8_NEXT and U8_PREV yield a negative value for ill-formed bytes,
// so a malformed sequence stops trimming instead of being stripped.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string map_case(std::string s, Case c) {
  if (is_ascii(s)) {
    // The common case needs no Unicode tables: ASCII maps one byte to one byte.
    for (char& ch : s) {
      switch (c) {
        case Case::Lower:
          if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
          break;
        case Case::Upper:
          if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
          break;
      }
    }
    return s;
  }
  std::string out;
  // Only a size hint: full mapping can lengthen the text, as "ß" becomes "SS".
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece src(s.data(), int32_t(s.size()));
  // "" is the root locale: language-neutral mappings, the same on every machine.
  switch (c) {
    case Case::Lower: icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, status); break;
    case Case::Upper: icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, status); break;
  }
  if (U_FAILURE(status)) internal_failure(std::string("case mapping failed: ") + u_errorName(status));
  return out;
}

// Leading white space is skipped first; the backward scan then stops at begin, so an all-space
// text ends with begin == end == n and comes out empty.
std::string trim(std::string s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = int32_t(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(p, next, n, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(p, begin, prev, c);
    if (!is_white_space(c)) break;
    end = prev;
  }
  // The tail is cut before the head so that the end offset still indexes the unshifted string.
  s.erase(size_t(end));
  s.erase(0, size_t(begin));
  return s;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Every character boundary, both ends included; characters stay whole.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    out += to;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = int32_t(s.size());
    int32_t i = 0;
    while (i < n) {
      const int32_t start = i;
      // One whole code point per step; for example "ab" with to "-" gives "-a-b-".
      U8_FWD_1(p, i, n);
      out.append(s.substr(size_t(start), size_t(i - start)));
      out += to;
    }
    return out;
  }
  out.reserve(s.size());
  size_t pos = 0;
  // The search resumes after the match, so "aaa" with from "aa" and to "b" gives "ba".
  for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
    out.append(s.substr(pos, hit - pos));
    out += to;
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace veltrane::evaluation::text
