/*
 * Turns optional speaker-count hints into a consistent range inside 1 to numEmbeddings. An exact
 * numSpeakers overrides both bounds; each bound is clipped to the embedding count and raised to at
 * least 1, and a crossed range collapses onto the upper bound with a warning. numSpeakers is set
 * whenever the range allows a single count.
 */
#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include "Sonalith/Shared/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace sonalith {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("SpeakerCountConstraints");
    return instance;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
    int64_t lower = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
    int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers.value_or(numEmbeddings);
    // Example: 3 embeddings with minSpeakers 5 give 3; zero embeddings give lower and upper both
    // 1.
    lower = std::max<int64_t>(std::min(lower, numEmbeddings), 1);
    upper = std::max<int64_t>(std::min(upper, numEmbeddings), 1);
    // Example: minSpeakers 4 and maxSpeakers 2 with 10 embeddings give min and max 2.
    if (lower > upper) {
        logger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                         "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    SpeakerCountConstraints result;
    result.minSpeakers = lower;
    result.maxSpeakers = upper;
    // Equal bounds fix the count even when only min and max were given, e.g. both 2.
    if (numSpeakers || lower == upper) result.numSpeakers = lower;
    logger().debug("Resolved constraints: numSpeakers=" +
                   (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                   ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return result;
}

}  // namespace sonalith
