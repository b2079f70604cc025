#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// A Burkhard-Keller tree over vocabulary terms keyed by their lower-case text, with the edit
// distance over user-perceived characters as the metric: which terms lie within a given distance
// of a query. Terms with equal keys are all kept and found together.
//
// Built without recursion and searched with its own stack, so any number of terms (also many
// with one key) neither deepens the call stack nor costs more than one distance per tree level.
// Immutable after construction; any thread may search it.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int64_t distance = 0;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // The terms whose key is within `maxDistance` of the lower-cased query, in visiting order
    // (unsorted).
    std::vector<SearchResult> search(std::string_view query, int64_t maxDistance) const;

    bool isEmpty() const { return nodes_.empty(); }
    int64_t count() const { return termCount_; }

private:
    struct Node {
        std::string normalizedText;
        std::vector<CustomVocabularyTerm> terms;  // every term with this key, in list order
        std::map<int64_t, size_t> children;       // edge label (distance) to node index
    };

    void insert(const CustomVocabularyTerm& term);

    std::vector<Node> nodes_;  // nodes_[0] is the root
    int64_t termCount_ = 0;
};

}  // namespace sonalith
