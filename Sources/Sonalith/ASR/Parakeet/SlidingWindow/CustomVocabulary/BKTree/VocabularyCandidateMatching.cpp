// Which vocabulary terms one transcript word, alone or run together with the next words, may be a
// misrecognition of: a scan of the whole vocabulary, or BK-tree searches when the tree is on.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith {
namespace {

using Candidates = std::vector<VocabularyRescorer::CandidateMatch>;

constexpr size_t kTripleMinLength = 6;

float similarity(std::string_view a, std::string_view b) { return VocabularyRescorer::stringSimilarity(a, b); }

// A run-together text much longer or shorter than the term is penalised: sqrt(shorter / longer).
float lengthFactor(std::string_view runTogether, std::string_view target) {
    const auto a = static_cast<float>(graphemeClusterCount(runTogether));
    const auto b = static_cast<float>(graphemeClusterCount(target));
    const float longer = std::max(a, b);
    return longer == 0.0f ? 1.0f : std::sqrt(std::min(a, b) / longer);
}

// The word and the first `count - 1` adjacent words, joined with single spaces.
std::string phraseOf(std::string_view word, const std::vector<std::string>& adjacent, size_t count) {
    std::string phrase(word);
    for (size_t k = 0; k + 1 < count; ++k) phrase += " " + adjacent[k];
    return phrase;
}

struct Keeper {
    float minSimilarity;
    Candidates& kept;

    void operator()(const CustomVocabularyTerm& term, float s, int64_t span) const {
        if (s >= term.minSimilarity().value_or(minSimilarity)) kept.push_back({term, s, span});
    }
};

size_t phraseSpanLimit(const std::vector<std::string>& adjacent) { return std::min<size_t>(adjacent.size(), 3) + 1; }

void scanVocabulary(const CustomVocabularyContext& vocabulary, const std::string& w,
                    const std::vector<std::string>& adjacent, const Keeper& keep) {
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        const std::string t = VocabularyRescorer::normalizeForSimilarity(term.text());
        if (t.empty()) continue;
        const auto words = std::count(t.begin(), t.end(), ' ') + 1;  // normal forms have single inner spaces
        if (words == 1) {
            keep(term, similarity(w, t), 1);
            if (!adjacent.empty() && !adjacent[0].empty()) {
                const std::string pair = w + adjacent[0];
                keep(term, similarity(pair, t) * lengthFactor(pair, t), 2);
            }
            if (adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty()) {
                const std::string triple = w + adjacent[0] + adjacent[1];
                if (graphemeClusterCount(triple) >= kTripleMinLength) {
                    keep(term, similarity(triple, t) * lengthFactor(triple, t), 3);
                }
            }
        } else if (!adjacent.empty()) {
            for (size_t k = 2; k <= phraseSpanLimit(adjacent); ++k) {
                keep(term, similarity(phraseOf(w, adjacent, k), t), static_cast<int64_t>(k));
            }
        }
    }
}

struct TreeSearch {
    const BKTree& tree;
    int64_t maxDistance;
    float reach;  // 1 - the lowest similarity any term accepts

    // The integer part of reach x length, at most `cap`; similarity floors outside 0...1 give
    // radii that search nothing or stop at the cap instead of an undefined conversion.
    int64_t radius(size_t length, int64_t cap) const {
        const float product = reach * static_cast<float>(length);
        if (std::isnan(product) || product <= -1.0f) return -1;
        if (product >= static_cast<float>(cap)) return cap;
        return static_cast<int64_t>(product);
    }
};

void searchTree(const TreeSearch& search, const std::string& w, const std::vector<std::string>& adjacent,
                const Keeper& keep) {
    const int64_t cap = search.maxDistance;
    const auto runTogether = [&](const std::string& text, int64_t radius, int64_t span) {
        for (const BKTree::SearchResult& found : search.tree.search(text, radius)) {
            const float s = similarity(text, found.normalizedText);
            keep(found.term, span == 1 ? s : s * lengthFactor(text, found.normalizedText), span);
        }
    };
    runTogether(w, search.radius(std::max<size_t>(graphemeClusterCount(w), 3), cap), 1);
    if (adjacent.empty()) return;
    if (!adjacent[0].empty()) {
        const std::string pair = w + adjacent[0];
        runTogether(pair, search.radius(std::max<size_t>(graphemeClusterCount(pair), 3), cap), 2);
    }
    if (adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty()) {
        const std::string triple = w + adjacent[0] + adjacent[1];
        const size_t length = graphemeClusterCount(triple);
        if (length >= kTripleMinLength) runTogether(triple, search.radius(length, cap), 3);
    }
    // Whole phrases may differ by their spaces too: one edit more.
    for (size_t k = 2; k <= phraseSpanLimit(adjacent); ++k) {
        const std::string phrase = phraseOf(w, adjacent, k);
        const int64_t radius = search.radius(std::max<size_t>(graphemeClusterCount(phrase), 3), cap + 1);
        for (const BKTree::SearchResult& found : search.tree.search(phrase, radius)) {
            keep(found.term, similarity(phrase, found.normalizedText), static_cast<int64_t>(k));
        }
    }
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    std::string_view normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    Candidates kept;
    if (normalizedWord.empty()) return kept;
    const std::string w(normalizedWord);
    const Keeper keep{minSimilarity, kept};
    if (useBKTree_ && bkTree_) {
        const float floor = std::min(searchFloor.value_or(minSimilarity), minSimilarity);
        searchTree({*bkTree_, bkTreeMaxDistance_, 1.0f - floor}, w, adjacentNormalized, keep);
    } else {
        scanVocabulary(vocabulary_, w, adjacentNormalized, keep);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return kept;
}

}  // namespace sonalith
