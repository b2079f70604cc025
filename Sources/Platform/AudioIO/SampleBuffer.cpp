/*
 * Holds captured PCM bytes with an optional layout and copies frame ranges into a PcmBuffer.
 * copyPcmData checks the format, the range, the layout match and the data length, in that order,
 * before writing any byte, so a failed copy leaves the destination unchanged.
 */
#include "Platform/AudioIO/SampleBuffer.hpp"

#include <cstring>
#include <utility>

namespace sonalith::audioio {

SampleBuffer::SampleBuffer(std::optional<AudioFormat> formatDescription, int64_t sampleCount,
                           std::vector<std::byte> data)
    : formatDescription_(std::move(formatDescription)), sampleCount_(sampleCount), data_(std::move(data)) {}

SampleBuffer SampleBuffer::fromFloats(const AudioFormat& format, std::span<const float> samples) {
    AudioFormat floatFormat = format;
    floatFormat.commonFormat = SampleFormat::float32;
    // A channel count below one is counted as one, so the division below never divides by zero; 6
    // stereo samples give 3 frames.
    const int channels = floatFormat.channelCount > 0 ? floatFormat.channelCount : 1;
    std::vector<std::byte> bytes(samples.size_bytes());
    // Skips memcpy for empty input, whose data pointer may be null.
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    }
    return SampleBuffer(floatFormat, static_cast<int64_t>(samples.size() / static_cast<size_t>(channels)),
                        std::move(bytes));
}

int32_t SampleBuffer::copyPcmData(int64_t frameOffset, int64_t frameCount, PcmBuffer& destination) const {
    if (!formatDescription_) {
        return statusNoFormat;
    }
    const AudioFormat& format = *formatDescription_;
    // Written as frameCount > sampleCount_ - frameOffset so that offset plus count cannot
    // overflow; offset 8 with count 4 of 10 frames fails.
    if (frameOffset < 0 || frameCount < 0 || frameOffset > sampleCount_ || frameCount > sampleCount_ - frameOffset ||
        frameCount > destination.frameCapacity()) {
        return statusInvalidRange;
    }
    if (destination.format() != format) {
        return statusFormatMismatch;
    }
    const auto bytesPerSample = static_cast<size_t>(format.bytesPerSample());
    const auto channels = static_cast<size_t>(format.channelCount);
    const auto count = static_cast<size_t>(frameCount);
    const auto offset = static_cast<size_t>(frameOffset);
    const auto total = static_cast<size_t>(sampleCount_);
    // Needs every channel's full run even for a partial copy, because deinterleaved channel c
    // starts c × sampleCount samples in.
    if (data_.size() < total * channels * bytesPerSample) {
        return statusDataTooShort;
    }
    if (format.isInterleaved) {
        const size_t frameBytes = channels * bytesPerSample;
        std::memcpy(destination.bytes(0).data(), data_.data() + offset * frameBytes, count * frameBytes);
    } else {
        for (size_t c = 0; c < channels; ++c) {
            // With 100 Float32 frames, channel 1 at offset 10 starts at (100 + 10) × 4 = 440
            // bytes.
            const std::byte* source = data_.data() + (c * total + offset) * bytesPerSample;
            std::memcpy(destination.bytes(static_cast<int>(c)).data(), source, count * bytesPerSample);
        }
    }
    // Fits in uint32 because frameCount was checked against the destination's capacity.
    destination.setFrameLength(static_cast<uint32_t>(frameCount));
    return statusOk;
}

}  // namespace sonalith::audioio
