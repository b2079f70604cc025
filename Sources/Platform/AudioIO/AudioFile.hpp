#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/AudioIO/AudioFormat.hpp"
#include "Platform/AudioIO/PcmBuffer.hpp"

namespace sonalith::audioio {

// An audio file open for reading, in any container and encoding libsndfile reads (WAV, AIFF,
// CAF, FLAC, Ogg Vorbis, Opus, MP3 ...). Frames are delivered in the processing format:
// Float32, the file's rate and channel count, one buffer per channel, integer encodings scaled
// to −1 … 1.
//
// Throws `AudioIOError`: `openFailed` from the constructor (also for a folder, "Is a directory",
// a block device, and a rate or channel count that `AudioFormat` refuses, naming it, a WAV
// header's rate too large for libsndfile included), `readFailed` from `read`.
// Not thread-safe.
class AudioFile {
public:
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Length in frames.
    int64_t length() const { return length_; }
    // Next frame `read` delivers.
    int64_t framePosition() const { return framePosition_; }

    // Reads up to min(frameCount, buffer capacity) frames at the read position into `buffer`,
    // whose format must be the processing format, and sets its frame length to the count read
    // (0 at the end of the file).
    void read(PcmBuffer& buffer, uint32_t frameCount);

private:
    struct Impl;
    std::filesystem::path path_;
    AudioFormat processingFormat_;
    int64_t length_ = 0;
    int64_t framePosition_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonalith::audioio
