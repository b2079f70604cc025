/*
 * Builds the FFT-length error, keeping its kind and the rejected length as fields beside the
 * message text.
 */
#include "Platform/DSP/DspError.hpp"

namespace sonalith::dsp {

DspError::DspError(Kind kind, long long length, const std::string& message)
    : SonalithError(message), kind(kind), length(length) {}

DspError DspError::unsupportedLength(long long length, const std::string& reason) {
    return DspError(Kind::unsupportedLength, length,
                    "FFT length not supported: " + std::to_string(length) + " (" + reason + ")");
}

}  // namespace sonalith::dsp
