/*
 * Turns PCM buffers, audio files, float arrays and sample buffers into mono float arrays at the
 * target rate. Buffers go through `convertBuffer`: three or more channels are averaged and
 * linearly interpolated, and fewer go to `runConverter`, which drives a `SampleRateConverter`.
 * Files are read in pieces and mixed to mono, then resampled once through `resampleMono`. Before
 * any output is allocated, `checkedConversionSize` refuses outputs past 32-bit frame counts.
 * Library failures are mapped to `AudioConverterError`.
 */
#include "Sonalith/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <sstream>
#include <string>

#include "Platform/AudioIO/AudioFile.hpp"
#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/AudioIO/ChannelMix.hpp"
#include "Platform/AudioIO/SampleRateConverter.hpp"
#include "Sonalith/Shared/AudioDecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

namespace sonalith {

using audioio::AudioFormat;
using audioio::PcmBuffer;

namespace {

// The smallest piece a file is read in, used when one second holds fewer frames than this.
constexpr uint32_t minimumFileChunkFrames = 4096;
// One conversion's output, like its input, is addressed by 32-bit frame counts.
constexpr double maxConvertedSamples = std::numeric_limits<uint32_t>::max();

// Capacities beyond 32 bits, or a buffer the library will not make, both end in
// `failedToCreateBuffer`.
audioio::PcmBuffer makeBuffer(const AudioFormat& format, uint64_t frameCapacity) {
    if (frameCapacity > std::numeric_limits<uint32_t>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    auto buffer = PcmBuffer::make(format, static_cast<uint32_t>(frameCapacity));
    if (!buffer) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    return std::move(*buffer);
}

// As the format descriptions write rates: "16000 Hz", "44100.5 Hz".
std::string hertzText(double rate) {
    std::ostringstream text;
    text << rate << " Hz";
    return text.str();
}

struct ConversionSize {
    uint64_t inputFrames = 0;
    double sourceRate = 0.0;
    double destinationRate = 0.0;
    double outputFrames = 0.0;

    // Reads, for example, "1000 samples at 8000 Hz make 2000 at 16000 Hz".
    std::string text() const {
        return std::to_string(inputFrames) + " samples at " + hertzText(sourceRate) + " make " +
               std::to_string(static_cast<uint64_t>(outputFrames)) + " at " + hertzText(destinationRate);
    }
};

// The size of a conversion, refused before anything is allocated when its output would pass what
// one conversion addresses.
ConversionSize checkedConversionSize(uint64_t inputFrames, double sourceRate, double destinationRate) {
    // The output size is rounded up: 44101 frames from 44100 Hz to 16000 Hz gives 16000.36, so
    // 16001.
    const ConversionSize size{inputFrames, sourceRate, destinationRate,
                              std::ceil(destinationRate / sourceRate * static_cast<double>(inputFrames))};
    if (size.outputFrames > maxConvertedSamples) {
        throw AudioConverterError::conversionFailed(size.text() + ", more than one conversion holds (" +
                                                    std::to_string(std::numeric_limits<uint32_t>::max()) + ")");
    }
    return size;
}

AudioConverterError outOfMemory(const ConversionSize& size) {
    return AudioConverterError::conversionFailed(size.text() + ", more than memory holds");
}

}  // namespace

AudioConverter::AudioConverter() : targetFormat_(AudioFormat::standard(16000.0, 1)) {}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(AudioFormat::standard(16000.0, 1))), debug_(debug) {
    // An invalid target is refused here, so every conversion can assume a usable target.
    if (!targetFormat_.isValid()) {
        throw AudioConverterError::failedToCreateConverter();
    }
}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : AudioConverter(AudioFormat::standard(sampleRate, 1), debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    // Rates are compared exactly as doubles, so 16000.0 and 16000.5 count as different formats.
    return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
           format.commonFormat == targetFormat_.commonFormat && format.isInterleaved == targetFormat_.isInterleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    // The finite check runs first, so a NaN or infinity never reaches the converter.
    requireFiniteSamples(buffer, AudioConverterError::invalidAudio);
    if (!isTargetFormat(buffer.format())) {
        return convertBuffer(buffer, targetFormat_);
    }
    // A buffer already in the target format is not converted; a non-float or empty one yields
    // nothing, and otherwise only channel 0 is returned.
    if (!buffer.hasFloatData() || buffer.frameLength() == 0) {
        return {};
    }
    std::vector<float> firstChannel;
    audioio::appendChannel(buffer, 0, firstChannel);
    return firstChannel;
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& destination) const {
    if (buffer.format().channelCount >= 3) {
        return linearResample(buffer, destination);
    }
    return runConverter(buffer.format(), destination, buffer.frameLength(),
                        [&buffer](audioio::SampleRateConverter& converter, std::vector<float>& out) {
                            converter.convert(buffer, out);
                        });
}

template <typename Feed>
std::vector<float> AudioConverter::runConverter(const AudioFormat& source, const AudioFormat& destination,
                                                uint64_t inputFrames, Feed&& feed) const {
    // The converter sits in an optional so that its construction can be tried and its error
    // mapped, while it stays usable after the try block.
    std::optional<audioio::SampleRateConverter> converter;
    try {
        converter.emplace(source, destination);
    } catch (const audioio::AudioIOError&) {
        throw AudioConverterError::failedToCreateConverter();
    }
    // The size is checked after the converter exists and before the reserve, so an oversized
    // request throws without allocating.
    const ConversionSize size = checkedConversionSize(inputFrames, source.sampleRate, destination.sampleRate);
    std::vector<float> result;
    try {
        // Feeding must come before `finish`, which flushes the resampler's tail into `result`. An
        // allocation failure is reported with the conversion sizes, and a library error with its
        // detail.
        result.reserve(static_cast<size_t>(size.outputFrames));
        feed(*converter, result);
        converter->finish(result);
    } catch (const audioio::AudioIOError& error) {
        throw AudioConverterError::conversionFailed(error.detail);
    } catch (const std::bad_alloc&) {
        throw outOfMemory(size);
    }
    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples → " + std::to_string(result.size()) +
                      " samples, ratio: " +
                      audioDecimalText(static_cast<double>(result.size()) / static_cast<double>(inputFrames)));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& destination) const {
    // The mixing step reads float data, so any other sample type is refused.
    if (!buffer.hasFloatData()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    // Interleaved input is de-interleaved by the mean just like one buffer per channel.
    std::vector<float> mono;
    audioio::appendChannelMean(buffer, mono);
    const double sourceRate = buffer.format().sampleRate;
    const double targetRate = destination.sampleRate;
    // With equal rates the channel mean is already the result.
    if (sourceRate == targetRate) {
        return mono;
    }
    // Called only for its size check, which throws before the output is allocated.
    const ConversionSize size = checkedConversionSize(mono.size(), sourceRate, targetRate);
    const double ratio = sourceRate / targetRate;
    const auto frameCount = static_cast<int64_t>(mono.size());
    // Rounded down, unlike the size check: 48000 frames from 48000 Hz to 16000 Hz give ratio 3 and
    // 16000 outputs.
    const auto outputCount = static_cast<int64_t>(static_cast<double>(frameCount) / ratio);
    std::vector<float> out;
    try {
        out.assign(static_cast<size_t>(std::max<int64_t>(0, outputCount)), 0.0F);
    } catch (const std::bad_alloc&) {
        throw outOfMemory(size);
    }
    for (int64_t i = 0; i < outputCount; ++i) {
        // With ratio 1.5 and i = 3 the position is 4.5, so output 3 is the average of input
        // samples 4 and 5.
        const double position = ratio * static_cast<double>(i);
        const auto index = static_cast<int64_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(index));
        if (index < frameCount - 1) {
            out[static_cast<size_t>(i)] = (1.0F - fraction) * mono[static_cast<size_t>(index)] +
                                          mono[static_cast<size_t>(index + 1)] * fraction;
        } else if (index < frameCount) {
            out[static_cast<size_t>(i)] = mono[static_cast<size_t>(index)];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount) + " channels → mono, " +
                      audioDecimalText(sourceRate) + "Hz → " + audioDecimalText(targetRate) + "Hz");
    }
    return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    audioio::AudioFile file(path);
    const AudioFormat& format = file.processingFormat();
    const auto secondFrames = static_cast<int64_t>(format.sampleRate);
    std::vector<float> result;
    result.reserve(static_cast<size_t>(file.length()));
    while (file.framePosition() < file.length()) {
        // Each read takes the remaining frames, up to the larger of one second and 4,096: 8000
        // frames per read at 8000 Hz, and 4096 at 2000 Hz.
        const int64_t chunk =
            std::min(file.length() - file.framePosition(), std::max<int64_t>(minimumFileChunkFrames, secondFrames));
        PcmBuffer buffer = makeBuffer(format, static_cast<uint64_t>(chunk));
        readFiniteFrames(file, buffer, static_cast<uint32_t>(chunk));
        // A read that returns no frames ends the loop, so a stated length the file cannot deliver
        // does not spin forever.
        if (buffer.frameLength() == 0) {
            break;
        }
        // Each piece is mixed to mono before it is appended, so memory holds one mono array rather
        // than all the channels.
        const std::vector<float> mono = extractMonoFloat32(buffer);
        result.insert(result.end(), mono.begin(), mono.end());
    }
    if (result.empty()) {
        return {};
    }
    // Resampling happens once over the whole file, so the resampler's state and tail span piece
    // boundaries.
    if (format.sampleRate != targetFormat_.sampleRate) {
        return resampleMono(result, format.sampleRate, targetFormat_.sampleRate);
    }
    return result;
}

std::vector<float> AudioConverter::extractMonoFloat32(const PcmBuffer& buffer) const {
    if (buffer.frameLength() == 0) {
        return {};
    }
    const AudioFormat& format = buffer.format();
    std::vector<float> mono;
    // Float32 mono that is not interleaved is copied straight; every other layout is mixed to its
    // channel mean.
    if (format.channelCount == 1 && format.commonFormat == audioio::SampleFormat::float32 && !format.isInterleaved) {
        audioio::appendChannel(buffer, 0, mono);
        return mono;
    }
    // A rate that `AudioFormat` rejects for a mono format is reported as a bad source format
    // before any mixing.
    if (!AudioFormat::standard(format.sampleRate, 1).isValid()) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    audioio::appendChannelMean(buffer, mono);
    return mono;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    requireFiniteSamples(samples, AudioConverterError::invalidAudio);
    if (samples.empty() || sampleRate == targetFormat_.sampleRate) {
        // Returns a copy, so the caller gets its own array even when nothing changes.
        return {samples.begin(), samples.end()};
    }
    return resampleMono(samples, sampleRate, targetFormat_.sampleRate);
}

std::span<const float> AudioConverter::atTargetRate(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::vector<float>& converted) const {
    requireFiniteSamples(samples, AudioConverterError::invalidAudio);
    // When `samples` is returned as it is, `converted` is left untouched. In the other case the
    // result views `converted`, which must outlive the returned span.
    if (!sourceSampleRate || *sourceSampleRate == targetFormat_.sampleRate) return samples;
    converted = resample(samples, *sourceSampleRate);
    return converted;
}

std::vector<float> AudioConverter::resampleMono(std::span<const float> samples, double sourceRate,
                                                double destinationRate) const {
    const AudioFormat sourceFormat = AudioFormat::standard(sourceRate, 1);
    const AudioFormat destinationFormat = AudioFormat::standard(destinationRate, 1);
    // Both rates are validated, and the first failing one throws `invalidFormat` with
    // `AudioFormat`'s wording.
    for (const AudioFormat& format : {sourceFormat, destinationFormat}) {
        if (const std::optional<std::string> problem = format.problem()) {
            throw AudioConverterError::invalidFormat(*problem);
        }
    }
    // More than 32 bits of input frames cannot be passed to one conversion.
    if (samples.size() > std::numeric_limits<uint32_t>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    // The samples go to the converter as they are: a mono Float32 copy of them would be the
    // same audio, and long files would pay for it in memory.
    return runConverter(sourceFormat, destinationFormat, samples.size(),
                        [samples](audioio::SampleRateConverter& converter, std::vector<float>& out) {
                            converter.convertMono(samples, out);
                        });
}

std::vector<float> AudioConverter::resampleSampleBuffer(const audioio::SampleBuffer& sampleBuffer) const {
    const PcmBuffer buffer = extractPcmBuffer(sampleBuffer);
    requireFiniteSamples(buffer, AudioConverterError::invalidAudio);
    // Unlike `resampleBuffer`, this has no shortcut for the target format: the buffer always goes
    // through `convertBuffer`.
    return convertBuffer(buffer, targetFormat_);
}

PcmBuffer AudioConverter::extractPcmBuffer(const audioio::SampleBuffer& sampleBuffer) const {
    const auto& description = sampleBuffer.formatDescription();
    // Missing, invalid and negative-count descriptions fail in that order, each with its own error
    // kind.
    if (!description) {
        throw AudioConverterError::sampleBufferFormatMissing();
    }
    if (!description->isValid()) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    if (sampleBuffer.sampleCount() < 0) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    PcmBuffer buffer = makeBuffer(*description, static_cast<uint64_t>(sampleBuffer.sampleCount()));
    // A zero-sample buffer skips the copy and yields an empty `PcmBuffer`; a non-OK copy status is
    // carried in the error.
    if (sampleBuffer.sampleCount() != 0) {
        const int32_t status = sampleBuffer.copyPcmData(0, sampleBuffer.sampleCount(), buffer);
        if (status != audioio::SampleBuffer::statusOk) {
            throw AudioConverterError::sampleBufferCopyFailed(status);
        }
    }
    return buffer;
}

}  // namespace sonalith
