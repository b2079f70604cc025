/*
 * Each error's message is built once, in the constructor, from its kind and payload and handed to
 * SonalithError. The constructor is private, so the four factories are the only way to make one.
 */
#include "Sonalith/TTS/Shared/TTSError.hpp"

#include <utility>

namespace sonalith {

std::string TTSError::describe(Kind kind, const std::string& payload) {
    switch (kind) {
        case Kind::downloadFailed: return "Download failed: " + payload;
        case Kind::corruptedModel: return "Model " + payload + " is corrupted";
        case Kind::modelNotFound: return "Model " + payload + " not found";
        case Kind::processingFailed: return "Processing failed: " + payload;
    }
    // Reached only for a Kind value outside the four enumerators; the message is then the bare
    // payload.
    return payload;
}

// The base is initialised before the members, so describe reads the parameter before std::move
// empties it into the payload member.
TTSError::TTSError(Kind kind, std::string payload)
    : SonalithError(describe(kind, payload)), kind(kind), payload(std::move(payload)) {}

TTSError TTSError::downloadFailed(std::string detail) { return TTSError(Kind::downloadFailed, std::move(detail)); }

TTSError TTSError::corruptedModel(std::string model) { return TTSError(Kind::corruptedModel, std::move(model)); }

TTSError TTSError::modelNotFound(std::string model) { return TTSError(Kind::modelNotFound, std::move(model)); }

TTSError TTSError::processingFailed(std::string detail) { return TTSError(Kind::processingFailed, std::move(detail)); }

}  // namespace sonalith
