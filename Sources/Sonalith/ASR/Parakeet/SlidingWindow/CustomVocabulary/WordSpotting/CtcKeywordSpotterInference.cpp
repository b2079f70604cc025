// The keyword spotter's model passes: 16 kHz audio through the mel-spectrogram model and the
// CTC encoder to per-frame log-probabilities, in one pass or in overlapping 15 s chunks.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith {
namespace {

// The padded model input together with the count of real samples in it; that count feeds
// "audio_length" and the frame trimming.
struct AudioInput {
    ml::MultiArray array;
    int64_t samples = 0;
};

// A one-element Int32 array; the value is narrowed to 32 bits.
ml::MultiArray int32Scalar(int64_t value) {
    ml::MultiArray array({1}, ml::MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

// The model's fixed-length "audio" input: its declared rank and element type, the samples at the
// front and zeros after them.
AudioInput prepareAudioArray(const ml::Model& melModel, std::span<const float> samples, int64_t maxSamples) {
    // The model's declared input decides the layout. With no "audio" description the array is rank
    // one and Float32.
    const ml::FeatureDescription* audio = melModel.modelDescription().input("audio");
    const bool rankTwo = audio != nullptr && audio->shape.size() == 2;
    const bool float16 = audio != nullptr && audio->dataType == ml::MultiArrayDataType::Float16;
    // Samples beyond `maxSamples` are dropped. The chunked path never passes more than
    // maxModelSamples per call.
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(samples.size()), maxSamples);
    ml::MultiArray array(rankTwo ? std::vector<int64_t>{1, maxSamples} : std::vector<int64_t>{maxSamples},
                         float16 ? ml::MultiArrayDataType::Float16 : ml::MultiArrayDataType::Float32);
    // Float16 is written one element at a time through setValue, which does the conversion;
    // Float32 is copied in bulk straight into storage.
    if (float16) {
        for (int64_t i = 0; i < count; ++i) array.setValue(i, samples[static_cast<size_t>(i)]);
    } else {
        std::copy_n(samples.begin(), count, array.data<float>());
    }
    return {std::move(array), count};
}

// "mel_length" when the model gives it, else the features' last dimension; always dimension 2
// of four-dimensional features.
std::optional<int64_t> melLengthOf(const ml::DictionaryFeatureProvider& melOutput, const ml::MultiArray& features) {
    std::optional<int64_t> length;
    if (const ml::MultiArray* given = readableOutput(melOutput, "mel_length", outputTypes::any, 1)) {
        length = static_cast<int64_t>((*given)[0]);
    } else if (!features.shape().empty()) {
        length = features.shape().back();
    }
    // For four-dimensional features, dimension 2 overrides even a "mel_length" the model gave.
    if (features.shape().size() == 4) length = features.shape()[2];
    return length;
}

ml::DictionaryFeatureProvider makeEncoderInput(const ml::MultiArray& melFeatures, std::optional<int64_t> melLength) {
    // Without a length, the features' last dimension is used. A length below 1 throws before the
    // encoder runs.
    if (!melLength && !melFeatures.shape().empty()) melLength = melFeatures.shape().back();
    if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    // A [1, 1, 1, 1] Float16 array holding 1.0 goes in as "input_1" on every call.
    ml::MultiArray one({1, 1, 1, 1}, ml::MultiArrayDataType::Float16);
    one.setValue(0, 1.0);
    return ml::DictionaryFeatureProvider(
        {{"melspectrogram_features", melFeatures}, {"mel_length", int32Scalar(*melLength)}, {"input_1", one}});
}

ASRError misreadCtcOutput(const ModelOutputFault& fault) {
    return ASRError::processingFailed("CTC " + fault.description());
}

const ml::MultiArray& ctcHeadOutput(const ml::DictionaryFeatureProvider& encoderOutput) {
    // "ctc_head_raw_output" is tried before "ctc_head_output", and the first one present is used;
    // if neither is present, processingFailed is thrown.
    for (const char* name : {"ctc_head_raw_output", "ctc_head_output"}) {
        if (const ml::MultiArray* head =
                optionalCheckedOutput(encoderOutput, name, outputTypes::floats, 1, misreadCtcOutput)) {
            return *head;
        }
    }
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
}

}  // namespace

CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples) const {
    // A pass is: pad the audio, run the mel model, run the encoder, log-softmax the CTC head, then
    // trim the frames that lie over the zero padding.
    AudioInput audio = prepareAudioArray(*models_.melSpectrogram, audioSamples, maxModelSamples);
    const ml::DictionaryFeatureProvider melInput(
        {{"audio", audio.array}, {"audio_length", int32Scalar(audio.samples)}});
    const ml::DictionaryFeatureProvider melOutput = models_.melSpectrogram->prediction(melInput, {});
    const ml::MultiArray* features =
        &checkedOutput(melOutput, "melspectrogram_features", outputTypes::floats, 1, [](const ModelOutputFault& fault) {
            if (fault.isMissing()) {
                return ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
            }
            return misreadCtcOutput(fault);
        });
    const ml::DictionaryFeatureProvider encoderOutput =
        models_.encoder->prediction(makeEncoderInput(*features, melLengthOf(melOutput, *features)), {});
    // Trimming uses the real sample count, so for a short input only frames over real audio are
    // kept.
    LogProbMatrix logProbs = CtcLogProbabilities::trimLogProbs(
        CtcLogProbabilities::makeLogProbs(ctcHeadOutput(encoderOutput), temperature_, blankBias_, blankId_),
        audio.samples, maxModelSamples);
    const auto frames = static_cast<int64_t>(logProbs.size());
    if (debugMode_) logger_.debug("CTC pass: " + std::to_string(audio.samples) + " samples, " + std::to_string(frames) + " frames");
    // Seconds per frame come from the real samples and the trimmed frames. For example, 48000
    // samples over 150 frames give 48000 / 150 / 16000 = 0.02 s. With no frames the duration is 0.
    const double frameDuration =
        frames == 0 ? 0.0 : static_cast<double>(audio.samples) / static_cast<double>(frames) / static_cast<double>(sampleRate);
    return {std::move(logProbs), frameDuration, frames, audio.samples};
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples) const {
    const auto total = static_cast<int64_t>(audioSamples.size());
    // stride = 240000 - 32000 = 208000 samples. With 500000 samples the chunks are [0, 240000),
    // [208000, 448000) and [416000, 500000), each overlapping the one before by 32000 samples.
    const int64_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<LogProbMatrix> chunks;
    double frameDuration = 0.0;
    for (int64_t start = 0;; start += stride) {
        // The last chunk may be shorter; its single pass trims it to its real frames. The loop
        // stops at the first chunk that reaches the end.
        const int64_t end = std::min(start + maxModelSamples, total);
        CtcLogProbResult chunk = computeWithStagedModels(audioSamples.subspan(static_cast<size_t>(start),
                                                                             static_cast<size_t>(end - start)));
        // The first chunk is full length, so its frame duration is used for every chunk and for
        // the whole result.
        if (chunks.empty()) frameDuration = chunk.frameDuration;
        chunks.push_back(std::move(chunk.logProbs));
        if (end >= total) break;
    }
    // A zero or NaN duration from the first chunk leaves no way to count overlap frames, so the
    // result is empty.
    if (chunks.empty() || !(frameDuration > 0.0)) return {};
    // The overlap in frames is 2 s divided by the frame duration, truncated. For example, 0.08 s
    // frames give 25 shared frames.
    const auto overlapFrames = static_cast<int64_t>(
        std::trunc(static_cast<double>(chunkOverlapSamples) / static_cast<double>(sampleRate) / frameDuration));
    LogProbMatrix joined = CtcLogProbabilities::joinChunks(chunks, overlapFrames);
    const auto frames = static_cast<int64_t>(joined.size());
    // audioSamplesUsed is the whole input, because the joined frames cover all of it.
    return {std::move(joined), frameDuration, frames, total};
}

}  // namespace sonalith
