// The rescorer's text rules: the stopword sets and the rules on stopwords and short words.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>

namespace sonalith {
namespace {

// Articles, conjunctions, prepositions and auxiliaries.
constexpr const char* kFunctionWords[] = {
    "a",    "an",   "the",  "some",  "any",  "no",    "every",   "each", "all",  "and",   "or",    "but",  "so",   "if",
    "then", "than", "as",   "in",    "on",   "at",    "to",      "for",  "of",   "with",  "by",    "from", "up",   "down",
    "out",  "about", "into", "over", "after", "before", "between", "under", "is", "are",  "was",   "were", "be",   "been",
    "being", "am",  "have", "has",   "had",  "do",    "does",    "did",  "will", "would", "can",   "could"};
// Common verbs.
constexpr const char* kCommonVerbs[] = {"go",  "goes", "went", "come", "comes", "came", "get",   "got",  "take",  "took",
                                        "make", "made", "say", "said", "see",   "saw",  "know", "knew", "think", "thought"};
// Pronouns, determiners and question words.
constexpr const char* kPronouns[] = {"i",    "you",  "he",    "she",   "it",    "we",    "they", "me",    "him",   "her",
                                     "us",   "them", "my",    "your",  "his",   "its",   "our",  "their", "this",  "that",
                                     "these", "those", "who", "what",  "which", "where", "when", "how",   "why"};
// Adverbs and adjectives that rarely carry a name.
constexpr const char* kFillers[] = {"just", "also", "only", "even", "still", "now", "here", "there", "very", "well",
                                    "back", "way",  "own",  "new",  "old",   "good", "great", "first", "last"};

// Copies each list entry into the set; a word present in two lists is stored once.
template <size_t N>
void insertAll(std::unordered_set<std::string>& set, const char* const (&words)[N]) {
    set.insert(std::begin(words), std::end(words));
}

// Lengths are counted in grapheme clusters, so accented or combined characters count as one.
// Example: "al" (2) against "Alexandria" (10) has ratio 0.2. The rule applies when that is below
// lengthRatioThreshold and 2 is at most shortWordMaxLength.
bool isShortWordAgainstLongTerm(std::string_view normalizedWord, std::string_view vocabTerm) {
    const size_t wordLength = graphemeClusterCount(normalizedWord);
    const size_t termLength = graphemeClusterCount(vocabTerm);
    if (termLength == 0) return false;  // the ratio is undefined: the rule does not apply
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    return ratio < ContextBiasingConstants::lengthRatioThreshold &&
           static_cast<int64_t>(wordLength) <= ContextBiasingConstants::shortWordMaxLength;
}

}  // namespace

// Built once, on first use, as a function-local static (initialisation is thread-safe in C++11 and
// later). It holds the union of all four lists. Lookups are exact, so callers must pass words
// already in the lists' lowercase normal form.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words = [] {
        std::unordered_set<std::string> set;
        insertAll(set, kFunctionWords);
        insertAll(set, kCommonVerbs);
        insertAll(set, kPronouns);
        insertAll(set, kFillers);
        return set;
    }();
    return words;
}

// Leaves out the common verbs and fillers, so a multi-word span holding only words like "got" or
// "new" is not counted as containing a stopword.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const std::unordered_set<std::string> words = [] {
        std::unordered_set<std::string> set;
        insertAll(set, kFunctionWords);
        insertAll(set, kPronouns);
        return set;
    }();
    return words;
}

// Raises the required similarity to at least shortWordSimilarity when a short word faces a much
// longer term; otherwise the given minimum passes through. The current similarity plays no part.
float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float /*currentSimilarity*/, float minSimilarity) const {
    if (!isShortWordAgainstLongTerm(normalizedWord, vocabTerm)) return minSimilarity;
    return std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
}

// A single word that is a stopword is skipped outright. A multi-word span is never skipped, but
// any stopword in it lifts the floor to at least stopwordSpanSimilarity.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord,
                                                                            int64_t spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            std::string_view /*vocabTerm*/,
                                                                            float currentSimilarity) const {
    if (spanLength <= 1) return {stopwords().contains(std::string(normalizedWord)), currentSimilarity};
    const bool hasStopword = std::any_of(spanWords.begin(), spanWords.end(),
                                         [](const std::string& word) { return multiWordStopwords().contains(word); });
    if (!hasStopword) return {false, currentSimilarity};
    return {false, std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity)};
}

}  // namespace sonalith
