#include "Platform/AudioIO/WavFileWriter.hpp"

#include <sndfile.h>

#include <string>
#include <system_error>

#include "Platform/AudioIO/AudioIOError.hpp"

namespace sonalith::audioio {

namespace {

void writeFrames(const std::filesystem::path& path, const std::filesystem::path& destination, SF_INFO info,
                 std::span<const float> interleavedFrames) {
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw AudioIOError::writeFailed(destination.string(), sf_strerror(nullptr));
    }
    // Out-of-range floats clip to full scale instead of wrapping around in integer encodings.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto frames = static_cast<sf_count_t>(interleavedFrames.size() / static_cast<size_t>(info.channels));
    const sf_count_t written = frames == 0 ? 0 : sf_writef_float(file, interleavedFrames.data(), frames);
    const std::string writeError = written == frames ? std::string() : sf_strerror(file);
    const int closeStatus = sf_close(file);
    if (!writeError.empty()) {
        throw AudioIOError::writeFailed(destination.string(), writeError);
    }
    if (closeStatus != 0) {
        throw AudioIOError::writeFailed(destination.string(), sf_error_number(closeStatus));
    }
}

}  // namespace

void writeWavFile(const std::filesystem::path& path, int sampleRateHz, int channelCount,
                  std::span<const float> interleavedFrames, WavEncoding encoding) {
    if (sampleRateHz <= 0 || channelCount <= 0) {
        throw AudioIOError::writeFailed(path.string(), "sample rate and channel count must be positive (got " +
                                                           std::to_string(sampleRateHz) + " Hz, " +
                                                           std::to_string(channelCount) + " channels)");
    }
    if (interleavedFrames.size() % static_cast<size_t>(channelCount) != 0) {
        throw AudioIOError::writeFailed(path.string(), "sample count " + std::to_string(interleavedFrames.size()) +
                                                           " is not a multiple of the channel count " +
                                                           std::to_string(channelCount));
    }
    SF_INFO info{};
    info.samplerate = sampleRateHz;
    info.channels = channelCount;
    info.format = SF_FORMAT_WAV | (encoding == WavEncoding::pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);

    std::filesystem::path partial = path;
    partial += ".partial";
    try {
        writeFrames(partial, path, info, interleavedFrames);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
    std::error_code renameError;
    std::filesystem::rename(partial, path, renameError);
    if (renameError) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw AudioIOError::writeFailed(path.string(), renameError.message());
    }
}

}  // namespace sonalith::audioio
