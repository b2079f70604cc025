#pragma once

#include <cstdint>
#include <optional>

namespace sonalith {

// One consistent pair of speaker-count bounds, from the caller's optional exact count and
// bounds and the number of embeddings: 1 <= minSpeakers <= maxSpeakers <= max(1, embeddings).
struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers;  // the exact count when given or implied by equal bounds
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    // Bounds start at the exact count when given, else at minSpeakers (1) and maxSpeakers (the
    // embedding count); each is limited to 1 ... embeddings; a lower bound above the upper is
    // lowered to it with a warning. Never fails.
    static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                           std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);

    friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

}  // namespace sonalith
