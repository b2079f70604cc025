// Vocabulary boosting of the sliding-window recogniser: windows about to be confirmed are scored
// frame by frame on the CTC model and their words replaced by vocabulary terms that explain the
// audio better.
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyBoosting.hpp"

#include <algorithm>

namespace sonalith {

namespace {

// Fallback cbw and similarity floor, used when ContextBiasingConstants::rescorerConfig returned no
// size-specific settings for the vocabulary.
constexpr float kDefaultCbw = 4.5f;
constexpr float kDefaultMinSimilarity = 0.5f;
// Margin in seconds handed to ctcTokenRescore with every window.
constexpr double kRescoreMarginSeconds = 0.5;
// Only shapes the log line: more than 10 terms reports isLargeVocab as true.
constexpr int64_t kLargeVocabularyTerms = 10;

}  // namespace

// Read under mutex_, the same lock that configureVocabularyBoosting takes to swap boosting_.
bool SlidingWindowAsrManager::boostingConfigured() const {
    std::lock_guard lock(mutex_);
    return boosting_ != nullptr;
}

// Everything is built into a fresh VocabularyBoosting before the lock is taken, so the spotter and
// rescorer are created unlocked and a window never sees a half-built set. The rescorer is created
// from the spotter before the spotter is moved into its shared pointer; reversing the two steps
// would hand create a moved-from spotter.
void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    auto boosting = std::make_shared<VocabularyBoosting>();
    const auto termCount = static_cast<int64_t>(vocabulary.terms.size());
    CtcKeywordSpotter spotter(ctcModels, static_cast<int64_t>(ctcModels.vocabulary.size()));
    boosting->vocabSizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
    boosting->vocabularyRescorer = std::make_shared<const VocabularyRescorer>(
        VocabularyRescorer::create(spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                   CtcModels::defaultCacheDirectory(ctcModels.variant)));
    boosting->ctcSpotter = std::make_shared<const CtcKeywordSpotter>(std::move(spotter));
    boosting->customVocabulary = std::move(vocabulary);
    {
        std::lock_guard lock(mutex_);
        // The swap is the only locked step. A rescoring already running keeps its own shared_ptr
        // to the previous set until it finishes.
        boosting_ = std::move(boosting);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
                 (termCount > kLargeVocabularyTerms ? "true" : "false") + ")");
}

// Takes a snapshot of boosting_ under the lock and works unlocked on it. It returns nothing in any
// of these cases: boosting is off, there are no timings, spotting throws, the CTC model gives no
// log-probs, or the rescorer changed nothing. So a value comes back only when the text was
// actually modified.
std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& windowSamples) {
    std::shared_ptr<const VocabularyBoosting> boosting;
    {
        std::lock_guard lock(mutex_);
        boosting = boosting_;
    }
    if (!boosting || tokenTimings.empty()) return std::nullopt;

    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        // Spotter errors are logged and absorbed, so the window goes on with its unboosted text.
        spotted = boosting->ctcSpotter->spotKeywordsWithLogProbs(windowSamples, boosting->customVocabulary, std::nullopt);
    } catch (...) {
        logger_.warning("Vocabulary rescoring failed: " + errorDescription(std::current_exception()));
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }

    const float cbw = boosting->vocabSizeConfig ? boosting->vocabSizeConfig->cbw : kDefaultCbw;
    const float sizeSimilarity =
        boosting->vocabSizeConfig ? boosting->vocabSizeConfig->minSimilarity : kDefaultMinSimilarity;
    // The stricter floor wins. For example, a vocabulary minSimilarity of 0.6 against a size-based
    // 0.5 gives 0.6.
    const float minSimilarity = std::max(boosting->customVocabulary.minSimilarity, sizeSimilarity);
    auto output = boosting->vocabularyRescorer->ctcTokenRescore(text, tokenTimings, spotted.logProbs,
                                                                spotted.frameDuration, cbw, kRescoreMarginSeconds,
                                                                minSimilarity);
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    // The count logged above includes every replacement, but only those marked shouldReplace are
    // listed.
    for (const auto& replacement : output.replacements) {
        if (!replacement.shouldReplace) continue;
        logger_.debug("  \"" + replacement.originalWord + "\" \u2192 \"" + replacement.replacementWord.value_or("") +
                      "\"");
    }
    return output;
}

}  // namespace sonalith
