// Ranking and applying the accepted replacements of one rescoring.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith {
namespace {

// Similarities within 0.05 of each other rank as equal, so that a shorter span can win.
long similarityBucket(float similarity) { return std::lround(similarity / 0.05f); }

bool ranksBefore(const VocabularyRescorer::PendingReplacement& a, const VocabularyRescorer::PendingReplacement& b) {
    const long bucketA = similarityBucket(a.similarity);
    const long bucketB = similarityBucket(b.similarity);
    if (bucketA != bucketB) return bucketA > bucketB;
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
}

// Words cleared by a multi-word replacement are skipped, so the text closes up around them with
// single spaces.
std::string joinNonEmptyWords(const std::vector<VocabularyRescorer::WordTiming>& words) {
    std::string text;
    for (const auto& word : words) {
        if (word.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += word.word;
    }
    return text;
}

}  // namespace

// Greedy application in rank order: the first pending replacement to claim an index wins, and any
// later one touching a claimed index is dropped whole. stable_sort keeps discovery order among
// equal ranks. modifiedWords, replacedIndices and replacements are in-out, so entries passed in
// count too.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pendingReplacements, std::vector<WordTiming>& modifiedWords,
    std::set<int64_t>& replacedIndices, std::vector<RescoringResult>& replacements) {
    std::stable_sort(pendingReplacements.begin(), pendingReplacements.end(), ranksBefore);
    for (const PendingReplacement& pending : pendingReplacements) {
        const std::vector<int64_t>& span = pending.candidate.spanIndices;
        // One out-of-range or already-replaced index makes the whole span unusable; partial
        // replacements never happen.
        const bool unusable = std::any_of(span.begin(), span.end(), [&](int64_t i) {
            return i < 0 || i >= static_cast<int64_t>(modifiedWords.size()) || replacedIndices.contains(i);
        });
        if (span.empty() || unusable) continue;
        // The span's first word carries the replacement and the others become empty. Timings stay
        // as they were, so later steps still see the span's full extent.
        modifiedWords[static_cast<size_t>(span.front())].word = pending.result.replacement;
        for (size_t k = 1; k < span.size(); ++k) modifiedWords[static_cast<size_t>(span[k])].word.clear();
        replacedIndices.insert(span.begin(), span.end());
        replacements.push_back({pending.candidate.originalPhrase, pending.result.originalScore, pending.result.replacement,
                                pending.result.boostedVocabScore, true, pending.result.reason});
    }
    // The text is rebuilt from the words, and the flag is true whenever the list holds any
    // replacement.
    return {joinNonEmptyWords(modifiedWords), replacements, !replacements.empty()};
}

}  // namespace sonalith
