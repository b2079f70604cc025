#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

class CtcTokenizer;
struct TokenTiming;

// True when a token text begins with the word-boundary marker "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view token);
// The token text without that first marker or space.
std::string_view stripWordBoundaryPrefix(std::string_view token);

// Corrects a finished transcript against a custom vocabulary by comparing, on the CTC
// log-probabilities of the same audio, how well the transcript's words and candidate terms explain
// it. This type holds what the rescoring reads: the keyword spotter, the vocabulary, the CTC
// tokenizer, the configuration and (behind its switch) a BK-tree; and the text operations every
// comparison goes through. An immutable value; any thread may use it.
class VocabularyRescorer {
public:
    // Tuning of the rescoring. `defaultConfig()` reads the "SONA_" switches once per process.
    struct Config {
        bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
        int64_t shortTermCbwTaperPivot = 1;
        float shortTermCbwTaperExponent = 2.0f;
        float spotterRescueMinSimilarity = 0.0f;
        float spotterRescueMultiWordMinSimilarity = 0.0f;
        bool spotterRescueEnabled = true;

        // Computed on first use (thread-safe) from the environment; later changes do not reach it.
        static const Config& defaultConfig();

        // The weight for a term of `tokenCount` tokens: tapered below the pivot (when it is at
        // least 2), grown by 0.3 x log2(n / reference) above the reference count.
        float adaptiveCbw(float baseCbw, int64_t tokenCount) const;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0.0;
        double endTime = 0.0;
        bool operator==(const WordTiming&) const = default;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0.0f;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    struct NormalizedForm {
        std::string normalized;
        int64_t wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };

    // Loads the CTC tokenizer from `ctcModelDirectory`, or from the default CTC folder; throws
    // the tokenizer's error. With the BK-tree switch on, the tree is built over the terms.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // Words from token timings: a token starting with "▁" or a space starts a word, others
    // extend it; "", "<blank>" and "<pad>" are skipped; words empty after trimming spaces and
    // tabs are not emitted.
    std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) const;

    // Lower-cased; letters, marks, digits, "'" and "-" kept; space, tab and line feed runs become
    // one space; everything else dropped; trimmed.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 - edit distance / longer length over lower-cased user-perceived characters; 1 for two
    // empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The normal forms of every term's text and aliases, empty ones left out.
    std::set<std::string> buildVocabularyNormalizedSet() const;
    // The term's own form first, then the aliases of every term with its lower-case text, then its
    // own aliases; duplicates and empty forms dropped.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    // `replacement` with its first character upper-cased when `original` starts upper case and
    // `replacement` lower case.
    std::string preserveCapitalization(std::string_view original, std::string_view replacement) const;

    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    const Config& config() const { return config_; }
    bool useBKTree() const { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const { return bkTree_; }
    int64_t bkTreeMaxDistance() const { return bkTreeMaxDistance_; }

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree);

private:
    AppLogger logger_{"VocabularyRescorer"};
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = ContextBiasingConstants::useBkTree;
    std::optional<BKTree> bkTree_;
    int64_t bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
    Config config_;
};

}  // namespace sonalith
