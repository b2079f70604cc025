// The word-centric pass: for each transcript word, the terms that candidate matching offers.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringSpans.hpp"


#include <algorithm>

namespace sonalith {
namespace {

// Multi-word spans are held to at least this similarity: requiredSimilarity passes max(own
// threshold, 0.55) on, so a term that allows 0.5 still needs 0.55 across two or more words.
constexpr float kSpanMinSimilarity = 0.55f;
constexpr size_t kMostAdjacentWords = 3;

// The lowest similarity any term accepts: the argument or a term's own, whichever is lower.
float similarityFloor(const CustomVocabularyContext& vocabulary, float minSimilarity) {
    // Folds each term's override into the floor. For example, an argument of 0.8 with terms at 0.7
    // and 0.9 gives 0.7, and a vocabulary without overrides returns the argument unchanged.
    float floor = minSimilarity;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        if (term.minSimilarity()) floor = std::min(floor, *term.minSimilarity());
    }
    return floor;
}

// The next words' normal forms, up to three, stopping before the first empty one.
std::vector<std::string> adjacentWords(const std::vector<std::string>& normalWords, size_t i) {
    std::vector<std::string> adjacent;
    for (size_t k = i + 1; k < normalWords.size() && adjacent.size() < kMostAdjacentWords; ++k) {
        // A word whose normal form is empty, such as one made only of punctuation, ends the list,
        // so no offered span reaches across it.
        if (normalWords[k].empty()) break;
        adjacent.push_back(normalWords[k]);
    }
    return adjacent;
}

// What one rescoring call shares between its words.
struct WordPass {
    const VocabularyRescorer& rescorer;
    const std::vector<VocabularyRescorer::WordTiming>& words;
    // The original text of each word, joined into the candidate's span text; indexes match words.
    std::vector<std::string> texts;
    // Normal forms parallel to words; the rescoring function fills them after construction and
    // before any call to consider.
    std::vector<std::string> normalWords;
    // The normal form of every term text and alias, used to spot spans that already are
    // vocabulary.
    std::set<std::string> vocabularyForms;
    const LogProbMatrix& logProbs;
    double frameDuration;
    float cbw;
    double marginSeconds;
    float minSimilarity;
    std::vector<VocabularyRescorer::PendingReplacement> pending;

    // A span that already is this term, or already is another term, stays.
    bool alreadyATerm(const CustomVocabularyTerm& term, const std::string& normalized) const {
        if (normalized == VocabularyRescorer::normalizeForSimilarity(term.text())) return true;
        // A span that is a vocabulary form counts as another term's only when it is not among this
        // term's own normal forms, so a spoken alias of this term can still be replaced by the
        // term.
        if (!vocabularyForms.contains(normalized)) return false;
        return !rescoring::isOwnForm(rescorer.buildNormalizedForms(term), normalized);
    }

    // The similarity the match needs; none when a stopword rules it out.
    std::optional<float> requiredSimilarity(const VocabularyRescorer::CandidateMatch& match, size_t i) const {
        // The term's own threshold wins over the call's; the call's applies only when the term has
        // none.
        const float own = match.term.minSimilarity().value_or(minSimilarity);
        const auto span = static_cast<size_t>(match.spanLength);
        // A single word never matches when it is a stopword; otherwise checkLengthRatioRules
        // decides the requirement.
        if (span == 1) {
            if (VocabularyRescorer::stopwords().contains(normalWords[i])) return std::nullopt;
            return rescorer.checkLengthRatioRules(normalWords[i], match.term.text(), match.similarity, own);
        }
        // Copies the normal forms of words i to i + span - 1, so i + span must not pass the end of
        // normalWords.
        const std::vector<std::string> spanWords(normalWords.begin() + static_cast<ptrdiff_t>(i),
                                                 normalWords.begin() + static_cast<ptrdiff_t>(i + span));
        return rescorer
            .checkStopwordRules(normalWords[i], match.spanLength, spanWords, match.term.text(),
                                std::max(own, kSpanMinSimilarity))
            .adjustedMinSimilarity;
    }

    // Gates run in order: the term is too short or has no searchable token ids, the span already
    // is a term, or the similarity is under the requirement. Only candidates that pass all of them
    // reach the costlier evaluateCTCMatch over the log-probabilities.
    void consider(const VocabularyRescorer::CandidateMatch& match, size_t i) {
        const CustomVocabularyTerm& term = match.term;
        const std::vector<int64_t>* ids = term.searchableTokenIds();
        if (rescorer.vocabulary().isBelowMinTermLength(term) || ids == nullptr) return;
        const auto span = static_cast<size_t>(match.spanLength);
        if (alreadyATerm(term, rescoring::joinedSpan(normalWords, i, span))) return;
        const std::optional<float> required = requiredSimilarity(match, i);
        if (!required || match.similarity < *required) return;
        // For i = 2 and span 2, the candidate covers words 2 and 3, from word 2's start time to
        // word 3's end time.
        const VocabularyRescorer::CTCMatchCandidate candidate{
            rescoring::joinedSpan(texts, i, span), term.text(),        *ids,
            match.similarity,       match.spanLength,   rescoring::spanIndices(i, span),
            words[i].startTime,     words[i + span - 1].endTime};
        VocabularyRescorer::CTCMatchResult result =
            rescorer.evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) pending.push_back({candidate, std::move(result), match.similarity});
    }
};

}  // namespace

// Every word with a non-empty normal form is offered its candidate terms, and every accepted
// candidate is queued, so pending may hold several for the same words. finalizeReplacements
// receives them all together, with fresh copies to fill.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // With no words or no frames, the transcript comes back unchanged, with no replacements and
    // the flag false.
    if (wordTimings.empty() || logProbs.empty()) return {std::string(transcript), {}, false};
    // The initializer follows WordPass's field order; normalWords starts empty and pending
    // collects results.
    WordPass pass{*this,    wordTimings,   rescoring::wordTexts(wordTimings), {},           buildVocabularyNormalizedSet(),
                  logProbs, frameDuration, cbw,                                marginSeconds, minSimilarity, {}};
    for (const WordTiming& word : wordTimings) pass.normalWords.push_back(normalizeForSimilarity(word.word));
    const float floor = similarityFloor(vocabulary_, minSimilarity);
    for (size_t i = 0; i < wordTimings.size(); ++i) {
        if (pass.normalWords[i].empty()) continue;
        const std::vector<CandidateMatch> matches =
            findCandidateTermsForWord(pass.normalWords[i], adjacentWords(pass.normalWords, i), minSimilarity, floor);
        for (const CandidateMatch& match : matches) pass.consider(match, i);
    }
    std::vector<WordTiming> modifiedWords = wordTimings;
    std::set<int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    return finalizeReplacements(std::move(pass.pending), modifiedWords, replacedIndices, replacements);
}

}  // namespace sonalith
