#include "Platform/AudioIO/AudioFile.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/AudioIO/AudioIOError.hpp"

namespace sonalith::audioio {

namespace {

uint32_t littleEndian32(const unsigned char* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// The format the "fmt " chunk of a WAV file declares; none for another kind of file.
std::optional<AudioFormat> declaredWavFormat(int descriptor) {
    constexpr int maxChunksBeforeFormat = 64;
    unsigned char riff[12];
    if (pread(descriptor, riff, sizeof riff, 0) != static_cast<ssize_t>(sizeof riff)) return std::nullopt;
    const bool isRiff = std::memcmp(riff, "RIFF", 4) == 0 || std::memcmp(riff, "RF64", 4) == 0;
    if (!isRiff || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
    off_t at = sizeof riff;
    for (int chunk = 0; chunk < maxChunksBeforeFormat; ++chunk) {
        // The chunk's id and size, then the format tag, channel count and rate of a "fmt " chunk.
        unsigned char head[16];
        if (pread(descriptor, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            const int channels = head[10] | head[11] << 8;
            return AudioFormat::standard(static_cast<double>(littleEndian32(head + 12)), channels);
        }
        const uint32_t size = littleEndian32(head + 4);
        at += 8 + static_cast<off_t>(size) + static_cast<off_t>(size & 1);
    }
    return std::nullopt;
}

// What is wrong with the format a regular WAV file declares, when libsndfile refused to open it.
// libsndfile holds the rate in an int, so a rate past 2^31 fails with "SF_INFO struct
// incomplete", which says nothing of the rate. Looked at only after the refusal, and never for a
// FIFO or a device, whose bytes a second reader would take or wait for.
std::optional<std::string> declaredFormatProblem(const std::filesystem::path& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    struct stat info {};
    std::optional<AudioFormat> declared;
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) declared = declaredWavFormat(descriptor);
    close(descriptor);
    return declared ? declared->problem() : std::nullopt;
}

// A path libsndfile would read as audio and cannot: a folder ("Format not recognised.") or a
// block device (a disk read as sound). FIFOs and character devices (a pipe, a terminal,
// /dev/stdin) are streams it reads, and a path that cannot be looked at is left to its reason.
std::optional<std::string> notAudioKind(const std::filesystem::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory).message();
    if (S_ISBLK(info.st_mode)) return "a block device, not a regular file";
    return std::nullopt;
}

}  // namespace

struct AudioFile::Impl {
    SNDFILE* file = nullptr;
    std::vector<float> interleaved;  // reused per read

    ~Impl() {
        if (file != nullptr) {
            sf_close(file);
        }
    }
};

AudioFile::AudioFile(const std::filesystem::path& path) : path_(path), impl_(std::make_unique<Impl>()) {
    if (const std::optional<std::string> problem = notAudioKind(path)) throw AudioIOError::openFailed(path.string(), *problem);
    SF_INFO info{};
    impl_->file = sf_open(path.c_str(), SFM_READ, &info);
    if (impl_->file == nullptr) {
        const std::string reason = sf_strerror(nullptr);
        throw AudioIOError::openFailed(path.string(), declaredFormatProblem(path).value_or(reason));
    }
    processingFormat_ = AudioFormat::standard(static_cast<double>(info.samplerate), info.channels);
    if (const std::optional<std::string> problem = processingFormat_.problem()) {
        throw AudioIOError::openFailed(path.string(), *problem);
    }
    length_ = std::max<int64_t>(0, info.frames);
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

void AudioFile::read(PcmBuffer& buffer, uint32_t frameCount) {
    if (buffer.format() != processingFormat_) {
        throw AudioIOError::readFailed(path_.string(), "buffer format " + buffer.format().description() +
                                                           " is not the processing format " +
                                                           processingFormat_.description());
    }
    const int channels = processingFormat_.channelCount;
    const uint32_t wanted = std::min(frameCount, buffer.frameCapacity());
    std::vector<float>& interleaved = impl_->interleaved;
    interleaved.resize(size_t{wanted} * static_cast<size_t>(channels));
    const sf_count_t got = wanted == 0 ? 0 : sf_readf_float(impl_->file, interleaved.data(), wanted);
    if (got < 0 || (got < static_cast<sf_count_t>(wanted) && sf_error(impl_->file) != SF_ERR_NO_ERROR)) {
        throw AudioIOError::readFailed(path_.string(), sf_strerror(impl_->file));
    }
    const auto frames = static_cast<uint32_t>(got);
    for (int c = 0; c < channels; ++c) {
        float* destination = buffer.floatData(c).data();
        const float* source = interleaved.data() + c;
        for (uint32_t i = 0; i < frames; ++i) {
            destination[i] = source[size_t{i} * static_cast<size_t>(channels)];
        }
    }
    buffer.setFrameLength(frames);
    framePosition_ += got;
}

}  // namespace sonalith::audioio
