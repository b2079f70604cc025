/*
 * Each error kind has a named constructor that sets the message passed to the SonalithError base,
 * and fills `detail` only when the caller supplies one.
 */
#include "Sonalith/Diarizer/DiarizerError.hpp"

#include <utility>

namespace sonalith {

// Private, so every instance comes from one of the factories below.
DiarizerError::DiarizerError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

DiarizerError DiarizerError::processingFailed(std::string detail) {
    // The message is built before `detail` is moved into the constructor argument, so it still
    // reads the caller's text.
    std::string message = "Processing failed: " + detail;
    return DiarizerError(Kind::processingFailed, std::move(detail), message);
}

DiarizerError DiarizerError::notInitialized() {
    return DiarizerError(Kind::notInitialized, {}, "Diarization system not initialized. Call initialize() first.");
}

DiarizerError DiarizerError::modelDownloadFailed() {
    return DiarizerError(Kind::modelDownloadFailed, {}, "Failed to download required models.");
}

DiarizerError DiarizerError::modelCompilationFailed() {
    return DiarizerError(Kind::modelCompilationFailed, {}, "Failed to compile CoreML models.");
}

DiarizerError DiarizerError::embeddingExtractionFailed() {
    return DiarizerError(Kind::embeddingExtractionFailed, {}, "Failed to extract speaker embedding from audio.");
}

DiarizerError DiarizerError::invalidAudioData() {
    return DiarizerError(Kind::invalidAudioData, {}, "Invalid audio data provided.");
}

// This uses the same kind as `invalidAudioData()`, so a caller can only tell the two apart by
// `detail` or the message.
DiarizerError DiarizerError::nonFiniteAudio(std::string detail) {
    const std::string message = "Invalid audio data provided: " + detail + ".";
    return DiarizerError(Kind::invalidAudioData, std::move(detail), message);
}

DiarizerError DiarizerError::memoryAllocationFailed() {
    return DiarizerError(Kind::memoryAllocationFailed, {}, "Failed to allocate ANE-aligned memory.");
}

DiarizerError DiarizerError::invalidArrayBounds() {
    return DiarizerError(Kind::invalidArrayBounds, {}, "Array bounds exceeded for zero-copy view.");
}

}  // namespace sonalith
