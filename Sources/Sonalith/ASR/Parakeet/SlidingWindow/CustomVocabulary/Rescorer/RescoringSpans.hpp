#pragma once

// Small text helpers that the rescoring passes share; not part of the rescorer's interface.

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace sonalith::rescoring {

// `count` words from `first` on, joined with single spaces.
inline std::string joinedSpan(const std::vector<std::string>& words, size_t first, size_t count) {
    std::string phrase;
    for (size_t i = first; i < first + count; ++i) {
        if (i > first) phrase += ' ';
        phrase += words[i];
    }
    return phrase;
}

inline std::vector<std::string> wordTexts(const std::vector<VocabularyRescorer::WordTiming>& words) {
    std::vector<std::string> texts;
    texts.reserve(words.size());
    for (const auto& word : words) texts.push_back(word.word);
    return texts;
}

inline bool isOwnForm(const std::vector<VocabularyRescorer::NormalizedForm>& forms, const std::string& normalized) {
    return std::any_of(forms.begin(), forms.end(), [&](const auto& form) { return form.normalized == normalized; });
}

// Consecutive word indices from `first` on.
inline std::vector<int64_t> spanIndices(size_t first, size_t count) {
    std::vector<int64_t> indices(count);
    for (size_t k = 0; k < count; ++k) indices[k] = static_cast<int64_t>(first + k);
    return indices;
}

}  // namespace sonalith::rescoring
