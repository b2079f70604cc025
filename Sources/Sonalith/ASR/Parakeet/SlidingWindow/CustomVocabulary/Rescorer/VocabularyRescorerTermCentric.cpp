// The term-centric pass: for each vocabulary term, the transcript spans that resemble it as text.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringSpans.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>

namespace sonalith {
namespace {

using Form = VocabularyRescorer::NormalizedForm;
using Words = std::vector<VocabularyRescorer::WordTiming>;

// Lowest similarity any multi-word span needs, whatever the term's own threshold.
constexpr float kSpanMinSimilarity = 0.55f;
constexpr float kOwnFormSimilarity = 0.9f;  // a next word this close to the term is no fragment of it
// Longest transcript span compared with a multi-word form.
constexpr int64_t kLongestSpan = 4;
// A term needs at least this many grapheme clusters to be matched by two words run together, and
// kTripleMinTermLength for three.
constexpr size_t kPairMinTermLength = 4;
constexpr size_t kTripleMinTermLength = 8;

// What one rescoring call shares between its steps.
struct TermPass {
    const VocabularyRescorer& rescorer;
    const Words& words;
    const std::vector<std::string>& texts;
    const std::vector<std::string>& normalWords;  // normal form of each word
    const std::set<std::string>& vocabularyForms;
    const LogProbMatrix& logProbs;
    double frameDuration;
    float cbw;
    double marginSeconds;
    std::vector<VocabularyRescorer::PendingReplacement>& pending;
};

// The forms of one term, as the pass looks at them.
struct TermForms {
    const CustomVocabularyTerm& term;
    const std::vector<int64_t>& tokens;
    // Exact matches to this text are skipped, since the words already read as the term.
    std::string text;                 // normal form of the term's text
    std::set<std::string> own;        // every form's normal text
    // Entries line up with multiCounts index by index.
    std::vector<std::string> multi;   // forms of 2 or more words
    std::vector<int64_t> multiCounts;
    std::vector<std::string> single;  // one-word forms
    // The term's own minSimilarity, or else the call's minSimilarity.
    float threshold;
};

// 0 when forms is empty.
float bestSimilarity(const std::string& text, const std::vector<std::string>& forms) {
    float best = 0.0f;
    for (const std::string& form : forms) best = std::max(best, VocabularyRescorer::stringSimilarity(text, form));
    return best;
}

// True for text that is a form of a different term; such words are never rewritten into this term.
bool isOtherTerm(const TermPass& pass, const TermForms& forms, const std::string& normalized) {
    return pass.vocabularyForms.contains(normalized) && !forms.own.contains(normalized);
}

// Needs count >= 1 and first + count <= words.size(), since the span's times come from its first
// and last word.
void judge(const TermPass& pass, const TermForms& forms, size_t first, size_t count, std::string phrase, float similarity) {
    const VocabularyRescorer::CTCMatchCandidate candidate{std::move(phrase),
                                                          forms.term.text(),
                                                          forms.tokens,
                                                          similarity,
                                                          static_cast<int64_t>(count),
                                                          rescoring::spanIndices(first, count),
                                                          pass.words[first].startTime,
                                                          pass.words[first + count - 1].endTime};
    VocabularyRescorer::CTCMatchResult result =
        pass.rescorer.evaluateCTCMatch(candidate, pass.logProbs, pass.frameDuration, pass.cbw, pass.marginSeconds);
    if (result.shouldReplace) pass.pending.push_back({candidate, std::move(result), similarity});
}

// Runs of 2 to 4 words against the term's multi-word forms. False when the term's forms are all
// too long for any span, which ends the term.
bool matchMultiWordForms(const TermPass& pass, const TermForms& forms) {
    const auto [fewest, most] = std::minmax_element(forms.multiCounts.begin(), forms.multiCounts.end());
    if (*fewest > kLongestSpan) return false;
    const int64_t lo = std::max<int64_t>(2, *fewest);
    const int64_t hi = std::min<int64_t>(*most + 1, kLongestSpan);
    const auto wordCount = static_cast<int64_t>(pass.words.size());
    for (int64_t k = lo; k <= hi && k <= wordCount; ++k) {
        // Every window of each length is judged independently; overlapping winners are settled
        // later in finalizeReplacements.
        for (int64_t s = 0; s + k <= wordCount; ++s) {
            std::string phrase = rescoring::joinedSpan(pass.texts, static_cast<size_t>(s), static_cast<size_t>(k));
            const std::string normalized = VocabularyRescorer::normalizeForSimilarity(phrase);
            if (normalized.empty() || normalized == forms.text || isOtherTerm(pass, forms, normalized)) continue;
            const float best = bestSimilarity(normalized, forms.multi);
            if (best < std::max(forms.threshold, kSpanMinSimilarity)) continue;
            judge(pass, forms, static_cast<size_t>(s), static_cast<size_t>(k), std::move(phrase), best);
        }
    }
    return true;
}

// A following word this close to a form is a separate occurrence of the term, not a fragment of
// it.
bool nearlyAForm(const std::string& word, const std::vector<std::string>& forms) {
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
        return VocabularyRescorer::stringSimilarity(word, form) >= kOwnFormSimilarity;
    });
}

// The word alone, or run together with the next one or two when they are not the term already.
std::pair<float, size_t> bestRunTogether(const TermPass& pass, const TermForms& forms, size_t i) {
    const std::string& w = pass.normalWords[i];
    float best = bestSimilarity(w, forms.single);
    size_t span = 1;
    // A missing or empty next word ends the run, so the third word is never tried either.
    if (i + 1 >= pass.words.size() || pass.normalWords[i + 1].empty()) return {best, span};
    const std::string& w2 = pass.normalWords[i + 1];
    const size_t termLength = graphemeClusterCount(forms.term.text());
    const auto tryRun = [&](const std::string& run, size_t runSpan) {
        for (const std::string& form : forms.single) {
            const float s = VocabularyRescorer::stringSimilarity(run, form);
            if (s > best) {
                best = s;
                span = runSpan;
            }
        }
    };
    if (termLength >= kPairMinTermLength && !nearlyAForm(w2, forms.single)) tryRun(w + w2, 2);
    const bool hasThird = i + 2 < pass.words.size() && !pass.normalWords[i + 2].empty();
    if (hasThird && termLength >= kTripleMinTermLength && !nearlyAForm(w2, forms.single) &&
        !nearlyAForm(pass.normalWords[i + 2], forms.single)) {
        tryRun(w + w2 + pass.normalWords[i + 2], 3);
    }
    return {best, span};
}

// For each word, the best run decides which rule sets the floor. A lone word uses the length-ratio
// rule and is dropped if it is a stopword. A run uses the stopword rule on a floor of at least
// kSpanMinSimilarity. The stopword skip applies only to lone words, so a run may start with a
// stopword.
void matchSingleWordForms(const TermPass& pass, const TermForms& forms) {
    const VocabularyRescorer& rescorer = pass.rescorer;
    for (size_t i = 0; i < pass.words.size(); ++i) {
        const std::string& w = pass.normalWords[i];
        if (w.empty() || w == forms.text || isOtherTerm(pass, forms, w)) continue;
        const auto [best, span] = bestRunTogether(pass, forms, i);
        float minimum = 0.0f;
        if (span == 1) {
            minimum = rescorer.checkLengthRatioRules(w, forms.term.text(), best, forms.threshold);
            if (VocabularyRescorer::stopwords().contains(w)) continue;
        } else {
            const std::vector<std::string> spanWords(pass.normalWords.begin() + static_cast<ptrdiff_t>(i),
                                                     pass.normalWords.begin() + static_cast<ptrdiff_t>(i + span));
            minimum = rescorer.checkStopwordRules(w, static_cast<int64_t>(span), spanWords, forms.term.text(),
                                                  std::max(forms.threshold, kSpanMinSimilarity))
                          .adjustedMinSimilarity;
        }
        if (best < minimum) continue;
        // A lone word keeps its raw text as the phrase; a run uses the joined span texts.
        judge(pass, forms, i, span, span == 1 ? pass.words[i].word : rescoring::joinedSpan(pass.texts, i, span), best);
    }
}

}  // namespace

// Without words or frames the transcript is returned unchanged. Otherwise, terms are matched first
// against multi-word forms, then against single-word forms. Spotter rescue may add more
// candidates, and all of them are ranked together at the end. The returned text is rebuilt from
// the words even when nothing changes, so it can differ in spacing from the transcript passed in.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    if (wordTimings.empty() || logProbs.empty()) return {std::string(transcript), {}, false};
    std::vector<WordTiming> modifiedWords = wordTimings;
    std::set<int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const std::set<std::string> vocabularyForms = buildVocabularyNormalizedSet();
    std::vector<std::string> normalWords;
    // Normalized once here, so the per-term loops do not normalize every word again for each term.
    for (const WordTiming& word : wordTimings) normalWords.push_back(normalizeForSimilarity(word.word));
    const std::vector<std::string> texts = rescoring::wordTexts(wordTimings);
    const TermPass pass{*this,    wordTimings,   texts, normalWords,   vocabularyForms,
                        logProbs, frameDuration, cbw,   marginSeconds, pending};

    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const std::vector<int64_t>* ids = term.searchableTokenIds();
        if (vocabulary_.isBelowMinTermLength(term) || ids == nullptr) continue;
        const std::vector<NormalizedForm> termForms = buildNormalizedForms(term);
        if (termForms.empty()) continue;
        TermForms forms{term, *ids, normalizeForSimilarity(term.text()), {}, {}, {}, {},
                        term.minSimilarity().value_or(minSimilarity)};
        for (const NormalizedForm& form : termForms) {
            forms.own.insert(form.normalized);
            // Forms with a word count below 1 still count as own forms but are matched by neither
            // pass.
            if (form.wordCount >= 2) {
                forms.multi.push_back(form.normalized);
                forms.multiCounts.push_back(form.wordCount);
            } else if (form.wordCount == 1) {
                forms.single.push_back(form.normalized);
            }
        }
        // A term whose multi-word forms are all too long for any span skips the single-word pass
        // as well.
        if (!forms.multi.empty() && !matchMultiWordForms(pass, forms)) continue;
        if (!forms.single.empty()) matchSingleWordForms(pass, forms);
    }

    // Rescue runs only for vocabularies of at most 10 terms. Its candidates share the pending
    // list, so they compete in the same ranking.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= 10) {
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, vocabularyForms,
                                         pending);
    }
    return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements);
}

}  // namespace sonalith
