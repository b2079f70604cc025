// Candidates anchored on the keyword spotter's detections: transcript words that sound like a term
// without looking like it.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringSpans.hpp"


#include <algorithm>
#include <cmath>

namespace sonalith {
namespace {

// Detections scoring below this are not returned by the spotter for rescue.
constexpr float kRescueMinSpotterScore = -10.0f;

// The words already are a term: another one (whose text they should keep) or this one.
bool alreadyATerm(const std::string& normalized, const std::set<std::string>& vocabularyNormalizedSet,
                  const std::vector<VocabularyRescorer::NormalizedForm>& forms) {
    // True when the text is one of this term's own forms (by rescoring::isOwnForm) or any
    // vocabulary form; either way nothing is replaced.
    return rescoring::isOwnForm(forms, normalized) || vocabularyNormalizedSet.contains(normalized);
}

// One stopword alone, or a span made only of stopwords, is no place for a term.
bool onlyStopwords(const std::vector<VocabularyRescorer::WordTiming>& words, const std::vector<int64_t>& indices) {
    // Words are normalized before lookup, since the stopword set holds normal forms only. all_of
    // over no indices is true, but callers reject empty spans first.
    return std::all_of(indices.begin(), indices.end(), [&](int64_t i) {
        return VocabularyRescorer::stopwords().contains(
            VocabularyRescorer::normalizeForSimilarity(words[static_cast<size_t>(i)].word));
    });
}

// 0 when the term has no forms, which then fails any positive floor.
float bestFormSimilarity(const std::string& normalized, const std::vector<VocabularyRescorer::NormalizedForm>& forms) {
    float best = 0.0f;
    for (const auto& form : forms) best = std::max(best, VocabularyRescorer::stringSimilarity(normalized, form.normalized));
    return best;
}

}  // namespace

// Assumes words are sorted by time: the loop stops at the first word starting after the range.
// Overlap counts touching edges, and only the first consecutive run of hits is kept. Example:
// range 2.0–2.6 over words at 1.0–1.9, 2.1–2.4 and 2.5–3.0 gives {1, 2}. With no overlap it
// returns the word whose midpoint is nearest, the earlier one on a tie. Empty input or a
// non-increasing (or NaN) range gives no indices.
std::vector<int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end) {
    if (words.empty() || !(start < end)) return {};
    std::vector<int64_t> overlapping;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        overlapping.push_back(static_cast<int64_t>(i));
    }
    if (!overlapping.empty()) {
        size_t run = 1;
        while (run < overlapping.size() && overlapping[run] == overlapping[run - 1] + 1) ++run;
        overlapping.resize(run);
        return overlapping;
    }
    const double middle = (start + end) / 2;
    size_t nearest = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        const auto distance = [&](size_t k) { return std::fabs((words[k].startTime + words[k].endTime) / 2 - middle); };
        if (distance(i) < distance(nearest)) nearest = i;
    }
    return {static_cast<int64_t>(nearest)};
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                                          const LogProbMatrix& logProbs, double frameDuration,
                                                          float cbw, double marginSeconds,
                                                          const std::set<std::string>& vocabularyNormalizedSet,
                                                          std::vector<PendingReplacement>& pendingReplacements) const {
    // Detections are ordered best-first, and stable_sort keeps the spotter's order among equal
    // scores. The dedupe below relies on this order.
    std::vector<CtcKeywordSpotter::KeywordDetection> detections =
        spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, kRescueMinSpotterScore).detections;
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    std::set<std::string> seenKeys;
    const std::vector<std::string> texts = rescoring::wordTexts(wordTimings);
    for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (vocabulary_.isBelowMinTermLength(term)) continue;
        const std::vector<int64_t> indices = wordIndices(wordTimings, detection.startTime, detection.endTime);
        // Spans longer than 4 words are not judged.
        if (indices.empty() || indices.size() > 4) continue;
        // The best-scoring detection of a term over a given span is the one judged.
        if (!seenKeys.insert(term.text() + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size()))
                 .second) {
            continue;
        }
        const std::string phrase = rescoring::joinedSpan(texts, static_cast<size_t>(indices.front()), indices.size());
        const std::string normalized = normalizeForSimilarity(phrase);
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        // Words that already spell this term, another term or one of this term's forms are left
        // alone.
        if (alreadyATerm(normalized, vocabularyNormalizedSet, forms) || normalized == normalizeForSimilarity(term.text())) {
            continue;
        }
        const std::vector<int64_t>* tokens = term.searchableTokenIds();
        if (tokens == nullptr || onlyStopwords(wordTimings, indices)) continue;
        const float similarity = bestFormSimilarity(normalized, forms);
        // The floor is the larger of the term's own minimum (0 if unset) and the config floor for
        // single-word or multi-word spans.
        const float configFloor =
            indices.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        if (similarity < std::max(term.minSimilarity().value_or(0.0f), configFloor)) continue;
        // The span's times come from the transcript words, not from the detection, so
        // evaluateCTCMatch widens the words' extent.
        const CTCMatchCandidate candidate{phrase,
                                          term.text(),
                                          *tokens,
                                          similarity,
                                          static_cast<int64_t>(indices.size()),
                                          indices,
                                          wordTimings[static_cast<size_t>(indices.front())].startTime,
                                          wordTimings[static_cast<size_t>(indices.back())].endTime};
        CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        // Similarity is stored as the ranking key for finalizeReplacements.
        if (result.shouldReplace) pendingReplacements.push_back({candidate, std::move(result), similarity});
    }
}

}  // namespace sonalith
