/*
 * Holds the rescorer's setup and entry point: the word-boundary helpers, the default
 * configuration, the adaptive weight, construction with its BK-tree and alias index, the grouping
 * of tokens into timed words, and the dispatch to the term-centric or word-centric pass. The entry
 * rejects an unusable frame duration, builds the word timings once and hands them to the chosen
 * pass.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <cmath>

namespace sonalith {

bool isWordBoundary(std::string_view token) { return TextRules::startsWord(token); }

std::string_view stripWordBoundaryPrefix(std::string_view token) { return TextRules::withoutWordStart(token); }

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    // A function-local static is built once, thread-safely; fields not named here keep their
    // member defaults.
    static const Config config{
        .shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        .shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        .spotterRescueMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
        .spotterRescueMultiWordMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
        .spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled()};
    return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    // A pivot below 2 turns the taper off. With pivot 4 and exponent 2, 2 tokens give ratio 0.5
    // and weight × 0.25; 0 tokens count as 1, giving × 0.0625.
    if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
        const float ratio = static_cast<float>(std::max<int64_t>(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    // Reached only when the taper did not apply; with a reference of 4, 8 tokens give ratio 2 and
    // weight × 1.3.
    if (tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      useBKTree_(useBKTree),
      config_(config) {
    // Built from the member, because the `vocabulary` parameter has already been moved from.
    if (useBKTree_) bkTree_.emplace(vocabulary_.terms);
    for (size_t index = 0; index < vocabulary_.terms.size(); ++index) {
        const CustomVocabularyTerm& term = vocabulary_.terms[index];
        // Only terms with aliases are indexed; the stored positions stay valid because vocabulary_
        // never changes after construction.
        if (term.aliases()) aliasedTermsByLowercasedText_[term.textLowercased()].push_back(index);
    }
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config, const std::optional<std::filesystem::path>& ctcModelDirectory) {
    std::shared_ptr<const CtcTokenizer> tokenizer =
        ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    // The BK-tree switch comes from ContextBiasingConstants, not from `config`.
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config,
                              ContextBiasingConstants::useBkTree);
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) const {
    std::vector<WordTiming> words;
    WordTiming current;
    const auto emit = [&] {
        if (!TextRules::trimmedSpacesAndTabs(current.word).empty()) words.push_back(current);
    };
    for (const TokenTiming& token : tokenTimings) {
        // Skipped tokens leave the current word open, so a word interrupted by a blank still joins
        // up.
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        // An empty current word also starts a new one, so a first token without a marker opens a
        // word. A lone "▁" strips to empty, and the next token replaces it, while emit drops the
        // empty word. For example, "▁Ku", "ber", "net", "es" give "Kubernetes", running from the
        // first token's start to the last one's end.
        if (isWordBoundary(token.token) || current.word.empty()) {
            emit();
            current = {std::string(stripWordBoundaryPrefix(token.token)), token.startTime, token.endTime};
        } else {
            current.word += token.token;
            current.endTime = token.endTime;
        }
    }
    // Flushes the last word, since no following boundary emits it.
    emit();
    return words;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(std::string_view transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const LogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    // Frame numbers are times divided by the frame duration: without a usable one no span maps
    // to frames.
    if (!std::isfinite(frameDuration) || frameDuration <= 0.0) return {std::string(transcript), {}, false};
    const std::vector<WordTiming> wordTimings = buildWordTimings(tokenTimings);
    // The word-centric pass needs bkTree_, which exists only when the switch is on.
    if (useBKTree_) {
        return rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                    minSimilarity);
    }
    return rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
}

}  // namespace sonalith
