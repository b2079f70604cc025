#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/Shared/AppLogger.hpp"
#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

class AudioBufferError : public SonalithError {
public:
    enum class Kind { invalidCapacity, overflow };

    // "Audio buffer capacity must be positive (got <capacity>)"
    static AudioBufferError invalidCapacity(long long capacity);
    // "Audio buffer overflow: cannot append <requested> samples with <free> of <capacity> free"
    static AudioBufferError overflow(long long requested, long long freeSamples, long long capacity);

    Kind kind;

private:
    AudioBufferError(Kind kind, const std::string& message);
};

// A bounded ring of samples from which a recogniser takes chunks in order.
//
// Appending more than the free room refuses the whole append (nothing is dropped silently);
// chunks are taken from the oldest samples. Each chunk taken is recorded with its ring
// position and the time it was taken; the record keeps the latest `maxRecordedChunks`.
// Thread-safe: operations run one at a time.
class AudioBuffer {
public:
    static constexpr size_t maxRecordedChunks = 256;

    // Throws `AudioBufferError::invalidCapacity` below 1.
    explicit AudioBuffer(long long capacity);

    // Throws `AudioBufferError::overflow` when the samples do not fit; the buffer is then unchanged.
    void append(std::span<const float> samples);
    // The oldest `size` samples, removed from the buffer; nothing when fewer are held or size < 1.
    std::optional<std::vector<float>> getChunk(long long size);
    // As `getChunk`, but with `allowPartial` a shorter chunk of everything held (if anything).
    std::optional<std::vector<float>> getChunkWithPartial(long long requestedSize, bool allowPartial);
    // Everything held, oldest first, without removing it.
    std::vector<float> peekAvailable() const;
    long long availableSamples() const;
    void clear();
    // Fraction of the capacity in use, 0 … 1.
    float utilization() const;

private:
    struct ChunkInfo {
        long long startSample;  // ring position of the chunk's first sample
        long long endSample;    // startSample + length (past the capacity when the chunk wrapped)
        std::chrono::system_clock::time_point timestamp;
    };

    std::vector<float> copyOut(long long size) const;
    std::optional<std::vector<float>> getChunkLocked(long long size);

    AppLogger logger_{"AudioBuffer"};
    std::vector<float> buffer_;
    long long capacity_;
    long long writePosition_ = 0;
    long long readPosition_ = 0;
    long long count_ = 0;
    std::vector<ChunkInfo> processedChunks_;
    mutable std::mutex mutex_;
};

}  // namespace sonalith
