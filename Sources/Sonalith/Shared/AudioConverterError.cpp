/*
 * Builds `AudioConverterError` values through static factories only, since the constructor is
 * private. Each factory sets its kind and a fixed message, and fills the field that belongs to
 * that kind: `underlying`, `status` or `detail`.
 */
#include "Sonalith/Shared/AudioConverterError.hpp"

#include <utility>

namespace sonalith {

AudioConverterError::AudioConverterError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    // Without an underlying text the message says "Unknown error", and `underlying` stays empty
    // rather than holding that phrase.
    AudioConverterError error(Kind::conversionFailed,
                              "Audio conversion failed: " + (underlying ? *underlying : std::string("Unknown error")));
    error.underlying = std::move(underlying);
    return error;
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
    AudioConverterError error(Kind::sampleBufferCopyFailed,
                              "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
    // The status code is kept as a number so callers can test it without parsing the message.
    error.status = status;
    return error;
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return AudioConverterError(Kind::failedToCreateConverter, "Failed to create audio converter");
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return AudioConverterError(Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description.");
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Kind::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer.");
}

AudioConverterError AudioConverterError::invalidFormat(std::string problem) {
    AudioConverterError error(Kind::invalidFormat, "Invalid audio format: " + problem);
    // `detail` keeps the bare problem text, without the "Invalid audio format: " prefix that the
    // message carries.
    error.detail = std::move(problem);
    return error;
}

AudioConverterError AudioConverterError::invalidAudio(std::string detail) {
    AudioConverterError error(Kind::invalidAudio, "Invalid audio: " + detail);
    error.detail = std::move(detail);
    return error;
}

}  // namespace sonalith
