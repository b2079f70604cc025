#include "Sonalith/Shared/AudioSourceError.hpp"

#include <utility>

namespace sonalith {

AudioSourceError::AudioSourceError(Kind kind, std::string message)
    : SonalithError("Processing failed: " + message), kind(kind), message(std::move(message)) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) {
    return AudioSourceError(Kind::processingFailed, std::move(message));
}

}  // namespace sonalith
