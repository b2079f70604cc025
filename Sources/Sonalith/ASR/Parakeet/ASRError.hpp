#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <string>

namespace sonalith {

// Every failure of the offline Parakeet recogniser and its TDT decoder. `what()` is the case's
// fixed English message (its localized description).
class ASRError : public SonalithError {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
        nonFiniteAudio,
        audioTooShort,
    };

    // "ASR processing failed: " + detail
    static ASRError processingFailed(std::string detail);
    // The detail alone.
    static ASRError unsupportedPlatform(std::string detail);
    // "Streaming audio conversion failed: " + the underlying error's description
    static ASRError streamingConversionFailed(std::string underlyingDescription);
    // "Failed to access audio file at " + path + ": " + the underlying error's description
    static ASRError fileAccessFailed(std::string path, std::string underlyingDescription);
    // "Encoder ANE program failed to instantiate: " + detail
    static ASRError encoderInstantiationFailed(std::string detail);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();
    // "Invalid audio data provided: " + detail + ".", for a sample that is NaN or infinite
    static ASRError nonFiniteAudio(std::string detail);
    // "Invalid audio data provided: " + detail + ".", for a clip too short for the model to read
    static ASRError audioTooShort(std::string detail);

    Kind kind;
    // The detail text, or the underlying error's description for the two wrapping cases.
    std::string detail;
    // The file path of `fileAccessFailed`; empty otherwise.
    std::string path;

private:
    ASRError(Kind kind, std::string detail, std::string path, std::string message);
};

}  // namespace sonalith
