#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/Shared/AudioStream.hpp"

#include <exception>
#include <optional>
#include <string>

namespace sonalith {

// The errors of the sliding-window recogniser and its session; `what()` is the case's message.
class SlidingWindowAsrError : public SonalithError {
public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
        invalidAudio,
    };

    // "A stream already exists for source: " + "microphone" or "system"
    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    // "Audio buffer processing failed: " + the underlying error's message
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    // "Audio conversion failed: " + the underlying error's message
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    // "Model processing failed: " + the underlying error's message
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    // "Invalid configuration: " + detail
    static SlidingWindowAsrError invalidConfiguration(std::string detail);
    // "ASR models have not been loaded"
    static SlidingWindowAsrError modelsNotLoaded();
    // "Audio buffer overflow occurred"
    static SlidingWindowAsrError bufferOverflow();
    // "Invalid audio: " + detail, for a sample that is NaN or infinite
    static SlidingWindowAsrError invalidAudio(std::string detail);

    Kind kind;
    std::optional<AudioSource> source;
    std::exception_ptr underlying;  // the wrapped error, for the three wrapping cases
    std::string detail;             // the configuration text, or the wrapped error's message

private:
    SlidingWindowAsrError(Kind kind, std::string message);
};

// "microphone" or "system".
const char* audioSourceName(AudioSource source);

// The message of any error: `what()` of a standard exception, else "Unknown error".
std::string errorDescription(const std::exception_ptr& error);

}  // namespace sonalith
