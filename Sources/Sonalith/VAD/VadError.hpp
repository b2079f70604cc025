#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <string>

namespace sonalith {

// Every failure of the voice activity detector. `what()` is the case's fixed English message.
class VadError : public SonalithError {
public:
    enum class Kind {
        modelProcessingFailed,
        notInitialized,
        modelLoadingFailed,
        invalidSetting,
        invalidAudio,
    };

    // "Model processing failed: " + detail
    static VadError modelProcessingFailed(std::string detail);
    // "VAD system not initialized"
    static VadError notInitialized();
    // "Failed to load VAD model"
    static VadError modelLoadingFailed();
    // A setting or value outside its range; the message is the sentence naming field, rule and
    // value, for example "minSilenceDuration must be finite and at least 0 seconds (got nan)".
    static VadError invalidSetting(std::string sentence);
    // "Invalid audio: " + detail, for a sample that is NaN or infinite
    static VadError invalidAudio(std::string detail);

    Kind kind;
    std::string detail;  // the detail of modelProcessingFailed and invalidAudio, the sentence of invalidSetting

private:
    VadError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace sonalith
