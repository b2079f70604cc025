#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// Failures of making or reading a sample source.
class AudioSourceError : public SonalithError {
public:
    enum class Kind { processingFailed, invalidAudio };

    // "Processing failed: <message>"
    static AudioSourceError processingFailed(std::string message);
    // "Invalid audio: <message>", for samples that are not audio ("sample 12 is not a finite number").
    static AudioSourceError invalidAudio(std::string message);

    Kind kind;
    std::string message;

private:
    AudioSourceError(Kind kind, std::string message, const std::string& text);
};

}  // namespace sonalith
