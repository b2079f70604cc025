#pragma once

#include <string>

namespace sonalith::audioio {

// How one sample is stored.
enum class SampleFormat { float32, float64, int16, int32 };

// The layout of linear PCM audio: sample type, rate, channel count and whether the channels
// are interleaved in one buffer or kept one buffer per channel. A plain value; `isValid()`
// says whether buffers and converters can be made for it.
struct AudioFormat {
    SampleFormat commonFormat = SampleFormat::float32;
    double sampleRate = 16000.0;
    int channelCount = 1;
    bool isInterleaved = false;

    // Float32, one channel per buffer, at the given rate and channel count.
    static AudioFormat standard(double sampleRate, int channelCount = 1);

    // A positive finite rate and 1 … `maxChannelCount` channels.
    bool isValid() const;
    int bytesPerSample() const;
    // For example "2 ch, 44100 Hz, Float32, deinterleaved".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

    static constexpr int maxChannelCount = 1024;
};

}  // namespace sonalith::audioio
