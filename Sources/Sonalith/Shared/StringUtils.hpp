#pragma once

#include <algorithm>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace sonalith::StringUtils {

// Edit distance (Levenshtein) between two sequences: insertion, deletion and substitution each cost
// 1, no transposition step. Keeps the full (p + 1) x (q + 1) table: meant for words and short phrases.
template <typename T, typename Equal = std::equal_to<>>
std::int64_t levenshteinDistance(std::span<const T> a, std::span<const T> b, Equal equal = {}) {
    if (a.empty()) return static_cast<std::int64_t>(b.size());
    if (b.empty()) return static_cast<std::int64_t>(a.size());
    const size_t columns = b.size() + 1;
    std::vector<std::int64_t> table((a.size() + 1) * columns);
    for (size_t i = 0; i <= a.size(); ++i) table[i * columns] = static_cast<std::int64_t>(i);
    for (size_t j = 0; j <= b.size(); ++j) table[j] = static_cast<std::int64_t>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const std::int64_t cost = equal(a[i - 1], b[j - 1]) ? 0 : 1;
            table[i * columns + j] = std::min({table[(i - 1) * columns + j] + 1, table[i * columns + j - 1] + 1,
                                               table[(i - 1) * columns + j - 1] + cost});
        }
    }
    return table.back();
}

template <typename T>
std::int64_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
}

// Edit distance between two UTF-8 texts counted in user-perceived characters, two characters being
// equal when they are canonically equivalent: a precomposed "é" equals "e" followed by U+0301.
// Plain ASCII texts take a byte-wise path with the same result.
std::int64_t levenshteinDistance(std::string_view a, std::string_view b);

// A whole text in decimal: an optional "+" or "-", then at least one ASCII digit and nothing
// else (no spaces), with a value that fits a signed 64-bit integer; none otherwise.
std::optional<std::int64_t> parseInt64(std::string_view text);

// The parts with `separator` between each two; empty for no parts.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// `text` with every occurrence of `target` replaced by `replacement`, found from left to right
// without overlap; a replacement is never searched again. An empty target changes nothing.
std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement);

// FNV-1a (64 bits) of the text's bytes: the same value for the same text on every run and in
// every build, which std::hash does not promise. Not a cryptographic hash: whoever chooses the
// texts can make two collide.
std::uint64_t textHash(std::string_view text);

}  // namespace sonalith::StringUtils
