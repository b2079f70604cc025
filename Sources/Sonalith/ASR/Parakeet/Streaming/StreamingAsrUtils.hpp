#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sonalith::audioio {
class PcmBuffer;
}

namespace sonalith {

class AudioConverter;
class Tokenizer;

// The buffer bookkeeping every chunked streaming recogniser needs, for callers of the library
// that drive their own models. Stateless; the arrays belong to the caller.
struct StreamingAsrUtils {
    using ChunkFunction = std::function<void(std::span<const float> chunk)>;

    // Converts the buffer to 16 kHz mono Float32 and appends it; on a conversion error (thrown)
    // `audioBuffer` is unchanged.
    static void appendAudio(const audioio::PcmBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);

    // Empties both arrays, releasing their storage, and zeroes the counter.
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                 int& processedChunks);

    // Flushes the pending audio: every full chunk in turn, then the rest zero-padded to one
    // chunk. Returns false, calling nothing, when nothing is pending. A chunk that throws stays
    // at the front of `audioBuffer` (the tail padded) and the error propagates, so a retry
    // resumes with it. Throws `ASRError::processingFailed` for a chunk length below 1.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                                      const ChunkFunction& processChunk);

    static std::string decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer);
};

}  // namespace sonalith
