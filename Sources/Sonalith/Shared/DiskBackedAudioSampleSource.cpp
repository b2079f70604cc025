/*
 * Reads raw Float32 samples from a file on demand, using positioned reads on one descriptor.
 * Copies share that descriptor through a reference-counted holder, which closes it when the last
 * copy goes away. The sample count is fixed once, at opening, from the file's size.
 */
#include "Sonalith/Shared/DiskBackedAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "Sonalith/Shared/AudioSourceError.hpp"

namespace sonalith {

struct DiskBackedAudioSampleSource::OpenFile {
    int descriptor = -1;

    explicit OpenFile(int descriptor) : descriptor(descriptor) {}
    ~OpenFile() { ::close(descriptor); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)) {
    const int descriptor = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw AudioSourceError::processingFailed("Cannot open audio samples at " + fileURL_.string() + ": " +
                                                 std::strerror(errno));
    }
    // The holder takes the descriptor before fstat runs, so a failing fstat still closes it as the
    // exception unwinds.
    file_ = std::make_shared<const OpenFile>(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw AudioSourceError::processingFailed("Cannot open audio samples at " + fileURL_.string() + ": " +
                                                 std::strerror(errno));
    }
    // Integer division drops a trailing partial sample: a 10-byte file holds 2 samples.
    sampleCount_ = static_cast<int64_t>(status.st_size) / floatStride;
}

void DiskBackedAudioSampleSource::readSamples(float* destination, int64_t offset, int64_t count) const {
    const detail::SampleSpan span = detail::clampSampleSpan(sampleCount_, offset, count);
    auto* bytes = reinterpret_cast<char*>(destination);
    size_t remaining = static_cast<size_t>(span.length) * floatStride;
    off_t position = static_cast<off_t>(span.start) * floatStride;
    while (remaining > 0) {
        // pread may return fewer bytes than asked, so the loop advances the buffer and file
        // position by what arrived and asks again for the rest. pread never moves the descriptor's
        // shared offset, so one copy's read does not disturb another's position.
        const ssize_t got = ::pread(file_->descriptor, bytes, remaining, position);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 means the file ended before the clamped span was filled. An interrupted
        // call was already retried above.
        if (got <= 0) {
            const std::string reason = got == 0 ? "file shorter than expected" : std::strerror(errno);
            throw AudioSourceError::processingFailed("Cannot read audio samples at " + fileURL_.string() + ": " + reason);
        }
        bytes += got;
        position += got;
        remaining -= static_cast<size_t>(got);
    }
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace sonalith
