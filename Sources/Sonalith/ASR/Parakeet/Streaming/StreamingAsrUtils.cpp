/*
 * Implements the stateless buffer helpers: appending converted audio, clearing the shared arrays,
 * and flushing pending audio chunk by chunk through a caller-supplied function. Token decoding is
 * handed to the tokenizer unchanged.
 */
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"

namespace sonalith {

void StreamingAsrUtils::appendAudio(const audioio::PcmBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    // Converting into a local first means a throwing conversion leaves `audioBuffer` untouched.
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                         int& processedChunks) {
    // Swapping with an empty vector also releases the capacity, which `clear()` would keep.
    std::vector<float>().swap(audioBuffer);
    std::vector<int>().swap(accumulatedTokenIds);
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                                              const ChunkFunction& processChunk) {
    if (chunkSamples < 1) {
        throw ASRError::processingFailed("chunkSamples must be positive (got " + std::to_string(chunkSamples) + ")");
    }
    if (audioBuffer.empty()) return false;
    const auto chunk = static_cast<size_t>(chunkSamples);
    while (!audioBuffer.empty()) {
        // Example: 5000 pending samples with a chunk of 2560 give one full chunk, then 2440
        // samples padded with 120 zeros to make a second chunk.
        if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
        processChunk(std::span<const float>(audioBuffer.data(), chunk));
        // Erasing only after the call returns keeps a chunk whose function threw at the front of
        // the buffer, ready for a retry.
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
    // The loop has already emptied the vector; the swap also drops its storage.
    std::vector<float>().swap(audioBuffer);
    return true;
}

std::string StreamingAsrUtils::decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonalith
