#pragma once

#include <cstdint>

namespace sonalith {

// The settings of context biasing that depend on the vocabulary's size.
struct VocabSizeConfig {
    float minSimilarity = 0.5f;
    float cbw = 4.5f;
};

// The numbers of the context-biasing path: token ids, score and similarity thresholds, the
// context-biasing weight (CBW: the bonus a vocabulary term's constrained CTC score receives
// before it is compared with the transcript's own words), the vocabulary-size tiers and five
// tuning switches that the environment can override.
//
// The switches read the process environment on every call. Integers are whole base-10
// numerals with an optional sign, floats whole C-locale numerals (decimal, hexadecimal, inf,
// nan), booleans 1/true/yes/on or 0/false/no/off in any case; values are never trimmed, and
// anything else keeps the default. Thread-safe.
struct ContextBiasingConstants {
    static constexpr int64_t wildcardTokenId = -1;
    static constexpr int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr int64_t shortWordMaxLength = 4;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int64_t largeVocabThreshold = 10;
    static constexpr int64_t extraLargeVocabThreshold = 100;
    static constexpr int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr bool useBkTree = false;
    static constexpr int64_t bkTreeMaxDistance = 3;

    static int64_t defaultShortTermCbwTaperPivot();               // "SONA_CBW_TAPER_PIVOT", 1
    static float defaultShortTermCbwTaperExponent();              // "SONA_CBW_TAPER_EXP", 2.0
    static float defaultSpotterRescueMinSimilarity();             // "SONA_SPOTTER_MIN_SIM", 0.0
    static float defaultSpotterRescueMultiWordMinSimilarity();    // "SONA_SPOTTER_MIN_SIM_MULTI", 0.0
    static bool defaultSpotterRescueEnabled();                    // "SONA_SPOTTER_RESCUE", true

    // More than 100 terms: 0.60; more than 10: 0.55; otherwise 0.50; the weight is 4.5 in every tier.
    static VocabSizeConfig rescorerConfig(int64_t forVocabSize);
};

}  // namespace sonalith
