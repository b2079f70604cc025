#include "Sonalith/Shared/NumberText.hpp"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace sonalith {
namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> int64FromText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !isAsciiDigit(text.front())) return std::nullopt;
    // Read the magnitude with its sign attached so that the most negative value fits.
    const std::string signedText = (negative ? "-" : "") + std::string(text);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

std::optional<float> floatFromText(std::string_view text) {
    // strtof skips leading white space by itself, which a whole-text reading must refuse.
    if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const float value = strtof_l(copy.c_str(), &end, cLocale());
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace sonalith
