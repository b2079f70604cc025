#include "Platform/AudioIO/AudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioIO/AudioIOError.hpp"

namespace sonalith::audioio {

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
    SF_INFO info{};
    impl_->file = sf_open(path.c_str(), SFM_READ, &info);
    if (impl_->file == nullptr) {
        throw AudioIOError::openFailed(path.string(), sf_strerror(nullptr));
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
