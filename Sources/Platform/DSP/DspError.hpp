#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith::dsp {

// The one error of the vector-maths layer: a transform that cannot be set up.
class DspError : public SonalithError {
public:
    enum class Kind { unsupportedLength };

    // "FFT length not supported: <length> (<reason>)"
    static DspError unsupportedLength(long long length, const std::string& reason);

    Kind kind;
    long long length;

private:
    DspError(Kind kind, long long length, const std::string& message);
};

}  // namespace sonalith::dsp
