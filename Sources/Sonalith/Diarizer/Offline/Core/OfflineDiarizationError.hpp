#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <string>

namespace sonalith {

// The one error of the offline diarizer's own checks. `what()` is the case's prefix followed by
// the detail the thrower wrote.
class OfflineDiarizationError : public SonalithError {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
        invalidAudio,
    };

    static OfflineDiarizationError modelNotLoaded(std::string detail);        // "Model not loaded: " + detail
    static OfflineDiarizationError invalidConfiguration(std::string detail);  // "Invalid configuration: " + detail
    static OfflineDiarizationError invalidBatchSize(std::string detail);      // "Invalid batch size: " + detail
    static OfflineDiarizationError processingFailed(std::string detail);      // "Processing failed: " + detail
    static OfflineDiarizationError exportFailed(std::string detail);          // "Failed to export data: " + detail
    static OfflineDiarizationError noSpeechDetected();                        // "No speech detected in audio"
    static OfflineDiarizationError invalidAudio(std::string detail);          // "Invalid audio: " + detail

    Kind kind;
    std::string detail;  // empty for noSpeechDetected

private:
    OfflineDiarizationError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace sonalith
