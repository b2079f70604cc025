#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// Failures of `AudioConverter`. Errors of opening and reading audio files are not wrapped:
// they arrive as `audioio::AudioIOError`.
class AudioConverterError : public SonalithError {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
        invalidFormat,
        invalidAudio,
    };

    // "Audio conversion failed: <underlying description>" or "... Unknown error" without one.
    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    // "Failed to copy samples from CMSampleBuffer (status: <status>)"
    static AudioConverterError sampleBufferCopyFailed(int32_t status);
    // "Failed to create audio converter"
    static AudioConverterError failedToCreateConverter();
    // "Failed to create conversion buffer"
    static AudioConverterError failedToCreateBuffer();
    // "Sample buffer is missing a valid audio format description."
    static AudioConverterError sampleBufferFormatMissing();
    // "Failed to create a source audio format description for CMSampleBuffer."
    static AudioConverterError failedToCreateSourceFormat();
    // "Invalid audio format: <problem>", the problem as `AudioFormat::problem` words it.
    static AudioConverterError invalidFormat(std::string problem);
    // "Invalid audio: <detail>", for samples that are not audio ("sample 12 is not a finite number").
    static AudioConverterError invalidAudio(std::string detail);

    Kind kind;
    std::optional<std::string> underlying;  // conversionFailed
    std::string detail;                     // invalidFormat, invalidAudio
    int32_t status = 0;                     // sampleBufferCopyFailed

private:
    AudioConverterError(Kind kind, const std::string& message);
};

}  // namespace sonalith
