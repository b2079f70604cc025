/*
 * Builds source errors whose full text carries a fixed prefix for the kind. `message` keeps the
 * bare detail for callers that compose their own text.
 */
#include "Sonalith/Shared/AudioSourceError.hpp"

#include <utility>

namespace sonalith {

AudioSourceError::AudioSourceError(Kind kind, std::string message, const std::string& text)
    : SonalithError(text), kind(kind), message(std::move(message)) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) {
    const std::string text = "Processing failed: " + message;
    return AudioSourceError(Kind::processingFailed, std::move(message), text);
}

AudioSourceError AudioSourceError::invalidAudio(std::string detail) {
    const std::string text = "Invalid audio: " + detail;
    return AudioSourceError(Kind::invalidAudio, std::move(detail), text);
}

}  // namespace sonalith
