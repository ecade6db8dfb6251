#include "engine/platform/strsim.h"

#include <gtest/gtest.h>

namespace veltrane::platform {
namespace {

TEST(DamerauLevenshtein, Distances) {
  struct Case {
    const char* a;
    const char* b;
    size_t want;
  };
  const Case cases[] = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abc", 3},
      {"kitten", "sitting", 3},
      {"year", "yaer", 1},  // one transposition
      {"ab", "ba", 1},
      // The unrestricted form edits a transposed pair further: the restricted
      // (optimal string alignment) distance would be 3.
      {"ca", "abc", 2},
      {"exp2", "exp_2", 1},
      {"\xc3\xa9t\xc3\xa9", "ete", 2},  // counted in characters, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(damerau_levenshtein(c.a, c.b), c.want);
    EXPECT_EQ(damerau_levenshtein(c.b, c.a), c.want);
  }
}

TEST(DamerauLevenshtein, NormalisedSimilarity) {
  EXPECT_DOUBLE_EQ(normalized_damerau_levenshtein("", ""), 1.0);
  EXPECT_DOUBLE_EQ(normalized_damerau_levenshtein("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(normalized_damerau_levenshtein("exp2", "exp_2"), 0.8);
  EXPECT_DOUBLE_EQ(normalized_damerau_levenshtein("sqr", "sqrt"), 0.75);
  EXPECT_DOUBLE_EQ(normalized_damerau_levenshtein("\xc3\xa9", "e"), 0.0);
}

}  // namespace
}  // namespace veltrane::platform
