#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbabilities.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

// Finds the terms of a custom vocabulary in 16 kHz audio: runs the CTC model bundle over the
// audio (15 s per pass; longer audio in 15 s chunks overlapping by 2 s, joined by averaging the
// shared frames in probability space) and searches the per-frame log-probabilities for each
// term's token ids. Also scores one token sequence inside a frame window for the rescorer.
//
// An immutable value: copies may be used from several threads. Only
// `spotKeywordsWithLogProbs` runs the models; it throws ASRError::nonFiniteAudio for a NaN or
// infinite sample (before any model runs), ASRError::processingFailed for model outputs it
// cannot read and the runtime's ModelError unchanged.
class CtcKeywordSpotter {
public:
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0.0f;  // summed log-probability of the best alignment per non-wildcard token
        int64_t totalFrames = 0;
        int64_t startFrame = 0;
        int64_t endFrame = 0;  // one past the last token or wildcard frame
        double startTime = 0.0;
        double endTime = 0.0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;  // by term in vocabulary order, each by start frame
        LogProbMatrix logProbs;
        double frameDuration = 0.0;
        int64_t totalFrames = 0;
    };

    struct ConstrainedScore {
        float score = 0.0f;
        int64_t startFrame = 0;
        int64_t endFrame = 0;
    };

    CtcKeywordSpotter(CtcModels models, int64_t blankId);

    // Without `minScore` every term must reach -15; with one, each token beyond the third lowers
    // that bar by 1. No samples: an empty result and no model call.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(const LogProbMatrix& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The best placement of `keywordTokens` inside frames [searchStartFrame, searchEndFrame),
    // clamped to the matrix, in absolute frames; negative infinity at the clamped start when the
    // window is empty or shorter than the keyword.
    ConstrainedScore ctcWordSpotConstrained(const LogProbMatrix& logProbs, const std::vector<int64_t>& keywordTokens,
                                            int64_t searchStartFrame, int64_t searchEndFrame) const;

    // Per-row log-softmax with temperature, then `blankBias` subtracted from the blank's entry.
    static LogProbMatrix applyLogSoftmax(const LogProbMatrix& rawLogits, int64_t blankId, float temperature,
                                         float blankBias);

    int64_t blankId() const { return blankId_; }
    const CtcModels& models() const { return models_; }

    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t maxModelSamples = 240000;
    static constexpr int64_t chunkOverlapSamples = 32000;

private:
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
    std::vector<KeywordDetection> searchTerms(const LogProbMatrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;

    AppLogger logger_{"CtcKeywordSpotter"};
    CtcModels models_;
    int64_t blankId_;
    bool debugMode_ = false;
    float temperature_ = ContextBiasingConstants::ctcTemperature;
    float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace sonalith
