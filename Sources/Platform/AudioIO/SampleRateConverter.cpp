/*
 * Converts audio to one channel at another rate with soxr. The constructor builds a one-channel
 * Float32 resampler unless the two rates are equal. convert reduces each buffer to a single
 * channel and passes it to convertMono: the channel mean when the output is mono, channel 0
 * otherwise. finish drains the resampler's tail once, and any input after it throws. Impl::run
 * feeds the input in fixed blocks and collects the output through a reused scratch block.
 */
#include "Platform/AudioIO/SampleRateConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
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

    // Feeds the resampler at most this many samples per call, so its output fits the scratch block.
    static constexpr size_t inputBlock = 16384;
    std::vector<float> outputBlock;  // reused per call

    // Runs the resampler until it has taken all `count` samples (or, with no input, until the
    // tail is drained), appending what it produces to `out`.
    void run(const float* input, size_t count, std::vector<float>& out) {
        if (outputBlock.empty()) {
            // Sized from the ratio plus a margin: for 48 kHz to 16 kHz the ratio is 1/3, so the
            // block holds 5462 + 1024 = 6486 floats.
            outputBlock.resize(static_cast<size_t>(std::ceil(static_cast<double>(inputBlock) * ratio)) + 1024);
        }
        size_t offset = 0;
        while (true) {
            // Becomes 0 once all input is taken; the call still runs so soxr can hand over output
            // it holds.
            const size_t offered = std::min(count - offset, inputBlock);
            size_t taken = 0;
            size_t produced = 0;
            const soxr_error_t error = input != nullptr
                ? soxr_process(resampler, input + offset, offered, &taken, outputBlock.data(), outputBlock.size(), &produced)
                : soxr_process(resampler, nullptr, 0, nullptr, outputBlock.data(), outputBlock.size(), &produced);
            if (error != nullptr) {
                throw AudioIOError::conversionFailed(error);
            }
            out.insert(out.end(), outputBlock.begin(), outputBlock.begin() + static_cast<std::ptrdiff_t>(produced));
            offset += taken;
            const bool isInputDone = input == nullptr || offset >= count;
            // Stops only when the input is used up and the last call left the block unfilled; a
            // full block may mean more output is waiting, so the loop calls again.
            if (isInputDone && produced < outputBlock.size()) {
                return;
            }
        }
    }
};

SampleRateConverter::SampleRateConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), impl_(std::make_unique<Impl>()) {
    // Invalid formats are refused even when the rates match.
    if (!inputFormat.isValid() || !outputFormat.isValid()) {
        throw AudioIOError::converterCreationFailed(inputFormat.description(), outputFormat.description(),
                                                    "invalid format");
    }
    // With equal rates the resampler stays null and convertMono copies the input straight to the
    // output.
    if (inputFormat.sampleRate == outputFormat.sampleRate) {
        return;
    }
    impl_->ratio = outputFormat.sampleRate / inputFormat.sampleRate;
    // One interleaved Float32 channel in and out, since the converter always works on a single
    // channel.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    // Created with one channel, matching the single channel that convert always passes on.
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
    // The buffer must have the channel count the converter was built for.
    if (input.format().channelCount != inputFormat_.channelCount) {
        throw AudioIOError::conversionFailed("buffer has " + std::to_string(input.format().channelCount) +
                                             " channels, converter expects " +
                                             std::to_string(inputFormat_.channelCount));
    }
    const AudioFormat& format = input.format();
    if (format.channelCount == 1 && format.commonFormat == SampleFormat::float32) {
        // Mono Float32 is read in place from buffer 0, trimmed to frameLength.
        convertMono(input.floatData(0).first(input.frameLength()), out);
        return;
    }
    std::vector<float>& firstChannel = impl_->firstChannel;
    firstChannel.clear();
    if (outputFormat_.channelCount == 1) {
        // A mono output mixes every channel; otherwise only channel 0 is kept, so each path passes
        // on a single channel.
        appendChannelMean(input, firstChannel);
    } else {
        appendChannel(input, 0, firstChannel);
    }
    convertMono(firstChannel, out);
}

void SampleRateConverter::convertMono(std::span<const float> input, std::vector<float>& out) {
    if (impl_->isFinished) {
        // Throws once finish has run.
        throw AudioIOError::conversionFailed("input after the end of the stream");
    }
    // Empty input leaves the output and the resampler unchanged.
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
    // A second call does nothing, so the tail is drained only once.
    if (impl_->isFinished) {
        return;
    }
    impl_->isFinished = true;
    if (impl_->resampler != nullptr) {
        // A null input drains what the resampler still holds.
        impl_->run(nullptr, 0, out);
    }
}

}  // namespace sonalith::audioio
