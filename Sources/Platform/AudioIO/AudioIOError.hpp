#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith::audioio {

// The one error of the audio-file and sample-rate layer.
class AudioIOError : public SonalithError {
public:
    enum class Kind { openFailed, readFailed, writeFailed, invalidFormat, converterCreationFailed, conversionFailed };

    // Cannot open audio file "<path>": <reason>
    static AudioIOError openFailed(const std::string& path, const std::string& reason);
    // Cannot read audio file "<path>": <reason>
    static AudioIOError readFailed(const std::string& path, const std::string& reason);
    // Cannot write audio file "<path>": <reason>
    static AudioIOError writeFailed(const std::string& path, const std::string& reason);
    // Invalid audio format: <detail>
    static AudioIOError invalidFormat(const std::string& detail);
    // Cannot create sample-rate converter from <input> to <output>: <reason>
    static AudioIOError converterCreationFailed(const std::string& input, const std::string& output,
                                                const std::string& reason);
    // Sample-rate conversion failed: <reason>
    static AudioIOError conversionFailed(const std::string& reason);

    Kind kind;
    std::string detail;

private:
    AudioIOError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace sonalith::audioio
