#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "Platform/AudioIO/AudioFormat.hpp"
#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Platform/AudioIO/SampleBuffer.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverterError.hpp"

namespace sonalith {

// Turns audio in any linear PCM form (buffers of any rate, channel count, sample type and
// interleaving; audio files; Float arrays at another rate; captured sample buffers) into one
// flat array of Float32 mono samples at the target rate (16,000 Hz by default).
//
// Mono is the mean of all channels. One and two channels go through a very-high-quality
// streaming resampler whose tail is flushed, so the output count follows the rate ratio; three
// or more channels are averaged and then linearly interpolated. A target format with several
// channels yields its first channel.
//
// Throws `AudioConverterError`; errors opening or reading a file arrive unchanged as
// `audioio::AudioIOError`. Input that is not audio is refused before any conversion: a NaN or
// infinite sample with `invalidAudio` naming the first one (in a file, a read error naming its
// frame), a rate outside `AudioFormat`'s range with `invalidFormat` naming it, and an output of
// more than 4,294,967,295 samples with `conversionFailed` naming the sizes. Holds no mutable
// state: one instance may serve several threads.
class AudioConverter {
public:
    // Float32, 16,000 Hz, 1 channel, deinterleaved; debug off.
    AudioConverter();
    // No format means the default one. Throws `failedToCreateConverter` for an invalid format.
    explicit AudioConverter(std::optional<audioio::AudioFormat> targetFormat, bool debug = false);
    // Float32 mono at `sampleRate` (positive; otherwise throws `failedToCreateConverter`).
    explicit AudioConverter(double sampleRate, bool debug = false);

    const audioio::AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    std::vector<float> resampleBuffer(const audioio::PcmBuffer& buffer) const;
    // Reads the file in pieces of one second (at least 4,096 frames), mixing each to mono, and
    // resamples the whole once at the end.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // Mono samples at `sampleRate` to the target rate; empty input or equal rates return the input.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
    // Mono samples at `sourceSampleRate` at the target rate, copied only when they must change:
    // with no source rate (the samples are at the target rate already) or the target rate
    // itself, `samples` as they are; otherwise resampled into `converted`, which the result views.
    std::span<const float> atTargetRate(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                        std::vector<float>& converted) const;
    std::vector<float> resampleSampleBuffer(const audioio::SampleBuffer& sampleBuffer) const;

private:
    bool isTargetFormat(const audioio::AudioFormat& format) const;
    std::vector<float> convertBuffer(const audioio::PcmBuffer& buffer, const audioio::AudioFormat& destination) const;
    template <typename Feed>
    std::vector<float> runConverter(const audioio::AudioFormat& source, const audioio::AudioFormat& destination,
                                    uint64_t inputFrames, Feed&& feed) const;
    std::vector<float> linearResample(const audioio::PcmBuffer& buffer, const audioio::AudioFormat& destination) const;
    std::vector<float> resampleMono(std::span<const float> samples, double sourceRate, double destinationRate) const;
    std::vector<float> extractMonoFloat32(const audioio::PcmBuffer& buffer) const;
    audioio::PcmBuffer extractPcmBuffer(const audioio::SampleBuffer& sampleBuffer) const;

    AppLogger logger_{"AudioConverter"};
    audioio::AudioFormat targetFormat_;
    bool debug_ = false;
};

}  // namespace sonalith
