/*
 * Encodes interleaved Float32 frames into WAV bytes in memory with libsndfile, then hands those
 * bytes to writeAtomically in one piece. MemoryFile supplies libsndfile's virtual I/O callbacks
 * over a growable string, so libsndfile can seek back and rewrite its header while everything
 * stays in memory. writeWavFile checks the rate, channel count and sample count, builds the
 * SF_INFO, and turns both libsndfile and filesystem failures into AudioIOError::writeFailed.
 * Nothing reaches the disk until encoding has succeeded.
 */
#include "Platform/AudioIO/WavFileWriter.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/Base/AtomicFileWrite.hpp"

namespace sonalith::audioio {

namespace {

// A growable file in memory that libsndfile writes through its virtual I/O, so the finished bytes
// go to the disk through the one file writer.
struct MemoryFile {
    // The encoded file so far. Bytes past the current end are only ever created by write.
    std::string bytes;
    // Current read/write offset. After a seek it may lie past the end of bytes.
    sf_count_t position = 0;

    static MemoryFile& of(void* user) { return *static_cast<MemoryFile*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).bytes.size()); }
    static sf_count_t tell(void* user) { return of(user).position; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        MemoryFile& file = of(user);
        // whence picks the base: SEEK_SET counts from 0, SEEK_CUR from position, and any other
        // value from the end.
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.position : length(user);
        // A target before the start is refused with -1 and leaves position unchanged. A target
        // past the end is allowed.
        if (base + offset < 0) return -1;
        file.position = base + offset;
        return file.position;
    }
    static sf_count_t read(void* data, sf_count_t count, void* user) {
        MemoryFile& file = of(user);
        // Clamped to zero when position is at or past the end. For example, with 10 bytes,
        // position 8 and count 4, the read copies 2.
        const sf_count_t available = std::max<sf_count_t>(0, std::min(count, length(user) - file.position));
        std::memcpy(data, file.bytes.data() + file.position, static_cast<size_t>(available));
        file.position += available;
        return available;
    }
    static sf_count_t write(const void* data, sf_count_t count, void* user) {
        MemoryFile& file = of(user);
        const auto end = static_cast<size_t>(file.position + count);
        // Writing past the end grows the string and zero-fills any gap left by an earlier seek.
        if (end > file.bytes.size()) file.bytes.resize(end);
        std::memcpy(file.bytes.data() + file.position, data, static_cast<size_t>(count));
        file.position += count;
        return count;
    }
};

// info is taken by value because sf_open_virtual may fill in its fields.
std::string encodeFrames(const std::filesystem::path& destination, SF_INFO info, std::span<const float> interleavedFrames) {
    MemoryFile memory;
    SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
    if (file == nullptr) {
        throw AudioIOError::writeFailed(destination.string(), sf_strerror(nullptr));
    }
    // Out-of-range floats clip to full scale instead of wrapping around in integer encodings.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Frames are samples divided by channels, so 6 samples over 2 channels give 3 frames.
    // writeWavFile has already made this division exact, with a positive divisor.
    const auto frames = static_cast<sf_count_t>(interleavedFrames.size() / static_cast<size_t>(info.channels));
    const sf_count_t written = frames == 0 ? 0 : sf_writef_float(file, interleavedFrames.data(), frames);
    // The error text is read before sf_close, since the handle is gone afterwards. A write error
    // is reported ahead of a close error.
    const std::string writeError = written == frames ? std::string() : sf_strerror(file);
    const int closeStatus = sf_close(file);
    if (!writeError.empty()) {
        throw AudioIOError::writeFailed(destination.string(), writeError);
    }
    if (closeStatus != 0) {
        throw AudioIOError::writeFailed(destination.string(), sf_error_number(closeStatus));
    }
    return std::move(memory.bytes);
}

}  // namespace

void writeWavFile(const std::filesystem::path& path, int sampleRateHz, int channelCount,
                  std::span<const float> interleavedFrames, WavEncoding encoding) {
    // Checked here, before encodeFrames divides by the channel count.
    if (sampleRateHz <= 0 || channelCount <= 0) {
        throw AudioIOError::writeFailed(path.string(), "sample rate and channel count must be positive (got " +
                                                           std::to_string(sampleRateHz) + " Hz, " +
                                                           std::to_string(channelCount) + " channels)");
    }
    // A trailing partial frame is refused, for example 7 samples with 2 channels.
    if (interleavedFrames.size() % static_cast<size_t>(channelCount) != 0) {
        throw AudioIOError::writeFailed(path.string(), "sample count " + std::to_string(interleavedFrames.size()) +
                                                           " is not a multiple of the channel count " +
                                                           std::to_string(channelCount));
    }
    SF_INFO info{};
    info.samplerate = sampleRateHz;
    info.channels = channelCount;
    // Any encoding other than pcm16 is stored as 32-bit float.
    info.format = SF_FORMAT_WAV | (encoding == WavEncoding::pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    const std::string bytes = encodeFrames(path, info, interleavedFrames);
    try {
        writeAtomically(path, bytes);
    } catch (const std::filesystem::filesystem_error& error) {
        // Atomic-write failures surface as the same error kind as encoding failures.
        throw AudioIOError::writeFailed(path.string(), error.what());
    }
}

}  // namespace sonalith::audioio
