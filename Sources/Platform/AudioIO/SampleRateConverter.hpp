#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Platform/AudioIO/AudioFormat.hpp"
#include "Platform/AudioIO/PcmBuffer.hpp"

namespace sonalith::audioio {

// Streaming conversion of PCM audio from one format to another's rate and channels, producing
// the first channel of the output format as Float32.
//
// Channels: a one-channel output is the mean of all input channels (equal weights, so a
// stereo pair becomes (left + right) / 2); an output with more channels keeps the input's
// channel order, so its first channel is the input's first channel.
// Rate: libsoxr at very high quality. The resampler holds back a short tail; `finish()` ends
// the stream and delivers it, so the total output matches the rate ratio.
//
// Throws `AudioIOError`: `converterCreationFailed` from the constructor for an invalid format
// or a resampler that cannot be set up, `conversionFailed` when the resampler reports an error.
// Not thread-safe: one converter per stream.
class SampleRateConverter {
public:
    SampleRateConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat);
    ~SampleRateConverter();
    SampleRateConverter(SampleRateConverter&&) noexcept;
    SampleRateConverter& operator=(SampleRateConverter&&) noexcept;
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    const AudioFormat& inputFormat() const { return inputFormat_; }
    const AudioFormat& outputFormat() const { return outputFormat_; }

    // Converts the buffer's `frameLength` frames and appends the output produced so far.
    // The buffer must have the input format's channel count.
    void convert(const PcmBuffer& input, std::vector<float>& out);
    // Same for audio that is already reduced to the output's first channel at the input rate.
    void convertMono(std::span<const float> input, std::vector<float>& out);
    // Ends the stream and appends what the resampler still holds. Later calls append nothing.
    void finish(std::vector<float>& out);

private:
    struct Impl;
    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonalith::audioio
