/*
 * Each factory fixes one Kind, and with it the prefix placed before the caller's detail. The
 * private constructor passes the full message to SonalithError while keeping kind and the bare
 * detail as public fields. A catcher can therefore branch on kind or show detail without its
 * prefix.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

#include <utility>

namespace sonalith {

// The message is copied into the base class, while detail is stored separately.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string detail) {
    // The message is built before detail is moved into the constructor; reversing the order would
    // append a moved-from string.
    const std::string message = "Model not loaded: " + detail;
    return OfflineDiarizationError(Kind::modelNotLoaded, std::move(detail), message);
}

OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string detail) {
    const std::string message = "Invalid configuration: " + detail;
    return OfflineDiarizationError(Kind::invalidConfiguration, std::move(detail), message);
}

OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string detail) {
    const std::string message = "Invalid batch size: " + detail;
    return OfflineDiarizationError(Kind::invalidBatchSize, std::move(detail), message);
}

OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string detail) {
    const std::string message = "Processing failed: " + detail;
    return OfflineDiarizationError(Kind::processingFailed, std::move(detail), message);
}

OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string detail) {
    const std::string message = "Failed to export data: " + detail;
    return OfflineDiarizationError(Kind::exportFailed, std::move(detail), message);
}

OfflineDiarizationError OfflineDiarizationError::invalidAudio(std::string detail) {
    const std::string message = "Invalid audio: " + detail;
    return OfflineDiarizationError(Kind::invalidAudio, std::move(detail), message);
}

OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
    // This case takes no detail, so detail is an empty string and the message is fixed.
    return OfflineDiarizationError(Kind::noSpeechDetected, {}, "No speech detected in audio");
}

}  // namespace sonalith
