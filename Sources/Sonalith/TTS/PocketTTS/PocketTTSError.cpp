/*
 * Builds each PocketTTSError with the shared TTSError message for its kind, and keeps the kind and
 * the raw payload so callers can inspect them.
 */
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <utility>

namespace sonalith {

PocketTTSError::PocketTTSError(Kind kind, std::string payload)
    : SonalithError(TTSError::describe(kind, payload)), kind(kind), payload(std::move(payload)) {}

PocketTTSError PocketTTSError::downloadFailed(std::string detail) {
    return PocketTTSError(Kind::downloadFailed, std::move(detail));
}

PocketTTSError PocketTTSError::corruptedModel(std::string model) {
    return PocketTTSError(Kind::corruptedModel, std::move(model));
}

PocketTTSError PocketTTSError::modelNotFound(std::string model) {
    return PocketTTSError(Kind::modelNotFound, std::move(model));
}

PocketTTSError PocketTTSError::processingFailed(std::string detail) {
    return PocketTTSError(Kind::processingFailed, std::move(detail));
}

// Returned as modelNotFound, so callers that match on kind treat a missing state model like any
// other missing model; the message names the expected path.
PocketTTSError PocketTTSError::stateModelMissing(const std::filesystem::path& expectedPath) {
    return modelNotFound(
        "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. Install the "
        "Trial 23 multifunction artifact (Dremmit bench_pipeline_mlstate, pocket_flowlm_mf_state.mlmodelc) at " +
        expectedPath.string() + ".");
}

}  // namespace sonalith
