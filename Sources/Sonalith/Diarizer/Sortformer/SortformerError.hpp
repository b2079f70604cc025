#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The error of both Sortformer diarizers, their model set and their state update. Cases with a
// detail append it unchanged to their fixed prefix.
class SortformerError : public SonalithError {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string detail);          // "Failed to load Sortformer model: "
    static SortformerError preprocessorFailed(std::string detail);       // "Preprocessor failed: "
    static SortformerError inferenceFailed(std::string detail);          // "Inference failed: "
    static SortformerError invalidState(std::string detail);             // "Invalid state: "
    static SortformerError configurationError(std::string detail);       // "Configuration error: "
    static SortformerError insufficientChunkLength(std::string detail);  // "Insufficient chunk length: "
    static SortformerError insufficientPredsLength(std::string detail);  // "Insufficient preds length: "
    static SortformerError notInitialized();
    static SortformerError invalidAudioData();
    // Kind invalidAudioData: "Invalid audio data provided: " + detail + ".", for a sample that
    // is NaN or infinite
    static SortformerError nonFiniteAudio(std::string detail);

    Kind kind;
    std::string detail;

private:
    SortformerError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace sonalith
