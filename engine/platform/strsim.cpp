/*
 * Computes the unrestricted Damerau-Levenshtein distance between two UTF-8 texts, counted over
 * code points, and turns it into a similarity in [0, 1]. code_points() decodes each text,
 * distance() fills a (la + 2) x (lb + 2) table of prefix distances, and normalized() divides by
 * the longer length. The threshold test first counts characters with char_count(), which decodes
 * without storing, and only builds the table when the length difference alone does not rule the
 * pair out.
 */
#include "engine/platform/strsim.h"

#include <algorithm>
#include <vector>

#include <unicode/utf8.h>

#include "absl/container/flat_hash_map.h"

namespace veltrane::platform {
namespace {

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // The macro advances i past one character and yields U+FFFD for an ill-formed sequence, so
    // decoding never stops early.
    U8_NEXT_OR_FFFD(s, i, length, c);
    out.push_back(c);
  }
  return out;
}

// The number of characters, as code_points() would give them.
size_t char_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  size_t n = 0;
  // n grows once per decoded character, using the same macro as code_points(), so the count equals
  // code_points(text).size().
  for (int32_t i = 0; i < length; ++n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    (void)c;
  }
  return n;
}

size_t distance(const std::vector<UChar32>& a, const std::vector<UChar32>& b) {
  const size_t la = a.size(), lb = b.size();
  const size_t width = lb + 2;
  const size_t max_dist = la + lb;
  // h(i + 1, j + 1) is the distance between the first i characters of a and
  // the first j of b; row and column 0 hold the sentinel max_dist.
  std::vector<size_t> h((la + 2) * width);
  auto at = [&](size_t i, size_t j) -> size_t& { return h[i * width + j]; };
  // max_dist exceeds any real distance, so a transposition term reaching row or column 0 (no
  // earlier match) can never be the minimum.
  at(0, 0) = max_dist;
  for (size_t i = 0; i <= la; ++i) {
    at(i + 1, 0) = max_dist;
    at(i + 1, 1) = i;
  }
  for (size_t j = 0; j <= lb; ++j) {
    at(0, j + 1) = max_dist;
    at(1, j + 1) = j;
  }
  // The last row of a in which each character was seen.
  absl::flat_hash_map<UChar32, size_t> last_row;
  for (size_t i = 1; i <= la; ++i) {
    size_t last_match_col = 0;
    for (size_t j = 1; j <= lb; ++j) {
      const auto found = last_row.find(b[j - 1]);
      // i1 is the last earlier row whose a character equals b[j - 1], j1 the last column of this
      // row matching a[i - 1]. For a = "ab", b = "ba" at i = j = 2: i1 = 1, j1 = 1, term = at(1,
      // 1) + 0 + 1 + 0 = 1.
      const size_t i1 = found == last_row.end() ? 0 : found->second;
      const size_t j1 = last_match_col;
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      if (cost == 0) last_match_col = j;
      at(i + 1, j + 1) = std::min({at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1,
                                   at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
    }
    // Recorded only after the row, so lookups within row i see rows before it.
    last_row[a[i - 1]] = i;
  }
  return at(la + 1, lb + 1);
}

double normalized(size_t distance, size_t la, size_t lb) {
  // Both empty would divide by zero; they count as identical.
  if (la == 0 && lb == 0) return 1.0;
  return 1.0 - double(distance) / double(std::max(la, lb));
}

}  // namespace

size_t damerau_levenshtein(std::string_view a, std::string_view b) {
  return distance(code_points(a), code_points(b));
}

double normalized_damerau_levenshtein(std::string_view a_text, std::string_view b_text) {
  const std::vector<UChar32> a = code_points(a_text);
  const std::vector<UChar32> b = code_points(b_text);
  return normalized(distance(a, b), a.size(), b.size());
}

bool normalized_damerau_levenshtein_above(std::string_view a_text, std::string_view b_text, double threshold) {
  const size_t la = char_count(a_text), lb = char_count(b_text);
  const size_t least_distance = la > lb ? la - lb : lb - la;
  // The length difference is a lower bound on the distance, so this similarity is an upper bound:
  // "abc" against a 10-character text gives 1 - 7/10 = 0.3.
  if (!(normalized(least_distance, la, lb) > threshold)) return false;
  return normalized_damerau_levenshtein(a_text, b_text) > threshold;
}

}  // namespace veltrane::platform
