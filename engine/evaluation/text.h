// What the text functions of the language (their rows in the function
// table, ast/core.h) are made of beyond the standard library. The rows'
// definitions take their texts as evaluated (evaluation/families.cpp reads
// the arguments and refuses other kinds), so only the work itself is here.
//
// Texts are UTF-8; lengths and positions count bytes. Case mapping and white
// space follow Unicode (full mappings, White_Space property).
//
// Thread safety: stateless; callable from concurrent evaluations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::evaluation::text {

// UTF-8 continuation bytes are 10xxxxxx; every other byte starts a character.
inline bool is_char_boundary(std::string_view s, size_t pos) {
  return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

enum class Case : uint8_t { Lower, Upper };
// Full Unicode lower or upper case, root locale (final sigma applies; "ß"
// becomes "SS").
std::string map_case(std::string s, Case c);

// Without leading and trailing White_Space characters.
std::string trim(std::string s);

// Every non-overlapping occurrence of `from`, left to right, replaced by
// `to`; an empty `from` matches at every character boundary, ends included.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace veltrane::evaluation::text
