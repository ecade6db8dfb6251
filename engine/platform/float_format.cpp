#include "engine/platform/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace veltrane::platform {
namespace {

// The shortest decimal that reads back as the same float or double:
// d[0].d[1]...d[n-1] x 10^exp, sign apart. Zero is the single digit "0".
struct ShortestDigits {
  char d[24];
  int n = 0;
  int exp = 0;
  bool negative = false;
};

// REQUIRES: x is finite.
template <typename F>
ShortestDigits shortest_digits(F x) {
  ShortestDigits s;
  s.negative = std::signbit(x);
  // Scientific notation from to_chars gives the shortest round-trip digits
  // without the tie-break towards exact digits that fixed notation applies
  // to large numbers (1e20f would come out as 100000002004087734272).
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  (void)ec;  // 40 bytes always suffice for a double
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') s.d[s.n++] = *p;
  }
  // p at 'e'; the exponent carries a sign and at least two digits.
  ++p;
  bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  for (; p != end; ++p) e = e * 10 + (*p - '0');
  s.exp = neg_exp ? -e : e;
  return s;
}

void append_positional(std::string& out, const ShortestDigits& s, bool force_fraction) {
  if (s.negative) out += '-';
  if (s.exp >= 0) {
    int int_digits = s.exp + 1;
    if (s.n <= int_digits) {
      out.append(s.d, s.n);
      out.append(size_t(int_digits - s.n), '0');
      if (force_fraction) out += ".0";
    } else {
      out.append(s.d, int_digits);
      out += '.';
      out.append(s.d + int_digits, s.n - int_digits);
    }
  } else {
    out += "0.";
    out.append(size_t(-s.exp - 1), '0');
    out.append(s.d, s.n);
  }
}

void append_exponent(std::string& out, const ShortestDigits& s) {
  if (s.negative) out += '-';
  out += s.d[0];
  if (s.n > 1) {
    out += '.';
    out.append(s.d + 1, s.n - 1);
  }
  out += 'e';
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s.exp);
  (void)ec;
  out.append(buf, end);
}

// Appends "NaN", "inf" or "-inf" and returns true when x is not finite.
template <typename F>
bool append_non_finite(std::string& out, F x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_float_text(std::string& out, float x) {
  if (append_non_finite(out, x)) return;
  append_positional(out, shortest_digits(x), /*force_fraction=*/false);
}

void append_float_debug(std::string& out, float x) {
  if (append_non_finite(out, x)) return;
  // The bounds are compared as floats, not as decimals.
  const float mag = std::fabs(x);
  const bool exponent = mag >= 1e16f || (mag != 0.0f && mag < 1e-4f);
  const ShortestDigits s = shortest_digits(x);
  if (exponent) {
    append_exponent(out, s);
  } else {
    append_positional(out, s, /*force_fraction=*/true);
  }
}

void append_float_json(std::string& out, float x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  const ShortestDigits s = shortest_digits(x);
  // Zero is positional ("0.0"); otherwise the decimal's own exponent decides.
  const bool is_zero = x == 0.0f;
  if (is_zero || (s.exp >= -6 && s.exp < 13)) {
    append_positional(out, s, /*force_fraction=*/true);
  } else {
    append_exponent(out, s);
  }
}

void append_double_display(std::string& out, double x) {
  if (append_non_finite(out, x)) return;
  const ShortestDigits s = shortest_digits(x);
  if (s.exp >= -5 && s.exp <= 15) {
    append_positional(out, s, /*force_fraction=*/true);
  } else {
    append_exponent(out, s);
  }
}

}  // namespace veltrane::platform
