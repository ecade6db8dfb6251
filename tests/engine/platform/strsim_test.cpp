#include "engine/platform/strsim.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(DamerauLevenshtein, AboveAThreshold) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Strictly above: exactly 0.75 is not enough.
  const Case cases[] = {{"exp2", "exp_2"}, {"exp2", "exp"}, {"sqr", "sqrt"}, {"", ""},
                        {"abc", ""},       {"ca", "abc"},   {"date_sud", "date_add"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(normalized_damerau_levenshtein_above(c.a, c.b, 0.75), normalized_damerau_levenshtein(c.a, c.b) > 0.75);
  }
  // A text far longer than the other is ruled out by the lengths alone: no
  // table of a million times ten cells is built for it.
  const std::string long_text(1'000'000, 'a');
  EXPECT_FALSE(normalized_damerau_levenshtein_above(long_text, "is_weekend", 0.75));
}

}  // namespace
}  // namespace veltrane::platform
