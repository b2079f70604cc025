/*
 * Both public lookups read a chunk's frame-major probability buffers through one helper, which
 * answers 0 rather than read outside the frame count, the speaker count or the stored vector.
 */
#include "Sonalith/Diarizer/DiarizerChunkResult.hpp"

namespace sonalith {

namespace {

float lookup(const std::vector<float>& values, std::int64_t frameCount, std::int64_t speaker, std::int64_t frame,
             std::int64_t numSpeakers) {
    if (frame >= frameCount || speaker >= numSpeakers || frame < 0 || speaker < 0) return 0;
    // Frame-major layout: with 3 speakers, speaker 1 of frame 2 is at 2 × 3 + 1 = 7.
    const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
    return index < values.size() ? values[index] : 0.0f;
}

}  // namespace

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
    return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace sonalith
