// The checks of a Sortformer configuration live with the diarizer, which is what needs them; the
// presets and the catalogue's compatibility test stay with the catalogue.
#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <cstdint>
#include <limits>

namespace sonalith {

namespace {

void require(bool holds, const std::string& rule, const std::string& value) {
    if (!holds) throw SortformerError::configurationError(rule + " (got " + value + ")");
}

}  // namespace

void SortformerConfig::validate() const {
    require(chunkLen >= 1, "chunkLen must be positive", std::to_string(chunkLen));
    require(chunkLeftContext >= 0, "chunkLeftContext must not be negative", std::to_string(chunkLeftContext));
    require(chunkRightContext >= 0, "chunkRightContext must not be negative", std::to_string(chunkRightContext));
    // The chunk's mel frames, the chunk times subsamplingFactor, are counted in an int.
    const std::int64_t chunkFrames = static_cast<std::int64_t>(chunkLen) + chunkLeftContext + chunkRightContext;
    constexpr std::int64_t largestChunkFrames = std::numeric_limits<int>::max() / subsamplingFactor;
    require(chunkFrames <= largestChunkFrames,
            "chunkLen + chunkLeftContext + chunkRightContext must be at most " + std::to_string(largestChunkFrames) +
                " frames",
            std::to_string(chunkFrames));
    require(fifoLen >= 0, "fifoLen must not be negative", std::to_string(fifoLen));
    require(spkcacheSilFramesPerSpk >= 0, "spkcacheSilFramesPerSpk must not be negative",
            std::to_string(spkcacheSilFramesPerSpk));
    require(spkcacheLen >= (spkcacheSilFramesPerSpk + 1) * numSpeakers,
            "spkcacheLen must be at least (spkcacheSilFramesPerSpk + 1) x numSpeakers = " +
                std::to_string((spkcacheSilFramesPerSpk + 1) * numSpeakers),
            std::to_string(spkcacheLen));
    require(spkcacheUpdatePeriod >= 1, "spkcacheUpdatePeriod must be positive", std::to_string(spkcacheUpdatePeriod));
    require(predScoreThreshold > 0 && predScoreThreshold <= 1, "predScoreThreshold must lie in (0, 1]",
            decimalText(predScoreThreshold));
    // Compression ranks (frame, speaker) pairs by a flat index that must stay below the
    // placeholder of an unfilled slot; the largest cache it sees holds a whole FIFO and chunk
    // beyond capacity, plus the silence frames.
    const std::int64_t largestCache =
        static_cast<std::int64_t>(spkcacheLen) + fifoLen + chunkLen + spkcacheSilFramesPerSpk;
    require(largestCache * numSpeakers < maxIndex,
            "the speaker cache with its FIFO, chunk and silence frames must stay below " +
                std::to_string(maxIndex / numSpeakers) + " frames",
            std::to_string(largestCache));
}

std::string SortformerConfig::toString() const {
    return "SortformerConfig(chunkLen=" + std::to_string(chunkLen) + ", chunkLeftContext=" +
           std::to_string(chunkLeftContext) + ", chunkRightContext=" + std::to_string(chunkRightContext) +
           ", fifoLen=" + std::to_string(fifoLen) + ", spkcacheLen=" + std::to_string(spkcacheLen) +
           ", spkcacheUpdatePeriod=" + std::to_string(spkcacheUpdatePeriod) + ", precision=" +
           std::string(ModelNames::Sortformer::rawValue(precision)) + ")";
}

}  // namespace sonalith
