#include "Platform/AudioIO/AudioFormat.hpp"

#include <cmath>
#include <sstream>

namespace sonalith::audioio {

namespace {

const char* sampleFormatName(SampleFormat format) {
    switch (format) {
        case SampleFormat::float32: return "Float32";
        case SampleFormat::float64: return "Float64";
        case SampleFormat::int16: return "Int16";
        case SampleFormat::int32: return "Int32";
    }
    return "unknown";
}

}  // namespace

AudioFormat AudioFormat::standard(double sampleRate, int channelCount) {
    return AudioFormat{.commonFormat = SampleFormat::float32,
                       .sampleRate = sampleRate,
                       .channelCount = channelCount,
                       .isInterleaved = false};
}

bool AudioFormat::isValid() const {
    return std::isfinite(sampleRate) && sampleRate > 0.0 && channelCount >= 1 && channelCount <= maxChannelCount;
}

int AudioFormat::bytesPerSample() const {
    switch (commonFormat) {
        case SampleFormat::float32: return 4;
        case SampleFormat::float64: return 8;
        case SampleFormat::int16: return 2;
        case SampleFormat::int32: return 4;
    }
    return 4;
}

std::string AudioFormat::description() const {
    std::ostringstream text;
    text << channelCount << " ch, " << sampleRate << " Hz, " << sampleFormatName(commonFormat) << ", "
         << (isInterleaved ? "interleaved" : "deinterleaved");
    return text.str();
}

}  // namespace sonalith::audioio
