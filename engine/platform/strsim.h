// Similarity of texts, for suggesting names close to a misspelt one.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrane::platform {

// The Damerau-Levenshtein distance in its unrestricted form (insertions,
// deletions, substitutions and transpositions of adjacent characters, each
// costing 1; a transposed pair may be edited further), counted over the
// Unicode characters of two UTF-8 texts (an invalid byte counts as one
// character).
size_t damerau_levenshtein(std::string_view a, std::string_view b);

// 1 - distance / the larger character count; 1 when both texts are empty.
double normalized_damerau_levenshtein(std::string_view a, std::string_view b);

// Whether normalized_damerau_levenshtein(a, b) > threshold. The distance is
// at least the difference of the character counts, so texts whose counts
// alone rule the threshold out are not compared further: a long text costs
// time linear in its length, not in the product of the lengths.
bool normalized_damerau_levenshtein_above(std::string_view a, std::string_view b, double threshold);

}  // namespace veltrane::platform
