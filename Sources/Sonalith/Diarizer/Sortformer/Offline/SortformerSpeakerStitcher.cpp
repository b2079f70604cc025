// Exhaustive permutation search in the recursive exchange order (Heap-like swaps, identity first).
#include "Sonalith/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace sonalith {

namespace {

// Depth-first search over permutations in place. `permutation[g]` is the window slot paired with
// global slot g.
struct Search {
    const std::vector<float>& score;  // score[g * n + w]
    int n;
    std::vector<int> permutation;
    std::vector<int> best;
    // This starts at the lowest finite float, so any permutation with a finite total replaces it.
    float bestTotal = -3.4028235e38f;

    void visit(int position) {
        if (position == n) {
            float total = 0;
            for (int g = 0; g < n; ++g) total += score[static_cast<std::size_t>(g * n + permutation[static_cast<std::size_t>(g)])];
            // The strict comparison keeps the first of equal totals.
            if (total > bestTotal) {
                bestTotal = total;
                best = permutation;
            }
            return;
        }
        // Each swap is undone after its branch returns, so the prefix is the same for every
        // sibling; this visits n! leaves, which is 24 for 4 speakers.
        for (int i = position; i < n; ++i) {
            std::swap(permutation[static_cast<std::size_t>(position)], permutation[static_cast<std::size_t>(i)]);
            visit(position + 1);
            std::swap(permutation[static_cast<std::size_t>(position)], permutation[static_cast<std::size_t>(i)]);
        }
    }
};

}  // namespace

std::vector<int> SortformerSpeakerStitcher::alignment(std::span<const float> global, std::span<const float> window,
                                                      int frames, int numSpeakers) {
    if (numSpeakers <= 0) return {};
    const auto n = static_cast<std::size_t>(numSpeakers);
    std::vector<int> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    const std::size_t needed = static_cast<std::size_t>(std::max(frames, 0)) * n;
    // No frames, or a span shorter than `frames` × n values, gives the identity mapping.
    if (frames <= 0 || global.size() < needed || window.size() < needed) return identity;

    std::vector<float> score(n * n, 0.0f);
    for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f) {
        for (std::size_t g = 0; g < n; ++g) {
            const float known = global[f * n + g];
            // A zero known probability would add nothing to any score, so it is skipped.
            if (known == 0.0f) continue;
            // `score[g * n + w]` sums, over the frames, the product of the known probability of g
            // and the window probability of w.
            for (std::size_t w = 0; w < n; ++w) score[g * n + w] += known * window[f * n + w];
        }
    }
    Search search{score, numSpeakers, identity, identity};
    search.visit(0);
    std::vector<int> mapping(n);
    // This inverts the search result from global to window. For example, best = [1, 0, 2, 3] gives
    // mapping[1] = 0 and mapping[0] = 1.
    for (std::size_t g = 0; g < n; ++g) mapping[static_cast<std::size_t>(search.best[g])] = static_cast<int>(g);
    return mapping;
}

}  // namespace sonalith
