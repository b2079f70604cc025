#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/AudioIO/AudioFormat.hpp"
#include "Platform/AudioIO/PcmBuffer.hpp"

namespace sonalith::audioio {

// A block of captured audio as a capture source hands it over: raw PCM bytes, the number of
// frames they hold, and the description of their layout, which a source may fail to attach
// (and which may describe a layout no buffer can be made for).
//
// Interleaved layouts keep all frames in one run of bytes; deinterleaved layouts keep each
// channel's `sampleCount` samples one channel after another.
class SampleBuffer {
public:
    // Result codes of `copyPcmData`.
    static constexpr int32_t statusOk = 0;
    static constexpr int32_t statusNoFormat = -12730;
    static constexpr int32_t statusInvalidRange = -12731;
    static constexpr int32_t statusFormatMismatch = -12732;
    static constexpr int32_t statusDataTooShort = -12733;

    SampleBuffer(std::optional<AudioFormat> formatDescription, int64_t sampleCount, std::vector<std::byte> data);

    // A buffer of Float32 samples in the given layout (interleaved or channel after channel).
    static SampleBuffer fromFloats(const AudioFormat& format, std::span<const float> samples);

    const std::optional<AudioFormat>& formatDescription() const { return formatDescription_; }
    // Frames held.
    int64_t sampleCount() const { return sampleCount_; }
    std::span<const std::byte> data() const { return data_; }

    // Copies frames [frameOffset, frameOffset + frameCount) into `destination`, which must have
    // this buffer's layout and room for them, and sets its frame length. Returns `statusOk`
    // or one of the other status codes; `destination` is unchanged on failure.
    int32_t copyPcmData(int64_t frameOffset, int64_t frameCount, PcmBuffer& destination) const;

private:
    std::optional<AudioFormat> formatDescription_;
    int64_t sampleCount_;
    std::vector<std::byte> data_;
};

}  // namespace sonalith::audioio
