/*
 * Builds a 16-bit mono PCM WAV image in memory. It checks the rate and length against the 32-bit
 * header fields, optionally divides by the peak, writes the 44-byte header little-endian, then
 * writes one clamped sample per value.
 */
#include "Sonalith/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>

#include "Sonalith/Shared/AudioDecimalText.hpp"

namespace sonalith {

namespace {

// Both the rate and the byte rate (2 × rate) must fit unsigned 32-bit fields.
constexpr double maxSampleRate = 2147483647.0;
// (4,294,967,295 − 36) ÷ 2 = 2,147,483,629, because the RIFF size field holds 36 plus the data
// bytes, two per sample.
constexpr size_t maxSampleCount = (0xFFFFFFFFULL - 36) / 2;

void putText(std::vector<uint8_t>& out, const char* text) {
    out.insert(out.end(), text, text + 4);
}

void putU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void putU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

int16_t toPcm16(float sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    if (sample >= 1.0F) {
        return 32767;
    }
    // Examples: −1.5 clamps to −1 and gives −32767; 0.5 gives 16383.5, truncated to 16383.
    return static_cast<int16_t>(std::max(sample, -1.0F) * 32767.0F);
}

}  // namespace

AudioWAVError::AudioWAVError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

AudioWAVError AudioWAVError::sampleRateOutOfRange(double sampleRate) {
    return AudioWAVError(Kind::sampleRateOutOfRange,
                         "WAV sample rate out of range: " + audioDecimalText(sampleRate) + " (must be 0 to 2147483647 Hz)");
}

AudioWAVError AudioWAVError::dataTooLarge(size_t sampleCount) {
    return AudioWAVError(Kind::dataTooLarge, "WAV data too large: " + std::to_string(sampleCount) +
                                                 " samples (at most " + std::to_string(maxSampleCount) + ")");
}

std::vector<uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    // Written in negated form so that a NaN rate, which fails both comparisons, is also refused.
    if (!(sampleRate >= 0.0 && sampleRate <= maxSampleRate)) {
        throw AudioWAVError::sampleRateOutOfRange(sampleRate);
    }
    if (samples.size() > maxSampleCount) {
        throw AudioWAVError::dataTooLarge(samples.size());
    }
    float scale = 1.0F;
    if (normalize) {
        float peak = 0.0F;
        for (const float sample : samples) {
            // std::max keeps the current peak when fabs gives NaN, so a NaN sample never becomes
            // the divisor.
            peak = std::max(peak, std::fabs(sample));
        }
        if (peak > 0.0F) {
            scale = peak;
        }
    }
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<uint8_t> out;
    out.reserve(44 + size_t{dataBytes});
    putText(out, "RIFF");
    putU32(out, 36 + dataBytes);
    putText(out, "WAVE");
    putText(out, "fmt ");
    // The fmt chunk holds its size (16), format 1 (integer PCM), one channel, the rate, the byte
    // rate, 2-byte frames and 16 bits per sample.
    putU32(out, 16);
    putU16(out, 1);
    putU16(out, 1);
    // Any fractional part of the rate is truncated, so 44,100.9 is written as 44,100.
    putU32(out, static_cast<uint32_t>(sampleRate));
    putU32(out, static_cast<uint32_t>(2.0 * sampleRate));
    putU16(out, 2);
    putU16(out, 16);
    putText(out, "data");
    putU32(out, dataBytes);
    for (const float sample : samples) {
        // With a peak of 0.5, the sample 0.25 becomes 0.5 and is written as 16383.
        const float value = scale == 1.0F ? sample : sample / scale;
        putU16(out, static_cast<uint16_t>(toPcm16(value)));
    }
    return out;
}

}  // namespace sonalith
