#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonalith {

// What a compiled LS-EEND model says about itself: the JSON text under the "config" key of its
// user metadata, with snake-case keys (chunk_size, frame_duration_seconds, ...), all sixteen
// required.
struct LSEENDMetadata {
    std::int64_t chunkSize = 0;          // output frames per model call
    float frameDurationSeconds = 0;      // seconds per output frame
    std::int64_t maxSpeakers = 0;        // speaker columns of "probs"
    std::int64_t sampleRate = 0;         // Hz
    std::int64_t maxNspks = 0;           // speaker dimension of the decoder state
    std::int64_t hopLength = 0;          // mel hop in samples
    std::int64_t winLength = 0;          // mel window in samples
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;        // mel frames of context on each side of a chunk
    std::int64_t subsampling = 0;        // mel frames per output frame
    std::int64_t convDelay = 0;          // output frames the output lags the input
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // Throws `LSEENDError::initializationFailed` naming the key for a missing key, a value of the
    // wrong type, or text that is not JSON; and for sizes that make no model (zero or negative
    // where a size is needed, or so large the state could not be held).
    static LSEENDMetadata decode(std::string_view json);

    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least `winLength` (0 for none).
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nHeads > 0 ? nUnits / nHeads : 0; }

    std::string encode() const;
};

}  // namespace sonalith
