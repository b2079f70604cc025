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
#include <unordered_map>
#include <unordered_set>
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
// comparison goes through. An immutable value; any thread may use it, several at once.
//
// `ctcTokenRescore` is the entry. Without the BK-tree it walks the vocabulary term by term and
// looks for word spans that resemble each term (plus, for vocabularies of at most 10 terms, spans
// under the keyword spotter's detections); with it, it walks the transcript word by word and asks
// the tree which terms each word may stand for. Every proposal is judged by comparing the
// constrained CTC score of the term, raised by the context-biasing weight, with that of the
// transcript's own words in the same frames; the accepted ones are ranked and applied without
// overlaps. Nothing here throws.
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

    // A proposed replacement of consecutive transcript words by one vocabulary term.
    struct CTCMatchCandidate {
        std::string originalPhrase;        // the span's words joined with single spaces
        std::string vocabTerm;             // the term's text as written in the vocabulary
        std::vector<int64_t> vocabTokens;  // its CTC token ids (else its file token ids)
        float similarity = 0.0f;
        int64_t spanLength = 0;
        std::vector<int64_t> spanIndices;  // consecutive, ascending
        double spanStartTime = 0.0;
        double spanEndTime = 0.0;
    };

    // The acoustic verdict on one candidate.
    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0.0f;
        float boostedVocabScore = 0.0f;  // the term's score plus its weight
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0.0f;
    };

    // A term that a transcript word, alone or run together with the next 1 to 3, may stand for.
    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0.0f;
        int64_t spanLength = 1;
    };

    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0.0f;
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

    // Corrects `transcript` (whose tokens and times are `tokenTimings`) on the CTC
    // log-probabilities of the same audio. A term's constrained score plus its weight (`cbw`,
    // adapted to its token count) must beat the transcript words' score within `marginSeconds` of
    // their times; a term needs `minSimilarity` of text similarity unless it sets its own. No
    // words, no frames, or a frame duration that is not positive and finite give `transcript`
    // back unchanged; otherwise `text` is rebuilt from the words, so it may differ from
    // `transcript` in spacing even when `wasModified` is false.
    RescoreOutput ctcTokenRescore(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const LogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;

    // The steps of a rescoring. Callers use `ctcTokenRescore`; they are public so that each can
    // be checked on its own.
    RescoreOutput rescoreWithConstrainedCTCTermCentric(std::string_view transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(std::string_view transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;
    // Candidates from the keyword spotter's detections (score -10 or better) over the words they
    // overlap in time, appended to `pendingReplacements` when the CTC comparison accepts them.
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const LogProbMatrix& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements) const;
    // The first run of consecutive words that overlap [start, end]; without any, the word whose
    // midpoint is nearest the interval's. Empty for no words or start >= end.
    static std::vector<int64_t> wordIndices(const std::vector<WordTiming>& words, double start, double end);
    // Terms the word may be a misrecognition of, best similarity first (longer spans first on
    // ties), from a vocabulary scan or, with the BK-tree on, from tree searches.
    std::vector<CandidateMatch> findCandidateTermsForWord(std::string_view normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity, std::optional<float> searchFloor) const;
    // The constrained CTC scores of the term and of the span's words in the frames of the span
    // widened by the margin, and whether the boosted term wins. Frame numbers saturate, so any
    // times give a window inside the matrix.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const LogProbMatrix& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    // A short word much shorter than the term must reach 0.8.
    float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm, float currentSimilarity,
                                float minSimilarity) const;
    // A one-word span on a stopword is skipped; a longer span with any multi-word stopword needs
    // 0.85. `spanWords` are normal forms.
    StopwordDecision checkStopwordRules(std::string_view normalizedWord, int64_t spanLength,
                                        const std::vector<std::string>& spanWords, std::string_view vocabTerm,
                                        float currentSimilarity) const;
    // Ranks the pending replacements (similarity in steps of 0.05, then shorter spans, then
    // similarity), applies each whose words are still free, and rebuilds the text from the words.
    static RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                              std::vector<WordTiming>& modifiedWords,
                                              std::set<int64_t>& replacedIndices,
                                              std::vector<RescoringResult>& replacements);

    // Compared with words in their normal form.
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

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
    // The positions in `vocabulary_.terms` of the terms with aliases, by lower-case text, in
    // vocabulary order: a term's normal forms take the aliases of every term with its text, and
    // looking them up here keeps that from walking the whole vocabulary once per term.
    std::unordered_map<std::string, std::vector<size_t>> aliasedTermsByLowercasedText_;
};

}  // namespace sonalith
