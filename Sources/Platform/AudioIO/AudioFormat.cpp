/*
 * Validates and describes AudioFormat values. problem() holds the range rules and isValid() is
 * only its negation, so the two always agree. bytesPerSample() and description() map the sample
 * type through switches.
 */
#include "Platform/AudioIO/AudioFormat.hpp"

#include <iomanip>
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
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace

AudioFormat AudioFormat::standard(double sampleRate, int channelCount) {
    return AudioFormat{.commonFormat = SampleFormat::float32,
                       .sampleRate = sampleRate,
                       .channelCount = channelCount,
                       .isInterleaved = false};
}

bool AudioFormat::isValid() const { return !problem(); }

std::optional<std::string> AudioFormat::problem() const {
    // Written so that NaN fails the comparison and is refused too.
    if (!(sampleRate >= minSampleRate && sampleRate <= maxSampleRate)) {
        // For a rate of 4e9 the text reads "sample rate 4000000000 Hz is out of range (must be
        // 1000 to 768000 Hz)".
        std::ostringstream text;
        // Every digit of a whole rate a header can hold (4000000000, not 4e+09).
        text << std::setprecision(15) << "sample rate " << sampleRate << " Hz is out of range (must be " << minSampleRate << " to "
             << maxSampleRate << " Hz)";
        return text.str();
    }
    // Checked only after the rate, so a format with both values wrong names only the rate.
    if (channelCount < 1 || channelCount > maxChannelCount) {
        return "channel count " + std::to_string(channelCount) + " is out of range (must be 1 to " +
               std::to_string(maxChannelCount) + ")";
    }
    return std::nullopt;
}

int AudioFormat::bytesPerSample() const {
    switch (commonFormat) {
        case SampleFormat::float32: return 4;
        case SampleFormat::float64: return 8;
        case SampleFormat::int16: return 2;
        case SampleFormat::int32: return 4;
    }
    // Fallback for a value outside the enumerators.
    return 4;
}

std::string AudioFormat::description() const {
    std::ostringstream text;
    // The rate prints at default precision, so 44100 gives "44100", but a rate with more than six
    // significant digits is rounded or shown in exponent form.
    text << channelCount << " ch, " << sampleRate << " Hz, " << sampleFormatName(commonFormat) << ", "
         << (isInterleaved ? "interleaved" : "deinterleaved");
    return text.str();
}

}  // namespace sonalith::audioio
