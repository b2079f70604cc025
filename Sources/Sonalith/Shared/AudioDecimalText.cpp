#include "Sonalith/Shared/AudioDecimalText.hpp"

#include <charconv>
#include <cmath>

namespace sonalith {

std::string audioDecimalText(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    std::string out(text, result.ptr);
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) {
        out += ".0";
    }
    return out;
}

}  // namespace sonalith
