/*
 * Builds each SortformerError case: the kind, the detail on its own, and a message for the base
 * class made of a fixed prefix and the detail. The named factories are the only way to build one,
 * as the constructor is private.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"

#include <utility>

namespace sonalith {

// The full message goes to SonalithError; kind and detail stay as fields so a caller can branch on
// the case without parsing text.
SortformerError::SortformerError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

SortformerError SortformerError::modelLoadFailed(std::string detail) {
    // The message is built before detail is moved into the error, since the move leaves the
    // parameter in an unspecified state.
    const std::string message = "Failed to load Sortformer model: " + detail;
    return SortformerError(Kind::modelLoadFailed, std::move(detail), message);
}

SortformerError SortformerError::preprocessorFailed(std::string detail) {
    const std::string message = "Preprocessor failed: " + detail;
    return SortformerError(Kind::preprocessorFailed, std::move(detail), message);
}

SortformerError SortformerError::inferenceFailed(std::string detail) {
    const std::string message = "Inference failed: " + detail;
    return SortformerError(Kind::inferenceFailed, std::move(detail), message);
}

SortformerError SortformerError::invalidState(std::string detail) {
    const std::string message = "Invalid state: " + detail;
    return SortformerError(Kind::invalidState, std::move(detail), message);
}

SortformerError SortformerError::configurationError(std::string detail) {
    const std::string message = "Configuration error: " + detail;
    return SortformerError(Kind::configurationError, std::move(detail), message);
}

SortformerError SortformerError::insufficientChunkLength(std::string detail) {
    const std::string message = "Insufficient chunk length: " + detail;
    return SortformerError(Kind::insufficientChunkLength, std::move(detail), message);
}

SortformerError SortformerError::insufficientPredsLength(std::string detail) {
    const std::string message = "Insufficient preds length: " + detail;
    return SortformerError(Kind::insufficientPredsLength, std::move(detail), message);
}

// Cases without a detail keep an empty detail field.
SortformerError SortformerError::notInitialized() {
    return SortformerError(Kind::notInitialized, {}, "Sortformer diarizer not initialized. Call initialize() first.");
}

SortformerError SortformerError::invalidAudioData() {
    return SortformerError(Kind::invalidAudioData, {}, "Invalid audio data provided.");
}

// Shares Kind::invalidAudioData with invalidAudioData(); only the non-empty detail and the message
// tell them apart.
SortformerError SortformerError::nonFiniteAudio(std::string detail) {
    const std::string message = "Invalid audio data provided: " + detail + ".";
    return SortformerError(Kind::invalidAudioData, std::move(detail), message);
}

}  // namespace sonalith
