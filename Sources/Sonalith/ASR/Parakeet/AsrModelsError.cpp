/*
 * Builds the four kinds of AsrModelsError. Each factory composes the user-facing message and
 * passes it to SonalithError. It also keeps the kind, detail and location as fields, so callers
 * can branch on them without parsing the text.
 */
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"

#include <utility>

namespace sonalith {

AsrModelsError::AsrModelsError(Kind kind, std::string detail, std::filesystem::path location, std::string message)
    : SonalithError(std::move(message)), kind(kind), detail(std::move(detail)), location(std::move(location)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    // The message is built in its own statement before the constructor call. The order of argument
    // evaluation is unspecified, so building it inline could read name or location after they were
    // moved from.
    std::string message = "ASR model '" + name + "' not found at: " + location.string();
    return AsrModelsError(Kind::modelNotFound, std::move(name), std::move(location), std::move(message));
}

AsrModelsError AsrModelsError::downloadFailed(std::string detail) {
    std::string message = "Failed to download ASR models: " + detail;
    // Only modelNotFound has a location; the other kinds pass an empty path.
    return AsrModelsError(Kind::downloadFailed, std::move(detail), {}, std::move(message));
}

AsrModelsError AsrModelsError::loadingFailed(std::string detail) {
    std::string message = "Failed to load ASR models: " + detail;
    return AsrModelsError(Kind::loadingFailed, std::move(detail), {}, std::move(message));
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string detail) {
    std::string message = "Failed to compile ASR models: " + detail + ". Try deleting the models and re-downloading.";
    return AsrModelsError(Kind::modelCompilationFailed, std::move(detail), {}, std::move(message));
}

}  // namespace sonalith
