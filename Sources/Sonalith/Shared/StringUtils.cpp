#include "Sonalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith::StringUtils {
namespace {

// Canonically equivalent characters have equal decompositions, so comparing those compares by
// equivalence while decomposing each character only once.
std::vector<std::string> decomposedCharacters(std::string_view text) {
    std::vector<std::string> characters = graphemeClusters(text);
    for (std::string& character : characters) character = canonicalDecomposition(character);
    return characters;
}

// ASCII without a carriage return (which joins a following line feed into one character) is one
// character per byte, and no two different ASCII bytes are equivalent.
bool isOneCharacterPerByte(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

}  // namespace

std::int64_t levenshteinDistance(std::string_view a, std::string_view b) {
    if (isOneCharacterPerByte(a) && isOneCharacterPerByte(b)) {
        return levenshteinDistance(std::span<const char>(a.data(), a.size()), std::span<const char>(b.data(), b.size()));
    }
    return levenshteinDistance(decomposedCharacters(a), decomposedCharacters(b));
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    bool isNegative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        isNegative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The negative range reaches one further than the positive one.
    const auto limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (isNegative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    return isNegative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    for (size_t found = text.find(target); found != std::string_view::npos; found = text.find(target, start)) {
        result.append(text.substr(start, found - start));
        result.append(replacement);
        start = found + target.size();
    }
    result.append(text.substr(start));
    return result;
}

std::uint64_t textHash(std::string_view text) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

}  // namespace sonalith::StringUtils
