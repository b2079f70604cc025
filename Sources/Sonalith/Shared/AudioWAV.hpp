#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// Refusals of `AudioWAV::data`: values its 32-bit header fields cannot hold.
class AudioWAVError : public SonalithError {
public:
    enum class Kind { sampleRateOutOfRange, dataTooLarge };

    // "WAV sample rate out of range: <rate> (must be 0 to 2147483647 Hz)"
    static AudioWAVError sampleRateOutOfRange(double sampleRate);
    // "WAV data too large: <count> samples (at most 2147483629)"
    static AudioWAVError dataTooLarge(size_t sampleCount);

    Kind kind;

private:
    AudioWAVError(Kind kind, const std::string& message);
};

// The bytes of a 16-bit mono PCM WAV file.
class AudioWAV {
public:
    AudioWAV() = delete;

    // A 44-byte header and one little-endian 16-bit value per sample. With `normalize` the
    // samples are first divided by their peak magnitude (unless all are 0). A sample of 1 or
    // more gives 32767; otherwise max(sample, −1) × 32767 truncated toward zero, so −1 gives
    // −32767. NaN samples give 0.
    //
    // Throws `AudioWAVError` when the rate or its byte rate (2 × rate) does not fit the header's
    // 32-bit fields, or the data would pass 4 GiB.
    static std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);
};

}  // namespace sonalith
