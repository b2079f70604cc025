/*
 * Builds each ASRError case through one private constructor that stores kind, detail and path and
 * hands the composed message to SonalithError as what(). Factories that take text compose the
 * message first and only then move the text into the stored fields.
 */
#include "Sonalith/ASR/Parakeet/ASRError.hpp"

#include <utility>

namespace sonalith {

ASRError::ASRError(Kind kind, std::string detail, std::string path, std::string message)
    : SonalithError(std::move(message)), kind(kind), detail(std::move(detail)), path(std::move(path)) {}

ASRError ASRError::processingFailed(std::string detail) {
    // The message must be built before `detail` is moved into the error; reading it after the move
    // would give a moved-from string.
    std::string message = "ASR processing failed: " + detail;
    return ASRError(Kind::processingFailed, std::move(detail), {}, std::move(message));
}

ASRError ASRError::unsupportedPlatform(std::string detail) {
    // Copied rather than moved, so both the message and the stored detail hold the same text.
    std::string message = detail;
    return ASRError(Kind::unsupportedPlatform, std::move(detail), {}, std::move(message));
}

ASRError ASRError::streamingConversionFailed(std::string underlyingDescription) {
    std::string message = "Streaming audio conversion failed: " + underlyingDescription;
    return ASRError(Kind::streamingConversionFailed, std::move(underlyingDescription), {},
                    std::move(message));
}

ASRError ASRError::fileAccessFailed(std::string path, std::string underlyingDescription) {
    std::string message = "Failed to access audio file at " + path + ": " + underlyingDescription;
    // The path and description are concatenated before either is moved into the error's fields.
    return ASRError(Kind::fileAccessFailed, std::move(underlyingDescription), std::move(path),
                    std::move(message));
}

ASRError ASRError::encoderInstantiationFailed(std::string detail) {
    std::string message = "Encoder ANE program failed to instantiate: " + detail;
    return ASRError(Kind::encoderInstantiationFailed, std::move(detail), {}, std::move(message));
}

ASRError ASRError::notInitialized() {
    // Cases without arguments leave detail and path empty and carry only a fixed message.
    return ASRError(Kind::notInitialized, {}, {}, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, {}, {},
                    "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Kind::modelLoadFailed, {}, {}, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, {}, {},
                    "CoreML model compilation failed after recovery attempts.");
}

ASRError ASRError::nonFiniteAudio(std::string detail) {
    // nonFiniteAudio and audioTooShort produce messages in the same format, so callers must check
    // `kind` to tell them apart.
    std::string message = "Invalid audio data provided: " + detail + ".";
    return ASRError(Kind::nonFiniteAudio, std::move(detail), {}, std::move(message));
}

ASRError ASRError::audioTooShort(std::string detail) {
    std::string message = "Invalid audio data provided: " + detail + ".";
    return ASRError(Kind::audioTooShort, std::move(detail), {}, std::move(message));
}

}  // namespace sonalith
