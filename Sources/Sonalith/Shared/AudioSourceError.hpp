#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// Failures of making or reading a disk-backed sample source.
class AudioSourceError : public SonalithError {
public:
    enum class Kind { processingFailed };

    // "Processing failed: <message>"
    static AudioSourceError processingFailed(std::string message);

    Kind kind;
    std::string message;

private:
    AudioSourceError(Kind kind, std::string message);
};

}  // namespace sonalith
