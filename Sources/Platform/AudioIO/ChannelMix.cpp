/*
 * Reads one channel of a PcmBuffer as Float32, or the mean of all its channels. channelLayout
 * finds where a channel's samples sit, toFloat converts one stored sample, and forEachSample picks
 * the typed loop from the buffer's sample format. The loop hands each value to a sink.
 * appendChannel and appendChannelMean first grow the output vector, then write into its new tail
 * by frame index through those sinks.
 */
#include "Platform/AudioIO/ChannelMix.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace sonalith::audioio {

namespace {

// Where channel c's samples start and how far apart they are, in samples.
struct ChannelLayout {
    // First byte of the channel's first sample.
    const std::byte* base;
    // Counted in samples, not bytes: the channel count for interleaved audio, 1 otherwise.
    size_t stride;
};

ChannelLayout channelLayout(const PcmBuffer& buffer, int channel) {
    const AudioFormat& format = buffer.format();
    const size_t bytesPerSample = static_cast<size_t>(format.bytesPerSample());
    if (format.isInterleaved) {
        // For interleaved Int16 with 3 channels, channel 2 starts 4 bytes into buffer 0 and steps
        // 3 samples per frame.
        return {buffer.bytes(0).data() + static_cast<size_t>(channel) * bytesPerSample,
                static_cast<size_t>(format.channelCount)};
    }
    return {buffer.bytes(channel).data(), 1};
}

template <typename Sample>
float toFloat(const std::byte* at) {
    Sample value;
    std::memcpy(&value, at, sizeof(Sample));
    if constexpr (std::is_same_v<Sample, int16_t>) {
        // -32768 maps to exactly -1, and 32767 maps to just below 1.
        return static_cast<float>(value) * (1.0F / 32768.0F);
    } else if constexpr (std::is_same_v<Sample, int32_t>) {
        // Scaled in double, then narrowed to float once.
        return static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
    } else {
        return static_cast<float>(value);
    }
}

// Calls sink(frame, value) for every frame of one channel.
template <typename Sample, typename Sink>
void forEachSampleTyped(const PcmBuffer& buffer, int channel, Sink&& sink) {
    const ChannelLayout layout = channelLayout(buffer, channel);
    const uint32_t frames = buffer.frameLength();
    if constexpr (std::is_same_v<Sample, float>) {
        // Float32 samples are read directly through a float pointer; the other types go through
        // toFloat's memcpy.
        const auto* samples = reinterpret_cast<const float*>(layout.base);
        for (uint32_t i = 0; i < frames; ++i) {
            sink(i, samples[size_t{i} * layout.stride]);
        }
    } else {
        for (uint32_t i = 0; i < frames; ++i) {
            // The stride is in samples, so the byte offset multiplies by the sample size: frame 5
            // at stride 2 in Int16 lies 20 bytes in.
            sink(i, toFloat<Sample>(layout.base + size_t{i} * layout.stride * sizeof(Sample)));
        }
    }
}

template <typename Sink>
void forEachSample(const PcmBuffer& buffer, int channel, Sink&& sink) {
    switch (buffer.format().commonFormat) {
        case SampleFormat::float32: forEachSampleTyped<float>(buffer, channel, sink); break;
        case SampleFormat::float64: forEachSampleTyped<double>(buffer, channel, sink); break;
        case SampleFormat::int16: forEachSampleTyped<int16_t>(buffer, channel, sink); break;
        case SampleFormat::int32: forEachSampleTyped<int32_t>(buffer, channel, sink); break;
    }
}

}  // namespace

void appendChannel(const PcmBuffer& buffer, int channel, std::vector<float>& out) {
    // Only appendChannel checks the index; appendChannelMean takes its channels from the format's
    // own count.
    if (channel < 0 || channel >= buffer.format().channelCount) {
        throw std::out_of_range("audio buffer has no channel " + std::to_string(channel));
    }
    const size_t start = out.size();
    // Resized before the sink runs because the sink writes by index into the new tail; a buffer
    // with no frames appends nothing.
    out.resize(start + buffer.frameLength());
    float* destination = out.data() + start;
    forEachSample(buffer, channel, [destination](uint32_t i, float value) { destination[i] = value; });
}

void appendChannelMean(const PcmBuffer& buffer, std::vector<float>& out) {
    const int channels = buffer.format().channelCount;
    // Mono takes the single-channel path and skips the zero fill and the scaling.
    if (channels == 1) {
        appendChannel(buffer, 0, out);
        return;
    }
    const size_t start = out.size();
    // Zero-filled so that each channel's pass can add into it.
    out.resize(start + buffer.frameLength(), 0.0F);
    float* destination = out.data() + start;
    for (int c = 0; c < channels; ++c) {
        forEachSample(buffer, c, [destination](uint32_t i, float value) { destination[i] += value; });
    }
    // For two channels holding 0.5 and -0.1, the sum 0.4 times 0.5 gives 0.2.
    const float scale = 1.0F / static_cast<float>(channels);
    for (uint32_t i = 0; i < buffer.frameLength(); ++i) {
        destination[i] *= scale;
    }
}

}  // namespace sonalith::audioio
