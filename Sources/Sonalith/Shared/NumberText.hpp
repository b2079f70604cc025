#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonalith {

// Whole-text number readers for files and environment values, independent of the process
// locale. Nothing is trimmed: a leading or trailing space, or any other extra character,
// makes the text no number.

// An optional "+" or "-" and at least one decimal digit, within the signed 64-bit range.
std::optional<int64_t> int64FromText(std::string_view text);

// A C-locale floating-point numeral as strtof reads it: decimal with optional fraction and
// exponent, hexadecimal, inf, infinity or nan in any case. Out-of-range values give ±inf or 0
// as strtof does.
std::optional<float> floatFromText(std::string_view text);

}  // namespace sonalith
