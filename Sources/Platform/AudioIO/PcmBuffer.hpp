#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/AudioIO/AudioFormat.hpp"

namespace sonalith::audioio {

// A block of linear PCM audio in one `AudioFormat`: `frameCapacity` frames of storage of which
// the first `frameLength` hold audio. Interleaved formats keep all channels in one buffer;
// deinterleaved formats keep one buffer per channel.
class PcmBuffer {
public:
    // No buffer for an invalid format or storage too large to address.
    static std::optional<PcmBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Throws std::invalid_argument past the capacity.
    void setFrameLength(uint32_t frames);

    // One buffer per channel, or one for interleaved formats.
    int bufferCount() const { return static_cast<int>(buffers_.size()); }
    std::span<std::byte> bytes(int bufferIndex);
    std::span<const std::byte> bytes(int bufferIndex) const;

    // Float32 formats only: the whole capacity of one buffer as floats (interleaved formats hold
    // frameCapacity × channelCount values in buffer 0). Empty for other sample formats.
    std::span<float> floatData(int bufferIndex);
    std::span<const float> floatData(int bufferIndex) const;
    bool hasFloatData() const { return format_.commonFormat == SampleFormat::float32; }

private:
    PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

    AudioFormat format_;
    uint32_t frameCapacity_ = 0;
    uint32_t frameLength_ = 0;
    // float storage keeps every buffer aligned for any sample type we hold.
    std::vector<std::vector<float>> buffers_;
};

}  // namespace sonalith::audioio
