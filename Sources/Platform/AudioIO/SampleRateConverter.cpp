#include "Platform/AudioIO/SampleRateConverter.hpp"

#include <soxr.h>

#include <cmath>
#include <string>

#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/AudioIO/ChannelMix.hpp"

namespace sonalith::audioio {

struct SampleRateConverter::Impl {
    soxr_t resampler = nullptr;  // none when the rates are equal
    double ratio = 1.0;          // output rate / input rate
    bool isFinished = false;
    std::vector<float> firstChannel;  // reused per call

    ~Impl() {
        if (resampler != nullptr) {
            soxr_delete(resampler);
        }
    }

    // Runs the resampler until it has taken all `count` samples (or, with no input, until the
    // tail is drained), growing `out` as it produces.
    void run(const float* input, size_t count, std::vector<float>& out) {
        size_t offset = 0;
        while (true) {
            const size_t remaining = count - offset;
            const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(remaining) * ratio)) + 1024;
            const size_t start = out.size();
            out.resize(start + room);
            size_t taken = 0;
            size_t produced = 0;
            const soxr_error_t error = input != nullptr
                ? soxr_process(resampler, input + offset, remaining, &taken, out.data() + start, room, &produced)
                : soxr_process(resampler, nullptr, 0, nullptr, out.data() + start, room, &produced);
            out.resize(start + produced);
            if (error != nullptr) {
                throw AudioIOError::conversionFailed(error);
            }
            offset += taken;
            const bool inputDone = input == nullptr || offset >= count;
            if (inputDone && produced < room) {
                return;
            }
        }
    }
};

SampleRateConverter::SampleRateConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), impl_(std::make_unique<Impl>()) {
    if (!inputFormat.isValid() || !outputFormat.isValid()) {
        throw AudioIOError::converterCreationFailed(inputFormat.description(), outputFormat.description(),
                                                    "invalid format");
    }
    if (inputFormat.sampleRate == outputFormat.sampleRate) {
        return;
    }
    impl_->ratio = outputFormat.sampleRate / inputFormat.sampleRate;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    impl_->resampler = soxr_create(inputFormat.sampleRate, outputFormat.sampleRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr || impl_->resampler == nullptr) {
        throw AudioIOError::converterCreationFailed(inputFormat.description(), outputFormat.description(),
                                                    error != nullptr ? error : "resampler not created");
    }
}

SampleRateConverter::~SampleRateConverter() = default;
SampleRateConverter::SampleRateConverter(SampleRateConverter&&) noexcept = default;
SampleRateConverter& SampleRateConverter::operator=(SampleRateConverter&&) noexcept = default;

void SampleRateConverter::convert(const PcmBuffer& input, std::vector<float>& out) {
    if (input.format().channelCount != inputFormat_.channelCount) {
        throw AudioIOError::conversionFailed("buffer has " + std::to_string(input.format().channelCount) +
                                             " channels, converter expects " +
                                             std::to_string(inputFormat_.channelCount));
    }
    std::vector<float>& firstChannel = impl_->firstChannel;
    firstChannel.clear();
    if (outputFormat_.channelCount == 1) {
        appendChannelMean(input, firstChannel);
    } else {
        appendChannel(input, 0, firstChannel);
    }
    convertMono(firstChannel, out);
}

void SampleRateConverter::convertMono(std::span<const float> input, std::vector<float>& out) {
    if (impl_->isFinished) {
        throw AudioIOError::conversionFailed("input after the end of the stream");
    }
    if (input.empty()) {
        return;
    }
    if (impl_->resampler == nullptr) {
        out.insert(out.end(), input.begin(), input.end());
        return;
    }
    impl_->run(input.data(), input.size(), out);
}

void SampleRateConverter::finish(std::vector<float>& out) {
    if (impl_->isFinished) {
        return;
    }
    impl_->isFinished = true;
    if (impl_->resampler != nullptr) {
        impl_->run(nullptr, 0, out);
    }
}

}  // namespace sonalith::audioio
