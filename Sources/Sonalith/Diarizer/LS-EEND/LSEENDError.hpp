#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The error of the LS-EEND model, front end and diarizer; a case's text is its own value.
class LSEENDError : public SonalithError {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized, invalidAudio };

    static LSEENDError initializationFailed(std::string text);
    static LSEENDError inferenceFailed(std::string text);
    static LSEENDError invalidInputSize(std::string text);
    static LSEENDError notInitialized();  // "LS-EEND diarizer not initialized."
    static LSEENDError invalidAudio(const std::string& detail);  // "Invalid audio: " + detail

    Kind kind;

private:
    LSEENDError(Kind kind, const std::string& text);
};

}  // namespace sonalith
