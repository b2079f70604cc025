/*
 * Builds the recogniser's errors. Each factory sets the kind and the message through the private
 * constructor. The three wrapping cases also copy the wrapped error's text into `detail` and keep
 * the error itself in `underlying`. `errorDescription` reaches a stored exception's message by
 * rethrowing it. The same function serves other callers that log errors.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

#include <utility>

namespace sonalith {

namespace {

// Takes the error by value and moves the pointer in, so each factory's result is returned without
// an extra copy of the stored error.
SlidingWindowAsrError wrapping(SlidingWindowAsrError error, std::exception_ptr underlying) {
    error.underlying = std::move(underlying);
    return error;
}

}  // namespace

const char* audioSourceName(AudioSource source) {
    // Any value other than microphone is named "system".
    return source == AudioSource::microphone ? "microphone" : "system";
}

std::string errorDescription(const std::exception_ptr& error) {
    // A null pointer is answered here, because `rethrow_exception` on null is undefined.
    if (!error) return "Unknown error";
    try {
        // Rethrowing is the only standard way to reach the object inside an exception_ptr.
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        // Covers exceptions not derived from std::exception, such as a thrown int.
        return "Unknown error";
    }
}

SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, std::string message)
    : SonalithError(std::move(message)), kind(kind) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    SlidingWindowAsrError error(Kind::streamAlreadyExists,
                                std::string("A stream already exists for source: ") + audioSourceName(source));
    error.source = source;
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    // The description is computed twice, rethrowing each time; message and `detail` carry the same
    // text, with and without the prefix.
    SlidingWindowAsrError error(Kind::audioBufferProcessingFailed,
                                "Audio buffer processing failed: " + errorDescription(underlying));
    error.detail = errorDescription(underlying);
    return wrapping(std::move(error), std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    SlidingWindowAsrError error(Kind::audioConversionFailed, "Audio conversion failed: " + errorDescription(underlying));
    error.detail = errorDescription(underlying);
    return wrapping(std::move(error), std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    SlidingWindowAsrError error(Kind::modelProcessingFailed, "Model processing failed: " + errorDescription(underlying));
    error.detail = errorDescription(underlying);
    return wrapping(std::move(error), std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::invalidAudio(std::string detail) {
    SlidingWindowAsrError error(Kind::invalidAudio, "Invalid audio: " + detail);
    // `detail` holds the caller's text without the "Invalid audio: " prefix;
    // `invalidConfiguration` below does the same.
    error.detail = std::move(detail);
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string detail) {
    SlidingWindowAsrError error(Kind::invalidConfiguration, "Invalid configuration: " + detail);
    error.detail = std::move(detail);
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    // These cases set no `detail`, `source` or `underlying`.
    return {Kind::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace sonalith
