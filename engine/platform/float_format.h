// The renderings of a 32-bit float (and the one of a 64-bit float that
// messages use). All use the shortest decimal digits
// that read back as the same float (std::to_chars); they differ in layout.
#pragma once

#include <string>

namespace veltrane::platform {

// Text form: positional, never an exponent, no forced fraction ("1", "0.1",
// "100000000000000000000", "0.0000001", "-0"); "NaN", "inf", "-inf".
void append_float_text(std::string& out, float x);

// Debug form: at least one fractional digit ("1.0", "-0.0"); exponent form
// ("1e16", "1.5e-5") when |x| >= 1e16 or 0 < |x| < 1e-4; "NaN", "inf", "-inf".
void append_float_debug(std::string& out, float x);

// JSON number: positional with at least one fractional digit when
// 1e-6 <= |x| < 1e13 ("1.0", "0.000001"), else exponent form ("1e13",
// "1.5e-7"); zero "0.0", negative zero "-0.0"; JSON has no non-finite
// numbers, so NaN and the infinities are written as null.
void append_float_json(std::string& out, float x);

// A 64-bit float as messages show it: shortest round-trip digits, positional
// with at least one fractional digit when the decimal exponent lies in
// -5..15 ("1.0", "0.00001"), else exponent form ("1e16", "1.5e-7"); "NaN",
// "inf", "-inf".
void append_double_display(std::string& out, double x);

}  // namespace veltrane::platform
