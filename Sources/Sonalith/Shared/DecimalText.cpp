#include "Sonalith/Shared/DecimalText.hpp"

#include <charconv>
#include <cmath>

namespace sonalith {

namespace {

template <typename Number>
std::string shortestText(Number value) {
    if (std::isnan(value)) return "nan";
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // A whole number written out keeps one decimal so it never reads as an integer; an exponent
    // already marks the text as a floating-point number.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

std::string decimalText(float value) { return shortestText(value); }

std::string decimalText(double value) { return shortestText(value); }

std::string fixedDecimalText(double value, int places) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    char text[400];  // the largest double has 309 integer digits
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
    return std::string(text, result.ptr);
}

double shortestWidened(float value) {
    if (!std::isfinite(value)) return value;
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    double widened = value;
    std::from_chars(text, result.ptr, widened);
    return widened;
}

}  // namespace sonalith
