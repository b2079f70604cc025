/*
 * Allocates PcmBuffer storage and gives views of it. make checks the format and the total byte
 * size before the private constructor allocates. bytes and floatData view each buffer over its
 * whole capacity, whatever the frameLength.
 */
#include "Platform/AudioIO/PcmBuffer.hpp"

#include <stdexcept>
#include <string>

namespace sonalith::audioio {

namespace {

// Keeps one buffer well inside what a 32-bit frame count and ordinary memory can hold.
constexpr uint64_t maxBufferBytes = uint64_t{1} << 34;

}  // namespace

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    if (!format.isValid()) {
        return std::nullopt;
    }
    // Counted in 64 bits so the product cannot wrap: 1024 interleaved Float64 channels at 2^32−1
    // frames come to about 2^45 bytes and are refused.
    const uint64_t samplesPerBuffer =
        uint64_t{frameCapacity} * static_cast<uint64_t>(format.isInterleaved ? format.channelCount : 1);
    if (samplesPerBuffer * static_cast<uint64_t>(format.bytesPerSample()) > maxBufferBytes) {
        return std::nullopt;
    }
    return PcmBuffer(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const int count = format.isInterleaved ? 1 : format.channelCount;
    const size_t samples = size_t{frameCapacity} * static_cast<size_t>(format.isInterleaved ? format.channelCount : 1);
    const size_t bytes = samples * static_cast<size_t>(format.bytesPerSample());
    buffers_.resize(static_cast<size_t>(count));
    for (auto& buffer : buffers_) {
        // Rounded up to whole floats: three Int16 samples (6 bytes) take 2 floats.
        buffer.resize((bytes + sizeof(float) - 1) / sizeof(float));
    }
}

void PcmBuffer::setFrameLength(uint32_t frames) {
    if (frames > frameCapacity_) {
        throw std::invalid_argument("PcmBuffer: frame length " + std::to_string(frames) + " exceeds capacity " +
                                    std::to_string(frameCapacity_));
    }
    frameLength_ = frames;
}

std::span<std::byte> PcmBuffer::bytes(int bufferIndex) {
    // at() throws std::out_of_range for a buffer index that does not exist.
    auto& buffer = buffers_.at(static_cast<size_t>(bufferIndex));
    const size_t samples = size_t{frameCapacity_} * static_cast<size_t>(format_.isInterleaved ? format_.channelCount : 1);
    // The span covers the exact byte count, not the rounded-up float storage.
    return {reinterpret_cast<std::byte*>(buffer.data()), samples * static_cast<size_t>(format_.bytesPerSample())};
}

std::span<const std::byte> PcmBuffer::bytes(int bufferIndex) const {
    // Reuses the non-const overload, which only builds a view of the storage.
    return const_cast<PcmBuffer*>(this)->bytes(bufferIndex);
}

std::span<float> PcmBuffer::floatData(int bufferIndex) {
    // Callers must check hasFloatData() or the span's size, since other sample formats get an
    // empty span here.
    if (!hasFloatData()) {
        return {};
    }
    auto raw = bytes(bufferIndex);
    // Float32 storage, so the byte count divides evenly: 10 frames give 40 bytes and 10 floats.
    return {reinterpret_cast<float*>(raw.data()), raw.size() / sizeof(float)};
}

std::span<const float> PcmBuffer::floatData(int bufferIndex) const {
    return const_cast<PcmBuffer*>(this)->floatData(bufferIndex);
}

}  // namespace sonalith::audioio
