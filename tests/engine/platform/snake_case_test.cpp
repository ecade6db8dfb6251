#include "engine/platform/snake_case.h"

#include <gtest/gtest.h>

namespace veltrane::platform {
namespace {

TEST(SnakeCase, WordBoundaries) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Floor", "floor"},
      {"DivEuclid", "div_euclid"},
      {"Exp2", "exp_2"},
      {"Log10", "log_10"},      // digits stay one word
      {"Expm1", "expm_1"},
      {"Ln1p", "ln_1_p"},       // digit then small letter
      {"IsStartOfMonth", "is_start_of_month"},
      {"A1B", "a_1_b"},         // capital-digit and digit-capital
      {"HTTPServer", "http_server"},  // before the last capital of a run
      {"ABC", "abc"},
      {"already_snake", "already_snake"},
      {"kebab-case words", "kebab_case_words"},
      {"__Lead", "lead"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_snake_case(c.text), c.want);
  }
}

}  // namespace
}  // namespace veltrane::platform
