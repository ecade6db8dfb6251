#include "engine/platform/snake_case.h"

namespace veltrane::platform {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '_' || c == '-' || c == ' '; }

// Whether a new word starts at `i` (0 < i < text.size(), neither byte a separator).
bool boundary_before(std::string_view text, size_t i) {
  const char prev = text[i - 1], cur = text[i];
  if (is_lower(prev) && (is_upper(cur) || is_digit(cur))) return true;
  if (is_upper(prev) && is_digit(cur)) return true;
  if (is_digit(prev) && (is_upper(cur) || is_lower(cur))) return true;
  // "HTTPServer": the last capital of a run starts the next word.
  return is_upper(prev) && is_upper(cur) && i + 1 < text.size() && is_lower(text[i + 1]);
}

}  // namespace

std::string to_snake_case(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_separator(c)) {
      in_word = false;
      continue;
    }
    const bool starts_word = !in_word || boundary_before(text, i);
    if (starts_word && !out.empty()) out += '_';
    out += is_upper(c) ? char(c - 'A' + 'a') : c;
    in_word = true;
  }
  return out;
}

}  // namespace veltrane::platform
