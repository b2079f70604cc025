/*
 * Builds immutable vocabulary terms, fixing their derived fields at construction, and picks which
 * id list a term is searched by.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include "Sonalith/Shared/TextNormalization.hpp"

namespace sonalith {
namespace {

std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    // For example, -0.2 gives 0, 1.7 gives 1 and 0.6 stays as it is.
    float clamped = *value >= 0.0f ? *value : 0.0f;  // NaN fails the comparison and becomes 0
    if (clamped > 1.0f) clamped = 1.0f;
    return clamped;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int64_t>> tokenIds,
                                           std::optional<std::vector<int64_t>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(clampedSimilarity(minSimilarity)),
      textLowercased_(lowercased(text_)) {}

const std::vector<int64_t>* CustomVocabularyTerm::searchableTokenIds() const {
    // Binds to whichever optional is chosen, so the returned pointer lives as long as the term
    // does.
    const auto& ids = ctcTokenIds_ ? ctcTokenIds_ : tokenIds_;
    return ids && !ids->empty() ? &*ids : nullptr;
}

}  // namespace sonalith
