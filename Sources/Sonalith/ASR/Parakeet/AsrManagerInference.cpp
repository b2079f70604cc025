/*
 * Runs one model window from samples to a TDT hypothesis. `executeMLInferenceWithTimings` builds
 * the preprocessor input, with the audio array borrowed from the shared array cache, and hands off
 * to `runWindow`. `runWindow` runs the preprocessor and, when a separate encoder is installed, the
 * encoder, whose inputs come from the preprocessor output with the original input as fallback. It
 * then calls `tdtDecodeWithTimings`, which picks the decoder generation for the installed version.
 * Models are read afresh at each step through the accessors or `snapshot()`, so a concurrent
 * `cleanup()` surfaces as `ASRError::notInitialized` at the next read, and the cached array goes
 * back on success and on failure.
 */
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/AsrManagerState.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/MLArrayCache.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <cstring>

namespace sonalith {
namespace {

// Joins the names with ", " in the set's sorted order; {"a", "b"} gives "a, b", and an empty set
// gives an empty string.
std::string joinedNames(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// The configuration with the installed version's blank id and encoder width; every other
// setting stays.
ASRConfig adaptedConfig(const ASRConfig& config, AsrModelVersion version) {
    // When both fields already match the version, the configuration is returned as it is;
    // otherwise only these two fields are overwritten on a copy.
    if (config.tdtConfig.blankId == blankId(version) && config.encoderHiddenSize == encoderHiddenSize(version)) {
        return config;
    }
    ASRConfig adapted = config;
    adapted.tdtConfig.blankId = blankId(version);
    adapted.encoderHiddenSize = encoderHiddenSize(version);
    return adapted;
}

}  // namespace

// Pads with zeros up to the next multiple of 1280 samples. For example, 1000 samples become 1280
// samples with a length of 1280, while 2560 samples are already aligned and come back untouched.
AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const int count = static_cast<int>(samples.size());
    if (allowAlignment) {
        const int frame = ASRConstants::samplesPerEncoderFrame;
        // Ceiling division followed by a multiply rounds up to a whole frame; the sum is done in
        // `long` so that adding `frame - 1` is widened before it happens.
        const long aligned = (static_cast<long>(count) + frame - 1) / frame * frame;
        // Padding is applied only when it actually adds samples and the padded length still fits
        // one model window. An aligned count, or one whose padding would overshoot
        // `maxModelSamples`, keeps its original count.
        if (aligned > count && aligned <= ASRConstants::maxModelSamples) {
            samples.resize(static_cast<size_t>(aligned), 0.0f);
            return {std::move(samples), static_cast<int>(aligned)};
        }
    }
    return {std::move(samples), count};
}

ml::MultiArray AsrManager::createScalarArray(int value, const std::vector<int64_t>& shape,
                                             ml::MultiArrayDataType dataType) {
    ml::MultiArray array(shape, dataType);
    // A shape with zero elements has no first element to write, so such an array is returned
    // without a value set.
    if (array.count() > 0) {
        array.setValue(int64_t{0}, static_cast<double>(value));
    }
    return array;
}

ml::DictionaryFeatureProvider AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                                   std::optional<int> actualLength) const {
    // The array is borrowed from the shared cache; `executeMLInferenceWithTimings` gives it back
    // once the window has run.
    ml::MultiArray audio = sharedMLArrayCache().getArray({1, static_cast<int64_t>(samples.size())},
                                                         ml::MultiArrayDataType::Float32);
    // Cache arrays are laid out densely along the samples, so one block copy fills them.
    if (!samples.empty()) {
        // Empty input skips the copy, because an empty vector's `data()` may be null, which
        // `memcpy` does not accept even for zero bytes.
        std::memcpy(audio.data<float>(), samples.data(), samples.size() * sizeof(float));
    }
    // For a padded window, `actualLength` carries the valid count. For example, 1000 real samples
    // padded to 1280 give an `audio_signal` of shape [1, 1280] with an `audio_length` of 1000.
    ml::MultiArray length = createScalarArray(actualLength.value_or(static_cast<int>(samples.size())), {1},
                                              ml::MultiArrayDataType::Int32);
    return ml::DictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

ml::DictionaryFeatureProvider AsrManager::prepareEncoderInput(const ml::Model& encoder,
                                                              const ml::DictionaryFeatureProvider& preprocessorOutput,
                                                              const ml::DictionaryFeatureProvider& originalInput) const {
    const auto& inputs = encoder.modelDescription().inputs;
    // Some preprocessors already emit everything the encoder needs; in that case their output is
    // passed straight through without rebuilding it.
    const bool outputHasAll = std::all_of(inputs.begin(), inputs.end(), [&](const ml::FeatureDescription& input) {
        return preprocessorOutput.featureValue(input.name).has_value();
    });
    if (outputHasAll) {
        return preprocessorOutput;
    }
    ml::DictionaryFeatureProvider provider;
    for (const ml::FeatureDescription& input : inputs) {
        std::optional<ml::FeatureValue> value = preprocessorOutput.featureValue(input.name);
        // Inputs the preprocessor does not produce, such as a length the encoder also takes, are
        // looked up in the original preprocessor input.
        if (!value) {
            value = originalInput.featureValue(input.name);
        }
        if (!value) {
            // The error lists the names available from both sources, so a model whose input names
            // do not match can be diagnosed from the message.
            throw ASRError::processingFailed("Missing required encoder input: " + input.name +
                                             ". Available inputs: " + joinedNames(preprocessorOutput.featureNames()) +
                                             ", fallback inputs: " + joinedNames(originalInput.featureNames()));
        }
        provider.set(input.name, *value);
    }
    return provider;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& samples, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::optional<Language> language, std::optional<int> emitTokensAfterGlobalFrame,
    std::optional<int> initialTimeIndexOverride, std::stop_token stopToken) {
    const ml::DictionaryFeatureProvider input = preparePreprocessorInput(samples, originalLength);
    // The signal array is taken out before the run so that the same array can be returned to the
    // cache on both paths below.
    const ml::MultiArray audioSignal = *input.multiArray("audio_signal");
    TdtDecodeOptions options;
    options.contextFrameAdjustment = contextFrameAdjustment;
    options.isLastChunk = isLastChunk;
    options.globalFrameOffset = globalFrameOffset;
    options.language = language;
    options.emitTokensAfterGlobalFrame = emitTokensAfterGlobalFrame;
    options.initialTimeIndexOverride = initialTimeIndexOverride;
    // Both the success path and the catch-all path return the cached array; `throw;` rethrows the
    // original exception, including CancellationError, unchanged.
    try {
        InferenceResult result =
            runWindow(input, samples, originalLength, actualAudioFrames, decoderState, options, stopToken);
        sharedMLArrayCache().returnArray(audioSignal);
        return result;
    } catch (...) {
        sharedMLArrayCache().returnArray(audioSignal);
        throw;
    }
}

AsrManager::InferenceResult AsrManager::runWindow(const ml::DictionaryFeatureProvider& preprocessorInput,
                                                  const std::vector<float>& samples, std::optional<int> originalLength,
                                                  std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                  const TdtDecodeOptions& options, const std::stop_token& stopToken) {
    // The preprocessor is read fresh for each window; it is null after `cleanup()`, which turns
    // into `notInitialized` here.
    const std::shared_ptr<ml::Model> preprocessor = preprocessorModel();
    if (!preprocessor) {
        throw ASRError::notInitialized();
    }
    // Cancellation is checked only before each prediction starts, not while a model is running.
    CancellationError::throwIfRequested(stopToken);
    // This is named as encoder output because, without a separate encoder, the preprocessor's
    // output must itself carry "encoder" and "encoder_length".
    ml::DictionaryFeatureProvider encoderOutput =
        compatPrediction(*preprocessor, preprocessorInput, predictionOptions_);

    // An installed encoder model marks a split front end; its output replaces the preprocessor's
    // output.
    if (const std::shared_ptr<ml::Model> encoder = encoderModel()) {
        const ml::DictionaryFeatureProvider encoderInput =
            prepareEncoderInput(*encoder, encoderOutput, preprocessorInput);
        CancellationError::throwIfRequested(stopToken);
        encoderOutput = compatPrediction(*encoder, encoderInput, predictionOptions_);
    }

    // "encoder" must be Float32 with at least one value; "encoder_length" must be Int32 but may be
    // empty, in which case the sequence length is 0.
    const ml::MultiArray encoderFrames =
        extractFeatureValue(encoderOutput, "encoder", "Invalid encoder output", outputTypes::float32, 1);
    const ml::MultiArray encoderLength =
        extractFeatureValue(encoderOutput, "encoder_length", "Invalid encoder output length", outputTypes::int32, 0);
    const int encoderSequenceLength = encoderLength.count() > 0 ? static_cast<int>(encoderLength[0]) : 0;
    // The decodable frame count defaults to the ceiling of valid samples over 1280; for example,
    // 16000 valid samples give 13 frames, since 12.5 rounds up.
    const int frames = actualAudioFrames.value_or(
        ASRConstants::calculateEncoderFrames(originalLength.value_or(static_cast<int>(samples.size()))));

    TdtHypothesis hypothesis = tdtDecodeWithTimings(
        encoderFrames, encoderSequenceLength, frames, samples, decoderState, options.contextFrameAdjustment,
        options.isLastChunk, options.globalFrameOffset, options.language, options.emitTokensAfterGlobalFrame,
        options.initialTimeIndexOverride, stopToken);
    return {std::move(hypothesis), encoderSequenceLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                               int actualAudioFrames, const std::vector<float>& /*originalAudioSamples*/,
                                               TdtDecoderState& decoderState, int contextFrameAdjustment,
                                               bool isLastChunk, int globalFrameOffset,
                                               std::optional<Language> language,
                                               std::optional<int> emitTokensAfterGlobalFrame,
                                               std::optional<int> initialTimeIndexOverride, std::stop_token stopToken) {
    // One snapshot ensures the version, decoder, joint and vocabulary used here all come from the
    // same install, even if `loadModels` runs concurrently.
    const InstalledModels models = snapshot();
    if (!models.version || !models.decoder || !models.joint) {
        throw ASRError::notInitialized();
    }
    const AsrModelVersion version = *models.version;
    const ASRConfig config = adaptedConfig(config_, version);

    // The V2 decoder takes no language, vocabulary, emit-after frame or initial time index, so
    // those arguments are dropped; only the language hint is logged.
    if (version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m) {
        if (language) {
            logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                          std::string(toString(version)) + ".");
        }
        return TdtDecoderV2(config).decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                                      *models.decoder, *models.joint, decoderState,
                                                      contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                                      std::move(stopToken));
    }

    TdtDecodeOptions options;
    options.contextFrameAdjustment = contextFrameAdjustment;
    options.isLastChunk = isLastChunk;
    options.globalFrameOffset = globalFrameOffset;
    // tdtJa receives only the three base options. The language, vocabulary, emit-after frame and
    // time-index override are all left unset.
    if (version == AsrModelVersion::tdtJa) {
        if (language) {
            logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                          "Latin/Cyrillic only; Japanese output is always kept.");
        }
    } else {
        options.language = language;
        // The raw pointer stays valid for this call because `models.vocabulary` keeps the
        // vocabulary alive until the function returns.
        options.vocabulary = models.vocabulary.get();
        options.emitTokensAfterGlobalFrame = emitTokensAfterGlobalFrame;
        options.initialTimeIndexOverride = initialTimeIndexOverride;
    }
    // A fresh decoder is built on each call; anything that carries across windows lives in
    // `decoderState`, not in the decoder object.
    TdtDecoderV3 decoder(config, TdtModelInference{}, AppLogger("TDT"));
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder,
                                     *models.joint, decoderState, options, std::move(stopToken));
}

ml::MultiArray AsrManager::extractFeatureValue(const ml::DictionaryFeatureProvider& provider, const std::string& key,
                                               const std::string& errorMessage, ElementTypes types, int64_t minCount) {
    // This delegates to the V3 decoder's helper, so both share one set of type and count checks
    // and the same messages.
    return TdtDecoderV3::extractFeatureValue(provider, key, errorMessage, types, minCount);
}

std::map<std::string, ml::MultiArray> AsrManager::extractFeatureValues(
    const ml::DictionaryFeatureProvider& provider, const std::vector<std::pair<std::string, std::string>>& keys) {
    std::map<std::string, ml::MultiArray> arrays;
    // The loop stops at the first missing key, discarding the arrays gathered so far; if a key is
    // repeated, `emplace` keeps its first array.
    for (const auto& [key, errorSuffix] : keys) {
        arrays.emplace(key, extractFeatureValue(provider, key, "Missing " + key + errorSuffix));
    }
    return arrays;
}

}  // namespace sonalith
