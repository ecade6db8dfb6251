// What the regex functions of the language (their rows in the function
// table, ast/core.h) are made of: compiled patterns and successive matches.
// The rows' definitions take their texts as evaluated (evaluation/
// families.cpp reads the arguments, every one a Value::Str, and refuses
// other kinds before any pattern is compiled).
//
// Patterns are RE2's, with its default options: matching runs in time linear
// in the text whatever the pattern, so patterns taken from data cannot stall
// a query. A pattern RE2 refuses gives "Invalid regex pattern. Full
// traceback:", an empty line and RE2's reason.
//
// Successive matches (regex_replace, regex_split, regex_count) are the
// leftmost-first, non-overlapping matches from left to right: each search
// starts where the previous match ended, and an empty match that begins where
// the previous match ended is skipped (the search moves on by one character),
// so regex_count('abc', '') is 4 and regex_replace('baaab', 'a*', '-') is
// "-b-b-".
//
// Replacement texts of regex_replace: "$name" / "$7" (the longest run of
// letters, digits and "_" after the "$"), "${name}" / "${7}" stand for the
// text of that group; a group that does not exist or took no part in the
// match stands for the empty text; "$$" is one "$"; any other "$" is copied.
// A run of digits is a group number, anything else a group name, so "$1st"
// names the group "1st".
//
// Thread safety: callable from concurrent evaluations. Each thread keeps a
// small cache of compiled patterns of its own (no lock, nothing shared), so
// a pattern is compiled once per thread, not once per event.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/platform/error.h"

namespace veltrane::evaluation::regex {

// The compiled pattern, from this thread's cache; a pattern RE2 refuses
// fails with "Invalid regex pattern. Full traceback:\n\n" and the reason.
Result<const RE2*> compile(std::string_view pattern);

inline std::string_view view(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

// The position one character after `pos` (UTF-8 continuation bytes skipped).
inline size_t next_char(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Whether the pattern matches somewhere in the text; `whole`, where given,
// gets the first match.
inline bool search(const RE2& re, std::string_view text, re2::StringPiece* whole = nullptr) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, whole,
                  whole != nullptr ? 1 : 0);
}

// Calls on_match(groups) for each successive match, groups[0] the whole
// match and groups[1..nsub) the capture groups (empty and null when a group
// took no part).
template <typename F>
void for_each_match(const RE2& re, std::string_view text, re2::StringPiece* groups, int nsub, F&& on_match) {
  const re2::StringPiece subject(text.data(), text.size());
  size_t pos = 0;
  bool matched_before = false;
  size_t last_end = 0;
  while (pos <= text.size()) {
    if (!re.Match(subject, pos, text.size(), RE2::UNANCHORED, groups, nsub)) return;
    const size_t begin = size_t(groups[0].data() - text.data());
    const size_t end = begin + groups[0].size();
    if (begin == end && matched_before && end == last_end) {
      // An empty match where the previous one ended would repeat forever;
      // look again from the next character.
      if (pos >= text.size()) return;
      pos = next_char(text, pos);
      continue;
    }
    on_match(groups);
    matched_before = true;
    last_end = end;
    pos = end;
  }
}

// The text with every successive match replaced by the expanded replacement.
std::string replace_all(const RE2& re, std::string_view text, std::string_view rep);

}  // namespace veltrane::evaluation::regex
