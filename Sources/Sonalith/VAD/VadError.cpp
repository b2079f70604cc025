/*
 * Builds each VAD error from its kind, a detail and a finished message. Each factory forms the
 * message before the detail is moved into the constructor.
 */
#include "Sonalith/VAD/VadError.hpp"

#include <utility>

namespace sonalith {

VadError::VadError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

VadError VadError::modelProcessingFailed(std::string detail) {
    // The message is built from `detail` before the move, because a moved-from string would leave
    // it empty.
    const std::string message = "Model processing failed: " + detail;
    return VadError(Kind::modelProcessingFailed, std::move(detail), message);
}

// These cases carry no detail, so an empty string is stored.
VadError VadError::notInitialized() { return VadError(Kind::notInitialized, {}, "VAD system not initialized"); }

VadError VadError::modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, {}, "Failed to load VAD model"); }

VadError VadError::invalidSetting(std::string sentence) {
    // A copy is made for the message because `sentence` itself is moved into the detail.
    const std::string message = sentence;
    return VadError(Kind::invalidSetting, std::move(sentence), message);
}

VadError VadError::invalidAudio(std::string detail) {
    const std::string message = "Invalid audio: " + detail;
    return VadError(Kind::invalidAudio, std::move(detail), message);
}

}  // namespace sonalith
