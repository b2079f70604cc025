/*
 * Turns an audio file into a disk-backed sample source at a target rate. The file is decoded chunk
 * by chunk and converted to one channel at that rate. The float samples are streamed to an
 * owner-only raw file in the temporary folder, which is then opened as a
 * DiskBackedAudioSampleSource. A guard deletes the file on any failure until the source exists.
 * Failures surface as AudioSourceError processingFailed, and the load time in seconds is returned
 * with the source.
 */
#include "Sonalith/Shared/AudioSourceFactory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/AudioIO/AudioFile.hpp"
#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/AudioIO/SampleRateConverter.hpp"
#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/Shared/AudioDecimalText.hpp"
#include "Sonalith/Shared/AudioSourceError.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

namespace sonalith {

namespace {

// Random version-4 UUID text: 16 bytes drawn four per random_device call, version and variant bits
// set, written as upper-case hex in 8-4-4-4-12 groups (36 characters plus the terminator).
std::string makeUuid() {
    std::random_device device;
    unsigned char bytes[16];
    for (size_t i = 0; i < sizeof(bytes); i += 4) {
        const unsigned int value = device();
        std::memcpy(bytes + i, &value, 4);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Uses TMPDIR when it is set and non-empty, otherwise /tmp.
std::filesystem::path temporaryDirectory() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? std::filesystem::path(folder) : std::filesystem::path("/tmp");
}

std::filesystem::path makeTemporaryURL() {
    // A fresh UUID per call keeps concurrent conversions from sharing a file name.
    return temporaryDirectory() / ("sonalith-streaming-" + makeUuid() + ".raw");
}

std::string allocationFailure(const char* role, uint64_t frames) {
    return std::string("Failed to allocate ") + role + " buffer (" + std::to_string(frames) + " frames)";
}

// Removes the temporary file unless the conversion got as far as handing it to a source.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    // Removal errors are ignored so the destructor cannot throw while an exception unwinds.
    ~TemporaryFileGuard() {
        if (!isReleased_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    void release() { isReleased_ = true; }

private:
    std::filesystem::path path_;
    bool isReleased_ = false;
};

// The converted samples are the recording's own: in a shared temporary folder, only their owner reads them.
constexpr auto kPrivateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

void appendSamples(NewFileWriter& file, const std::vector<float>& samples, const std::filesystem::path& path) {
    try {
        // Writes the samples as raw native floats with no header. A write error becomes a
        // runtime_error naming the path, which the outer handler reports as processingFailed.
        file.append(std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::runtime_error("Cannot write temporary audio buffer at " + path.string() + ": " + error.code().message());
    }
}

// Reads the whole file through the converter into the temporary file; returns the samples written.
int64_t streamConvert(audioio::AudioFile& audioFile, audioio::SampleRateConverter& converter, NewFileWriter& file,
                      const std::filesystem::path& path) {
    constexpr uint32_t inputFrames = AudioSourceFactory::inputBufferFrames;
    // Both buffers are allocated before any reading, so a failed allocation is reported as
    // processingFailed, naming the buffer and its frame count.
    auto input = audioio::PcmBuffer::make(audioFile.processingFormat(), inputFrames);
    if (!input) {
        throw AudioSourceError::processingFailed(allocationFailure("input", inputFrames));
    }
    const uint32_t outputFrames =
        AudioSourceFactory::outputBufferFrames(audioFile.processingFormat().sampleRate, converter.outputFormat().sampleRate);
    std::vector<float> output;
    try {
        output.reserve(outputFrames);
    } catch (const std::bad_alloc&) {
        throw AudioSourceError::processingFailed(allocationFailure("output", outputFrames));
    }
    int64_t total = 0;
    while (true) {
        try {
            readFiniteFrames(audioFile, *input, inputFrames);
        } catch (const audioio::AudioIOError& error) {
            throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + error.what());
        }
        // A read returning no frames marks the end. The converter is then finished to flush what
        // it still holds, and that output is the last one written.
        const bool isEnd = input->frameLength() == 0;
        // Cleared each pass so every chunk is appended exactly once.
        output.clear();
        try {
            if (isEnd) {
                converter.finish(output);
            } else {
                converter.convert(*input, output);
            }
        } catch (const audioio::AudioIOError& error) {
            throw AudioSourceError::processingFailed("Audio conversion failed: " + error.detail);
        }
        appendSamples(file, output, path);
        total += static_cast<int64_t>(output.size());
        if (isEnd) {
            return total;
        }
    }
}

}  // namespace

// Output frames for one full input buffer at the rate ratio, rounded up, capped at the largest
// uint32 so the cast is defined, and never below 1024. For example, 4096 frames from 44100 Hz to
// 16000 Hz give ceil(1486.08) = 1487.
uint32_t AudioSourceFactory::outputBufferFrames(double inputRate, double outputRate) {
    const double frames = std::ceil(outputRate * static_cast<double>(inputBufferFrames) / inputRate);
    const double clamped = std::min(frames, 4294967295.0);
    return std::max<uint32_t>(1024, static_cast<uint32_t>(clamped));
}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& fileURL,
                                                                int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    try {
        audioio::AudioFile audioFile(fileURL);
        const audioio::AudioFormat& inputFormat = audioFile.processingFormat();
        const audioio::AudioFormat outputFormat = audioio::AudioFormat::standard(static_cast<double>(targetSampleRate), 1);

        // The temporary file is created owner-only before the converter exists, and the guard
        // covers it from the next step on.
        const std::filesystem::path temporaryURL = makeTemporaryURL();
        std::optional<NewFileWriter> file;
        try {
            file.emplace(temporaryURL, kPrivateFile);
        } catch (const std::filesystem::filesystem_error&) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + temporaryURL.string());
        }
        TemporaryFileGuard guard(temporaryURL);

        std::optional<audioio::SampleRateConverter> converter;
        try {
            converter.emplace(inputFormat, outputFormat);
        } catch (const audioio::AudioIOError&) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + audioDecimalText(inputFormat.sampleRate) + "Hz×" +
                      std::to_string(inputFormat.channelCount) + "ch → " + audioDecimalText(outputFormat.sampleRate) +
                      "Hz×" + std::to_string(outputFormat.channelCount) + "ch");

        int64_t written = 0;
        try {
            written = streamConvert(audioFile, *converter, *file, temporaryURL);
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }
        try {
            // Finished before the size is read and the file is mapped, so both see every written
            // sample.
            file->finish();
        } catch (const std::filesystem::filesystem_error& error) {
            throw std::runtime_error("Cannot close temporary audio buffer at " + temporaryURL.string() + ": " +
                                     error.code().message());
        }
        std::error_code sizeError;
        const auto byteCount = std::filesystem::file_size(temporaryURL, sizeError);
        if (!sizeError) {
            logger_.debug("Streaming audio temp file size=" + std::to_string(byteCount) + " bytes");
        }
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        DiskBackedAudioSampleSource source(temporaryURL);
        // A differing count is only logged, and the source is returned as mapped.
        if (source.sampleCount() != written) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        }
        // From here the file is left to the returned source and no longer deleted on exit.
        guard.release();
        // Seconds on the steady clock since entry, covering decoding, conversion and mapping.
        const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return DiskBackedSourceResult{std::move(source), loadDuration};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

}  // namespace sonalith
