#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The general synthesis error. Every case carries one text; `what()` is the case's message.
class TTSError : public SonalithError {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string detail);    // "Download failed: " + detail
    static TTSError corruptedModel(std::string model);     // "Model " + model + " is corrupted"
    static TTSError modelNotFound(std::string model);      // "Model " + model + " not found"
    static TTSError processingFailed(std::string detail);  // "Processing failed: " + detail

    // The message of a case with its payload; the Pocket TTS error shares these texts.
    static std::string describe(Kind kind, const std::string& payload);

    Kind kind;
    std::string payload;

private:
    TTSError(Kind kind, std::string payload);
};

}  // namespace sonalith
