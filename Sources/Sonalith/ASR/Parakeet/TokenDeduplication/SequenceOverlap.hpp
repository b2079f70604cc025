#pragma once

#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace sonalith::SequenceMatcher {

// The longest run of at least 2 elements that ends `previous` and begins `current`, at most
// `maxOverlap` long. Overlaps of one element are never reported.
template <typename T, typename Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                   int maxOverlap, Matcher&& matcher) {
    const int longest = std::min({static_cast<int>(previous.size()), static_cast<int>(current.size()), maxOverlap});
    const int previousCount = static_cast<int>(previous.size());
    for (int length = longest; length >= 2; --length) {
        bool allMatch = true;
        for (int i = 0; i < length && allMatch; ++i) {
            allMatch = matcher(previous[static_cast<size_t>(previousCount - length + i)], current[static_cast<size_t>(i)]);
        }
        if (allMatch) {
            return SequenceMatch{previousCount - length, 0, length};
        }
    }
    return std::nullopt;
}

// The longest run of at least 2 elements shared by the last `maxSearchLength` elements of
// `previous` and a stretch of `current` starting before `boundarySearchFrames`. Ties go to the
// earliest start in `previous`, then in `current`.
template <typename T, typename Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                       int maxSearchLength, int boundarySearchFrames, Matcher&& matcher) {
    const int previousCount = static_cast<int>(previous.size());
    const int currentCount = static_cast<int>(current.size());
    if (previousCount <= 1 || currentCount <= 1) {
        return std::nullopt;
    }
    for (int length = std::min(currentCount, maxSearchLength); length >= 2; --length) {
        for (int j = std::max(previousCount - maxSearchLength, 0); j + length <= previousCount; ++j) {
            const int lastStart = std::min(currentCount - length + 1, boundarySearchFrames);
            for (int k = 0; k < lastStart; ++k) {
                bool allMatch = true;
                for (int i = 0; i < length && allMatch; ++i) {
                    allMatch = matcher(previous[static_cast<size_t>(j + i)], current[static_cast<size_t>(k + i)]);
                }
                if (allMatch) {
                    return SequenceMatch{j, k, length};
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace sonalith::SequenceMatcher
