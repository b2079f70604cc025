#pragma once

// Internal to the speaker records and their utilities: the two rules a speaker's sample history
// follows wherever it is rebuilt.

#include <algorithm>
#include <optional>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace sonalith::speakerhistory {

// The normalised average of the embeddings as long as the first one (others are left out);
// none when there is no first embedding or it is empty. `embeddingOf` picks an item's embedding.
template <typename Items, typename EmbeddingOf>
std::optional<std::vector<float>> averageOfLeadingLength(const Items& items, EmbeddingOf embeddingOf) {
    if (items.empty() || embeddingOf(items.front()).empty()) return std::nullopt;
    const size_t dimension = embeddingOf(items.front()).size();
    std::vector<float> sum(dimension, 0.0F);
    size_t count = 0;
    for (const auto& item : items) {
        const std::vector<float>& embedding = embeddingOf(item);
        if (embedding.size() != dimension) continue;
        for (size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
        ++count;
    }
    for (float& value : sum) value /= static_cast<float>(count);
    return VDSPOperations::l2Normalize(sum);
}

// The samples as they are when at most `capacity`; otherwise the `capacity` newest, newest first,
// samples of equal time keeping their order.
inline std::vector<RawEmbedding> newestFirstWithin(std::vector<RawEmbedding> samples, size_t capacity) {
    if (samples.size() <= capacity) return samples;
    std::stable_sort(samples.begin(), samples.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(capacity), samples.end());
    return samples;
}

}  // namespace sonalith::speakerhistory
