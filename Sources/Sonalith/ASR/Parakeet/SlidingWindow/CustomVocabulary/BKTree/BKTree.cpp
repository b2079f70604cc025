/*
 * Builds and queries the term tree. The constructor inserts every term in list order, and each
 * insertion walks edges labelled with the key's distance to each node until it reaches a free
 * label or an equal key. `search` walks the same edges, pruning with the triangle inequality.
 * Nodes live in one vector and name their children by index.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"

#include <algorithm>

namespace sonalith {
namespace {

int64_t distance(std::string_view a, std::string_view b) {
    // Equal keys are answered without running the edit distance.
    return a == b ? 0 : StringUtils::levenshteinDistance(a, b);
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int64_t>(terms.size())) {
    for (const CustomVocabularyTerm& term : terms) insert(term);
}

// Inserting the terms one after another in list order gives the tree of the grouped recursive
// construction; a key met again joins its node instead of hanging under the edge labelled 0.
void BKTree::insert(const CustomVocabularyTerm& term) {
    const std::string& key = term.textLowercased();
    if (nodes_.empty()) {
        nodes_.push_back({key, {term}, {}});
        return;
    }
    size_t current = 0;
    for (;;) {
        const int64_t label = distance(key, nodes_[current].normalizedText);
        // A key at distance 0 that still differs byte for byte is not merged but goes on under the
        // edge labelled 0.
        if (label == 0 && key == nodes_[current].normalizedText) {
            nodes_[current].terms.push_back(term);
            return;
        }
        const auto child = nodes_[current].children.find(label);
        if (child == nodes_[current].children.end()) {
            // The edge is added before the push_back, so `nodes_[current]` is not touched after
            // the vector may reallocate; indexes, unlike references, stay valid across growth.
            nodes_[current].children.emplace(label, nodes_.size());
            nodes_.push_back({key, {term}, {}});
            return;
        }
        current = child->second;
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty()) return results;
    const std::string lowered = lowercased(query);
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        const int64_t d = distance(lowered, node.normalizedText);
        if (d <= maxDistance) {
            for (const CustomVocabularyTerm& term : node.terms) results.push_back({term, node.normalizedText, d});
        }
        // Only children whose label lies within maxDistance of d can hold a match: d = 5 with
        // maxDistance 2 visits labels 3 to 7, and the floor is 0 because labels are distances. A
        // negative maxDistance compares the root only and returns nothing.
        const int64_t low = std::max<int64_t>(0, d - maxDistance);
        for (auto child = node.children.lower_bound(low); child != node.children.end() && child->first <= d + maxDistance;
             ++child) {
            stack.push_back(child->second);
        }
    }
    return results;
}

}  // namespace sonalith
