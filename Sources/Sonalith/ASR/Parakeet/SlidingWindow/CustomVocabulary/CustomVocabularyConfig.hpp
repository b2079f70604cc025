#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// The JSON form of a vocabulary file:
//   {"alpha": 0.5, "terms": [{"text": "Kubernetes", "weight": 2, "aliases": ["k8s"],
//    "tokenIds": [..], "ctcTokenIds": [..], "minSimilarity": 0.6}], "minCtcScore": -12,
//    "minSimilarity": 0.52, "minCombinedConfidence": 0.54, "minTermLength": 3}
// Only "terms" and each term's "text" are required; a missing key or null gives an absent value,
// and other keys are ignored.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int64_t> minTermLength;

    // Throws CustomVocabularyError naming `source` for text that is not such a document.
    static CustomVocabularyConfig fromJson(std::string_view text, const std::string& source);
    // The same keys; optional ones only when present ("textLowercased" is never written).
    std::string toJson() const;
};

}  // namespace sonalith
