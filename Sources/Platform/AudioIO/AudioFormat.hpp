#pragma once

#include <optional>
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

    // A rate of `minSampleRate` … `maxSampleRate` Hz and 1 … `maxChannelCount` channels.
    bool isValid() const;
    // Why the format is not valid, naming the value and the rule ("sample rate 1 Hz is out of
    // range (must be 1000 to 768000 Hz)"); none for a valid format.
    std::optional<std::string> problem() const;
    int bytesPerSample() const;
    // For example "2 ch, 44100 Hz, Float32, deinterleaved".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

    static constexpr int maxChannelCount = 1024;
    // Rates outside these come from a damaged or hostile header, not from audio: the lowest in use
    // is telephony's 8 kHz (the bound leaves room below it), the highest a studio format's 768 kHz.
    // A few samples declared at 1 Hz would otherwise become gigabytes at 16 kHz; the bound keeps
    // every conversion within a fixed ratio of its input.
    static constexpr double minSampleRate = 1000.0;
    static constexpr double maxSampleRate = 768000.0;
};

}  // namespace sonalith::audioio
