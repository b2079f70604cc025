#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace sonalith {

// A run of `length` matching elements starting at `leftStartIndex` in one sequence and at
// `rightStartIndex` in another.
struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

// Stateless matchers over two token sequences, generic in the element type. Elements are
// compared only through the caller's matcher (left element first), which must be free of side
// effects: it is called again while walking back through the table.
namespace SequenceMatcher {

// A longest common subsequence of `left` and `right` under `matcher`, as one match of length 1
// per matched pair, in increasing index order. Classic dynamic-programming table of
// (n + 1) x (m + 1) entries; the walk back prefers stepping along `right` on ties. Either
// sequence empty gives no matches. Time and memory grow with n x m.
template <typename Left, typename Right, typename Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const Left> left,
                                                        std::span<const Right> right,
                                                        Matcher&& matcher) {
    const size_t n = left.size();
    const size_t m = right.size();
    if (n == 0 || m == 0) {
        return {};
    }
    const size_t width = m + 1;
    std::vector<int> table((n + 1) * width, 0);
    auto at = [&](size_t i, size_t j) -> int& { return table[i * width + j]; };
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1
                                                           : std::max(at(i - 1, j), at(i, j - 1));
        }
    }

    std::vector<SequenceMatch> matches;
    size_t i = n;
    size_t j = m;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

template <typename Left, typename Right, typename Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<Left>& left,
                                                        const std::vector<Right>& right,
                                                        Matcher&& matcher) {
    return findLongestCommonSubsequence(std::span<const Left>(left), std::span<const Right>(right),
                                        std::forward<Matcher>(matcher));
}

}  // namespace SequenceMatcher

}  // namespace sonalith
