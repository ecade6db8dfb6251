/*
 * Checks three float-to-string layouts against exact expected strings. The plain text layout
 * writes every digit with no exponent and no trailing ".0". The debug and JSON layouts add ".0" to
 * whole numbers and switch to exponent form outside their own ranges, and JSON writes null for NaN
 * and the infinities. A second test parses each layout back with strtof to confirm it gives the
 * same float, and a third shows that the functions append to what the string already holds.
 */
#include "engine/platform/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace veltrane::platform {
namespace {

// One float and the exact string expected from each of the three layouts.
struct FloatCase {
  float x;
  const char* text;
  const char* debug;
  const char* json;
};

// JSON has no NaN or infinity, so the rows built from these expect "null" in the json column and
// the plain names elsewhere.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each row pins the three layouts of one float; the bounds of the exponent
// forms (1e-4 and 1e16 for debug, 1e-6 and 1e13 for JSON) sit on both sides.
const FloatCase kCases[] = {
    {1.0f, "1", "1.0", "1.0"},
    {-3.0f, "-3", "-3.0", "-3.0"},
    {0.1f, "0.1", "0.1", "0.1"},
    {0.25f, "0.25", "0.25", "0.25"},
    {2.5f, "2.5", "2.5", "2.5"},
    {0.0f, "0", "0.0", "0.0"},
    {-0.0f, "-0", "-0.0", "-0.0"},
    {1e20f, "100000000000000000000", "1e20", "1e20"},
    {-2.5e20f, "-250000000000000000000", "-2.5e20", "-2.5e20"},
    {1e-7f, "0.0000001", "1e-7", "1e-7"},
    {1.5e-7f, "0.00000015", "1.5e-7", "1.5e-7"},
    {1e-6f, "0.000001", "1e-6", "0.000001"},
    {1e-5f, "0.00001", "1e-5", "0.00001"},
    {1.5e-5f, "0.000015", "1.5e-5", "0.000015"},
    {1e-4f, "0.0001", "0.0001", "0.0001"},
    {1e12f, "1000000000000", "1000000000000.0", "1000000000000.0"},
    {1e13f, "10000000000000", "10000000000000.0", "1e13"},
    {1e16f, "10000000000000000", "1e16", "1e16"},
    {1234567.0f, "1234567", "1234567.0", "1234567.0"},
    {16777216.0f, "16777216", "16777216.0", "16777216.0"},
    // Shortest digits, not the exact binary value (0.1f is 0.100000001490116...).
    {1.0000005f, "1.0000005", "1.0000005", "1.0000005"},
    {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38", "3.4028235e38"},
    {1e-45f, "0.000000000000000000000000000000000000000000001", "1e-45", "1e-45"},
    {kNaN, "NaN", "NaN", "null"},
    {kInf, "inf", "inf", "null"},
    {-kInf, "-inf", "-inf", "null"},
};

// Each row is formatted into three fresh strings, so a mismatch comes from that float alone.
TEST(FloatFormat, TextDebugAndJsonLayouts) {
  for (const FloatCase& c : kCases) {
    // Tracing by the text column labels each failing row; that column differs in every row, while
    // the JSON column repeats "null".
    SCOPED_TRACE(c.text);
    std::string text, debug, json;
    append_float_text(text, c.x);
    append_float_debug(debug, c.x);
    append_float_json(json, c.x);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(debug, c.debug);
    EXPECT_EQ(json, c.json);
  }
}

// Every layout must read back as the very same float.
TEST(FloatFormat, LayoutsRoundTrip) {
  // These values lie near the bounds where a layout changes form (just under 1e16 and 1e-4), at
  // the small denormal end, at the negative smallest normal, or where the last bit is a half
  // (8388607.5).
  const float xs[] = {0.1f, 1.0f / 3.0f, 123456.79f, 7.006492e-45f, 9.999999e15f, 9.9999997e-5f,
                      -1.17549435e-38f, 8388607.5f};
  for (float x : xs) {
    std::string text, debug, json;
    append_float_text(text, x);
    append_float_debug(debug, x);
    append_float_json(json, x);
    SCOPED_TRACE(debug);
    // Exact equality holds here because none of these values is NaN; each layout must carry enough
    // digits to name the same float.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), x);
    EXPECT_EQ(std::strtof(debug.c_str(), nullptr), x);
    EXPECT_EQ(std::strtof(json.c_str(), nullptr), x);
  }
}

// The functions append to the string rather than replace it, so a prefix already in it stays.
TEST(FloatFormat, AppendsToExistingText) {
  std::string out = "x=";
  append_float_text(out, 0.5f);
  EXPECT_EQ(out, "x=0.5");
}

}  // namespace
}  // namespace veltrane::platform
