#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <string>

namespace sonalith {

// Failures of putting a Parakeet-family model set on disk and into memory.
class AsrModelsError : public SonalithError {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // "ASR model '" + name + "' not found at: " + location
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    // "Failed to download ASR models: " + detail
    static AsrModelsError downloadFailed(std::string detail);
    // "Failed to load ASR models: " + detail
    static AsrModelsError loadingFailed(std::string detail);
    // "Failed to compile ASR models: " + detail + ". Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(std::string detail);

    Kind kind;
    // The detail text, or the model name of `modelNotFound`.
    std::string detail;
    // The location of `modelNotFound`; empty otherwise.
    std::filesystem::path location;

private:
    AsrModelsError(Kind kind, std::string detail, std::filesystem::path location, std::string message);
};

}  // namespace sonalith
