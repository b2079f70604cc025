/*
 * Implements a fixed-size ring of float samples guarded by one mutex. `append` writes at
 * `writePosition_`, wrapping in at most two copies, and `getChunk` or `getChunkWithPartial` take
 * the oldest samples from `readPosition_` through `getChunkLocked`, which copies them out, records
 * a `ChunkInfo` and advances. `count_` tells a full ring from an empty one when both positions are
 * equal. `copyOut` and `getChunkLocked` take no lock, so every caller must already hold `mutex_`.
 */
#include "Sonalith/Shared/AudioBuffer.hpp"

#include <algorithm>

namespace sonalith {

AudioBufferError::AudioBufferError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

AudioBufferError AudioBufferError::invalidCapacity(long long capacity) {
    return AudioBufferError(Kind::invalidCapacity,
                            "Audio buffer capacity must be positive (got " + std::to_string(capacity) + ")");
}

AudioBufferError AudioBufferError::overflow(long long requested, long long freeSamples, long long capacity) {
    return AudioBufferError(Kind::overflow, "Audio buffer overflow: cannot append " + std::to_string(requested) +
                                                " samples with " + std::to_string(freeSamples) + " of " +
                                                std::to_string(capacity) + " free");
}

AudioBuffer::AudioBuffer(long long capacity) : capacity_(capacity) {
    if (capacity < 1) {
        throw AudioBufferError::invalidCapacity(capacity);
    }
    // The storage is allocated once at full capacity; the positions only index into it and it
    // never grows.
    buffer_.assign(static_cast<size_t>(capacity), 0.0F);
}

void AudioBuffer::append(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    const auto requested = static_cast<long long>(samples.size());
    // Free room is checked before anything is written, so a refused append changes nothing: with
    // capacity 10 and 7 held, appending 4 throws because only 3 are free.
    if (requested > capacity_ - count_) {
        throw AudioBufferError::overflow(requested, capacity_ - count_, capacity_);
    }
    // The write is split at the end of the storage: with capacity 10, write position 8 and 5
    // samples, 2 go to slots 8–9, 3 go to slots 0–2, and the write position becomes 3.
    const long long firstPart = std::min(requested, capacity_ - writePosition_);
    std::copy_n(samples.begin(), firstPart, buffer_.begin() + writePosition_);
    std::copy(samples.begin() + firstPart, samples.end(), buffer_.begin());
    writePosition_ = (writePosition_ + requested) % capacity_;
    count_ += requested;
}

// The caller holds the lock and passes a size no larger than `count_`; the read wraps in the same
// two-part way as `append`.
std::vector<float> AudioBuffer::copyOut(long long size) const {
    std::vector<float> out(static_cast<size_t>(size));
    const long long firstPart = std::min(size, capacity_ - readPosition_);
    std::copy_n(buffer_.begin() + readPosition_, firstPart, out.begin());
    std::copy_n(buffer_.begin(), size - firstPart, out.begin() + firstPart);
    return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(long long size) {
    std::lock_guard lock(mutex_);
    return getChunkLocked(size);
}

std::optional<std::vector<float>> AudioBuffer::getChunkLocked(long long size) {
    // There is no partial result here: a size below 1 or more than is held gives nothing and
    // leaves the ring unchanged.
    if (size < 1 || count_ < size) {
        return std::nullopt;
    }
    std::vector<float> chunk = copyOut(size);
    // Once 256 records are held, the oldest is dropped before the new one is added.
    if (processedChunks_.size() == maxRecordedChunks) {
        processedChunks_.erase(processedChunks_.begin());
    }
    processedChunks_.push_back(ChunkInfo{readPosition_, readPosition_ + size, std::chrono::system_clock::now()});
    readPosition_ = (readPosition_ + size) % capacity_;
    count_ -= size;
    return chunk;
}

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(long long requestedSize, bool allowPartial) {
    std::lock_guard lock(mutex_);
    // Without `allowPartial`, or with enough held, the exact size is asked for. Otherwise whatever
    // is held is taken; with nothing held that is size 0, which gives nothing.
    if (count_ >= requestedSize || !allowPartial) {
        return getChunkLocked(requestedSize);
    }
    return getChunkLocked(std::min(count_, requestedSize));
}

std::vector<float> AudioBuffer::peekAvailable() const {
    std::lock_guard lock(mutex_);
    return copyOut(count_);
}

long long AudioBuffer::availableSamples() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    // Only the positions and the count are reset; old samples stay in storage and are overwritten
    // by later appends.
    writePosition_ = 0;
    readPosition_ = 0;
    count_ = 0;
    processedChunks_.clear();
    logger_.debug("Audio buffer cleared");
}

float AudioBuffer::utilization() const {
    std::lock_guard lock(mutex_);
    // Capacity is at least 1, so this never divides by zero.
    return static_cast<float>(count_) / static_cast<float>(capacity_);
}

}  // namespace sonalith
