#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Sonalith/Shared/AudioSampleSource.hpp"

namespace sonalith {

// A sample source over a file of raw mono Float32 samples (no header, little-endian), read on
// demand: each copy reads just the samples it asks for, so memory stays bounded by what the
// caller copies, whatever the length of the recording.
//
// A value: copies share one open file. The owner calls `cleanup()` when it no longer reads;
// copies made before that keep reading the (now nameless) file until the last one goes away.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    static constexpr int floatStride = 4;  // bytes per sample

    // Opens an existing sample file; sampleCount is its byte length ÷ 4.
    // Throws `AudioSourceError` when it cannot be opened.
    explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);

    int64_t sampleCount() const override { return sampleCount_; }

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Removes the file. Never fails: a file already gone is fine.
    void cleanup() const;

private:
    // Throws `AudioSourceError` in the rare case that the file cannot be read.
    void readSamples(float* destination, int64_t offset, int64_t count) const override;

    struct OpenFile;
    std::shared_ptr<const OpenFile> file_;
    std::filesystem::path fileURL_;
    int64_t sampleCount_ = 0;
};

}  // namespace sonalith
