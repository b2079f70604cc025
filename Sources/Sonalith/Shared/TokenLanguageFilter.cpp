/*
 * Chooses, at one decoding step, the top-k candidate token whose vocabulary piece is written in a
 * given script. Each piece is checked scalar by scalar against fixed per-script tables of
 * inclusive code point ranges; the highest-logit candidate that passes wins. Its probability is
 * then computed by a stable softmax over every candidate.
 */
#include "Sonalith/Shared/TokenLanguageFilter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "Sonalith/Shared/TextRules.hpp"

namespace sonalith {
namespace {

struct ScalarRange {
    char32_t first;
    char32_t last;
};

// Latin accepts all of ASCII from the blank up, Latin-1 from U+00A0, the two Latin Extended
// blocks, the combining diacritics and Latin Extended Additional.
constexpr std::array latinRanges{ScalarRange{0x0020, 0x007F}, ScalarRange{0x00A0, 0x00FF},
                                 ScalarRange{0x0100, 0x024F}, ScalarRange{0x0300, 0x036F},
                                 ScalarRange{0x1E00, 0x1EFF}};
// ASCII from the blank up without the letters, so digits and punctuation count for every script.
constexpr std::array cyrillicRanges{ScalarRange{0x0020, 0x0040}, ScalarRange{0x005B, 0x0060},
                                    ScalarRange{0x007B, 0x007F}, ScalarRange{0x0400, 0x04FF}};
// Greek shares U+0300–U+036F with Latin, since the combining diacritics sit below the Greek block;
// no table holds the control characters below the blank, so a piece containing a newline passes no
// script.
constexpr std::array greekRanges{ScalarRange{0x0020, 0x0040}, ScalarRange{0x005B, 0x0060},
                                 ScalarRange{0x007B, 0x007F}, ScalarRange{0x0300, 0x03FF},
                                 ScalarRange{0x1F00, 0x1FFF}};

std::span<const ScalarRange> allowedRanges(Script script) {
    switch (script) {
        case Script::latin: return latinRanges;
        case Script::cyrillic: return cyrillicRanges;
        case Script::greek: return greekRanges;
    }
    // A value outside the switch gets no ranges, so every non-mark scalar fails for it.
    return {};
}

bool isAllowed(char32_t value, std::span<const ScalarRange> ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const ScalarRange& range) { return value >= range.first && value <= range.last; });
}

float softmaxProbability(std::span<const float> logits, float chosenLogit) {
    // Subtracting the maximum keeps exp from overflowing; with logits [2, 1] and 2 chosen, sum is
    // 1 + 0.368 and the result is about 0.731.
    const float maxLogit = *std::max_element(logits.begin(), logits.end());
    if (!std::isfinite(maxLogit)) return 0.0f;
    float sum = 0.0f;
    for (float logit : logits) sum += std::exp(logit - maxLogit);
    // A sum that is zero or NaN gives probability 0.
    if (!(sum > 0.0f)) return 0.0f;
    const float probability = std::exp(chosenLogit - maxLogit) / sum;
    // The clamp absorbs rounding past 1.
    return std::max(0.0f, std::min(probability, 1.0f));
}

}  // namespace

bool TokenLanguageFilter::isWrittenIn(std::string_view piece, Script script) {
    const std::span<const ScalarRange> ranges = allowedRanges(script);
    bool allowed = true;
    TextRules::forEachScalar(piece, [&](const TextRules::Scalar& scalar, size_t) {
        // Word-start marks belong to no script; a malformed byte belongs to none either.
        if (scalar.value == TextRules::wordStartScalar) return;
        // Once a scalar fails, `allowed` stays false for the rest of the walk.
        allowed = allowed && scalar.isValid && isAllowed(scalar.value, ranges);
    });
    return allowed;
}

std::optional<TokenLanguageFilter::Selection> TokenLanguageFilter::filterTopK(
    std::span<const int> topKIds, std::span<const float> topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    // Spans of different lengths are read only up to the shorter one.
    const size_t count = std::min(topKIds.size(), topKLogits.size());
    if (count == 0) return std::nullopt;
    const std::span<const float> logits = topKLogits.first(count);

    std::optional<size_t> chosen;
    for (size_t index = 0; index < count; ++index) {
        const auto piece = vocabulary.find(topKIds[index]);
        if (piece == vocabulary.end() || !isWrittenIn(piece->second, preferredScript)) continue;
        // Strictly greater keeps the earlier candidate on equal logits.
        if (!chosen || logits[index] > logits[*chosen]) chosen = index;
    }
    if (!chosen) return std::nullopt;
    // The softmax runs over all `count` logits, including those of candidates that were skipped.
    return Selection{topKIds[*chosen], softmaxProbability(logits, logits[*chosen])};
}

}  // namespace sonalith
