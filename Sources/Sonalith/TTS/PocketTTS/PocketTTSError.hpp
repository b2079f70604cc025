#pragma once

#include <filesystem>
#include <string>

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"

namespace sonalith {

// The Pocket TTS synthesiser's error: the same four cases and messages as `TTSError`, as a type
// of its own so that callers can tell which synthesiser failed.
class PocketTTSError : public SonalithError {
public:
    using Kind = TTSError::Kind;

    static PocketTTSError downloadFailed(std::string detail);    // "Download failed: " + detail
    static PocketTTSError corruptedModel(std::string model);     // "Model " + model + " is corrupted"
    static PocketTTSError modelNotFound(std::string model);      // "Model " + model + " not found"
    static PocketTTSError processingFailed(std::string detail);  // "Processing failed: " + detail

    // `modelNotFound` for a language pack without the state model the `aneState` placement
    // needs, naming where it is expected.
    static PocketTTSError stateModelMissing(const std::filesystem::path& expectedPath);

    Kind kind;
    std::string payload;

private:
    PocketTTSError(Kind kind, std::string payload);
};

}  // namespace sonalith
