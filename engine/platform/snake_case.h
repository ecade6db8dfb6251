// Case conversion of identifiers to snake case.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::platform {

// Splits `text` into words and joins them, in lower case, with "_". Word
// boundaries: "_", "-" and " " (dropped); a small letter followed by a
// capital; a capital followed by a digit; a digit followed by a capital or a
// small letter; a small letter followed by a digit; and, in a run of two or
// more capitals followed by a small letter, before the last capital of the
// run. A capital followed by a small letter and a digit followed by a digit
// are no boundaries. Letters are ASCII; other bytes belong to the word they
// stand in.
//
//   "DivEuclid" -> "div_euclid", "Log10" -> "log_10", "Ln1p" -> "ln_1_p",
//   "HTTPServer" -> "http_server"
std::string to_snake_case(std::string_view text);

}  // namespace veltrane::platform
