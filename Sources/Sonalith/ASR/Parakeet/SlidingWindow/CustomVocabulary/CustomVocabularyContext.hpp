#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace sonalith {

struct CustomVocabularyWithCtcModels;  // CustomVocabularyCtcLoading.hpp

// A loaded custom vocabulary: its terms in file order (not de-duplicated) and the settings that
// travel with it to the keyword spotter and the rescorer. An immutable value once built.
//
// Two file formats are read. JSON (see CustomVocabularyConfig), whose term clean-up warnings are
// logged under "CustomVocabulary"; and plain text, one term per line:
//     # a comment line
//     Kubernetes
//     Acme Corp: acme, ACME corp
// where the part before the first ":" is the term and the comma-separated rest its aliases;
// every plain-text term has weight 10. Terms that are empty after clean-up are skipped.
//
// The loaders throw std::filesystem::filesystem_error when a file cannot be read and
// CustomVocabularyError for content that is not a vocabulary.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    int64_t minTermLength = 3;  // the shortest term text, in characters, the keyword spotter searches for

    // True when the term's text has fewer user-perceived characters than `minTermLength`: it is
    // neither spotted nor proposed as a replacement.
    bool isBelowMinTermLength(const CustomVocabularyTerm& term) const;

    static CustomVocabularyContext load(const std::filesystem::path& file);
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // JSON when the first byte that is not a space, tab, line feed or carriage return is "{";
    // plain text otherwise (an empty file included).
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);
    // Makes the variant's CTC models available (downloading what is missing), loads them and the
    // vocabulary file at `path`, and fills each term's `ctcTokenIds` with the CTC tokenizer of the
    // variant's default folder (aliases are not encoded; file token ids are dropped; a term whose
    // encoding is empty is dropped). Throws the first failure of those steps unchanged.
    static CustomVocabularyWithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant,
                                                           std::stop_token stop = {});
};

}  // namespace sonalith
