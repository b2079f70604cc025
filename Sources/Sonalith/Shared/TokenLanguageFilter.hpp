#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sonalith/Shared/Language.hpp"

namespace sonalith {

// Picks, among a decoding step's top-k candidate tokens, the best one written in the caller's
// expected script, so that a multilingual model hinted at one language does not drift into another.
struct TokenLanguageFilter {
    struct Selection {
        int tokenId;
        float probability;  // softmax of the chosen logit over all candidates, in 0 to 1
    };

    // Whether every Unicode scalar of `piece`, once the word-boundary marks U+2581 are removed, lies
    // in the ranges allowed for `script`. A piece that is empty after the removal passes for every
    // script; invalid UTF-8 passes for none.
    static bool isWrittenIn(std::string_view piece, Script script);

    // The eligible candidate (known to the vocabulary, written in `preferredScript`) with the greatest
    // logit, the earlier one on ties, over the first min(ids, logits) positions. Its probability is
    // normalised over all those candidates, eligible or not. Nothing when no candidate is eligible.
    static std::optional<Selection> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                               const std::unordered_map<int, std::string>& vocabulary,
                                               Script preferredScript);
};

}  // namespace sonalith
