#pragma once

#include <cstdint>
#include <filesystem>

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/DiskBackedAudioSampleSource.hpp"

namespace sonalith {

// A disk-backed source and how long making it took.
struct DiskBackedSourceResult {
    DiskBackedAudioSampleSource source;
    double loadDuration = 0.0;  // seconds
};

// Makes disk-backed sample sources by streaming an audio file of any readable format through
// a sample-rate converter into a temporary file, so the decoded recording never has to sit in
// memory whole: one input block of 16,384 frames and one output block are all that is held.
//
// The temporary file is "sonalith-streaming-<UUID>.raw" in $TMPDIR (else /tmp). On success the
// caller owns it through the returned source and removes it with `cleanup()`; on failure it is
// removed before the error is thrown.
class AudioSourceFactory {
public:
    static constexpr uint32_t inputBufferFrames = 16384;

    AudioSourceFactory() = default;

    // Mono Float32 at `targetSampleRate` (positive). Throws `AudioSourceError`, also for a file
    // holding a NaN or infinite sample (its message names the file and the frame).
    DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& fileURL, int targetSampleRate) const;

    // Frames of the output block for one input block: max(1,024, ⌈outputRate × 16,384 ÷ inputRate⌉).
    static uint32_t outputBufferFrames(double inputRate, double outputRate);

private:
    AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace sonalith
