/*
 * Runs the Cohere encoder over one fixed window of mel features, then decodes tokens greedily with
 * a decoder whose per-layer key and value caches are passed in as inputs and returned as outputs.
 * runEncoder checks the padded mel bands and copies them into a [1, bands, 3500] tensor. It
 * returns the hidden states together with how many encoder frames hold real audio.
 * decodeCacheExternal starts from zeroed caches and feeds the prompt one token per step, then
 * feeds back each chosen token. After every step the returned caches replace the ones held for the
 * next call. Scores pass through the repetition penalty and the no-repeat n-gram ban before
 * argmax.
 */
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// The encoder window is fixed: 3500 mel frames become 438 encoder frames, and encoderValidFrames
// scales the feature length by this ratio.
constexpr int kWindowFrames = 3500;
constexpr int kEncoderFramesPerWindow = 438;
constexpr int kPromptLength = CohereAsrConfig::promptLength;
// The first position whose chosen token is kept; steps before it only walk through the prompt.
constexpr int kLastPromptPosition = kPromptLength - 1;
constexpr int kLayers = CohereAsrConfig::numDecoderLayers;

// Every cache, both fed and returned, must have exactly this shape: [1, heads, maxSeqLen,
// headDim]. The shape is built once.
const std::vector<int64_t>& cacheShape() {
    static const std::vector<int64_t> shape{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                            CohereAsrConfig::headDim};
    return shape;
}

struct CacheNames {
    std::array<std::string, kLayers> keys, values, keysOut, valuesOut;
};

// Input names k_cache_i and v_cache_i for each layer, and output names with "_out" appended, built
// once on first use.
const CacheNames& cacheNames() {
    static const CacheNames names = [] {
        CacheNames made;
        for (int i = 0; i < kLayers; ++i) {
            made.keys[size_t(i)] = "k_cache_" + std::to_string(i);
            made.values[size_t(i)] = "v_cache_" + std::to_string(i);
            made.keysOut[size_t(i)] = made.keys[size_t(i)] + "_out";
            made.valuesOut[size_t(i)] = made.values[size_t(i)] + "_out";
        }
        return made;
    }();
    return names;
}

// The caches and masks take the dtype the decoder declares for k_cache_0. Float16 is used when
// that input is absent or is not a multi-array.
MultiArrayDataType cacheType(const ml::Model& decoder) {
    const auto* input = decoder.modelDescription().input("k_cache_0");
    return input && input->type == ml::FeatureType::multiArray ? input->dataType : MultiArrayDataType::Float16;
}

// Only element 0 is written, which is the whole array for the {1} and {1, 1} shapes used here.
MultiArray int32Scalar(std::vector<int64_t> shape, int32_t value) {
    MultiArray array(std::move(shape), MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = value;
    return array;
}

// The decoder's updated caches for the next call, as they came (no copy).
void takeUpdatedCaches(const ml::DictionaryFeatureProvider& outputs, std::array<MultiArray, kLayers>& keys,
                       std::array<MultiArray, kLayers>& values) {
    const CacheNames& names = cacheNames();
    for (int i = 0; i < kLayers; ++i) {
        // Turns an output fault into a decoding error that names the layer, with separate wording
        // for a missing output.
        const auto misread = [i](const ModelOutputFault& fault) {
            if (fault.isMissing()) {
                return CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
            }
            return CohereAsrError::decodingFailed("Updated cache for layer " + std::to_string(i) + ": " +
                                                  fault.description());
        };
        const MultiArray* key = &checkedOutput(outputs, names.keysOut[size_t(i)], outputTypes::floats, 0, misread);
        const MultiArray* value = &checkedOutput(outputs, names.valuesOut[size_t(i)], outputTypes::floats, 0, misread);
        // A returned cache of any other shape is refused, so the next step never gets a cache that
        // does not match cacheShape.
        for (const MultiArray* cache : {key, value}) {
            if (cache->shape() != cacheShape()) {
                throw CohereAsrError::decodingFailed("Updated cache for layer " + std::to_string(i) + " has shape " +
                                                     ml::shapeText(cache->shape()) + ", expected " + ml::shapeText(cacheShape()));
            }
        }
        keys[size_t(i)] = *key;
        values[size_t(i)] = *value;
    }
}

// One step's scalars: the token fed, its position, whether the self-attention mask has fixed
// length, and the mask dtype.
struct StepInputs {
    int64_t fed;
    int position;
    bool useStaticSelfMask;
    MultiArrayDataType dtype;
};

ml::DictionaryFeatureProvider decoderInputs(const StepInputs& step, const MultiArray& encoderHidden, const MultiArray& crossMask,
                                            const std::array<MultiArray, kLayers>& keys,
                                            const std::array<MultiArray, kLayers>& values) {
    const CacheNames& names = cacheNames();
    ml::DictionaryFeatureProvider inputs;
    inputs.set("input_id", int32Scalar({1, 1}, static_cast<int32_t>(step.fed)));
    inputs.set("position_id", int32Scalar({1, 1}, step.position));
    // Without the static mask, the mask grows by one element per position.
    inputs.set("attention_mask", CoherePipeline::buildSelfAttentionMask(step.position, step.useStaticSelfMask, step.dtype));
    inputs.set("encoder_hidden_states", encoderHidden);
    inputs.set("cross_attention_mask", crossMask);
    for (int i = 0; i < kLayers; ++i) {
        inputs.set(names.keys[size_t(i)], keys[size_t(i)]);
        inputs.set(names.values[size_t(i)], values[size_t(i)]);
    }
    return inputs;
}

// max_element returns the first of equal maxima, so ties go to the lowest id.
int64_t argmax(const std::vector<float>& scores) {
    return std::max_element(scores.begin(), scores.end()) - scores.begin();
}

}  // namespace

std::pair<MultiArray, int> CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                                      const ml::Model& encoder) {
    const int bands = CohereAsrConfig::numMelBins;
    // At least numMelBins bands are needed, each with at least 3500 frames; extra bands or frames
    // are ignored.
    if (static_cast<int>(paddedMel.size()) < bands ||
        std::any_of(paddedMel.begin(), paddedMel.begin() + bands, [](const auto& band) { return band.size() < kWindowFrames; })) {
        throw CohereAsrError::encodingFailed("features must have " + std::to_string(bands) + " bands of " +
                                             std::to_string(kWindowFrames) + " frames");
    }
    MultiArray features({1, bands, kWindowFrames}, MultiArrayDataType::Float32);
    for (int b = 0; b < bands; ++b) {
        // Only the first 3500 frames of each band are copied, band after band, into the row-major
        // tensor.
        std::memcpy(features.data<float>() + size_t(b) * kWindowFrames, paddedMel[size_t(b)].data(), kWindowFrames * sizeof(float));
    }
    ml::DictionaryFeatureProvider inputs;
    inputs.set("input_features", features);
    inputs.set("feature_length", int32Scalar({1}, featureLength));
    const auto outputs = encoder.prediction(inputs);
    const MultiArray* hidden =
        &checkedOutput(outputs, "hidden_states", outputTypes::floats, 0, [](const ModelOutputFault& fault) {
            if (fault.isMissing()) {
                return CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
            }
            return CohereAsrError::encodingFailed("Encoder " + fault.description());
        });
    // Dimension 1 is read as the encoder sequence length, so at least two dimensions are required.
    if (hidden->shape().size() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " + ml::shapeText(hidden->shape()) +
                                             ", expected at least two dimensions");
    }
    const int encoderLength = static_cast<int>(hidden->shape()[1]);
    // Example: featureLength 1750 gives ceil(1750 × 438 / 3500) = 219 valid frames, clamped to [1,
    // encoderLength].
    return {*hidden, encoderValidFrames(featureLength, encoderLength, kWindowFrames, kEncoderFramesPerWindow)};
}

std::vector<int64_t> CoherePipeline::decodeCacheExternal(const MultiArray& encoderHidden, int encoderValidFrames,
                                                         const DecodingSettings& settings, const ml::Model& decoder,
                                                         bool useStaticSelfMask) {
    const MultiArrayDataType dtype = cacheType(decoder);
    std::array<MultiArray, kLayers> keys, values;
    // Caches start as zeros; each step's returned caches then replace them.
    for (int i = 0; i < kLayers; ++i) {
        keys[size_t(i)] = MultiArray(cacheShape(), dtype);
        values[size_t(i)] = MultiArray(cacheShape(), dtype);
        zeroFill(keys[size_t(i)]);
        zeroFill(values[size_t(i)]);
    }
    // Relies on the hidden states having at least two dimensions, which runEncoder checks.
    const int encoderLength = static_cast<int>(encoderHidden.shape()[1]);
    const MultiArray crossMask = buildCrossAttentionMask(encoderLength, encoderValidFrames, dtype);
    const std::vector<int64_t> prompt = settings.language.promptSequence();
    // The step at the prompt's last position yields the first new token, so `budget` tokens take
    // the steps up to position kLastPromptPosition + budget - 1.
    const int budget = std::clamp(settings.maxNewTokens, 0, CohereAsrConfig::maxNewTokens);
    if (budget == 0) return {};
    // Example: budget 3 gives stepLimit kPromptLength + 2. The steps at positions kPromptLength −
    // 1, kPromptLength and kPromptLength + 1 produce the three kept tokens.
    const int stepLimit = kLastPromptPosition + budget;

    std::vector<int64_t> history, generated;
    // The first step feeds the prompt's first token at position 0.
    int64_t fed = prompt.front();
    for (int position = 0;;) {
        const auto outputs =
            decoder.prediction(decoderInputs({fed, position, useStaticSelfMask, dtype}, encoderHidden, crossMask, keys, values));
        const MultiArray& logits =
            checkedOutput(outputs, "logits", outputTypes::floats, 1, [](const ModelOutputFault& fault) {
                switch (fault.kind) {
                    case ModelOutputFault::Kind::missing:
                    case ModelOutputFault::Kind::notMultiArray:
                        return CohereAsrError::decodingFailed("Decoder output missing 'logits'");
                    case ModelOutputFault::Kind::tooShort:
                        return CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
                    case ModelOutputFault::Kind::wrongType: break;
                }
                return CohereAsrError::decodingFailed("Decoder " + fault.description());
            });
        // The logits are converted to float32, so the penalties work the same for either model
        // dtype.
        std::vector<float> scores = copyLogitsFloat32(logits);
        applyRepetitionPenalty(scores, history, settings.repetitionPenalty);
        applyNoRepeatNgram(scores, history, settings.noRepeatNgram);
        const int64_t chosen = argmax(scores);
        // Penalties at a step see only the tokens fed before it; the token fed at this step joins
        // the history after scoring.
        history.push_back(fed);
        if (position >= kLastPromptPosition) {
            // End of sequence stops decoding at once, and the caches from this step are not taken.
            if (chosen == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(chosen);
        }
        // Cache outputs are checked and taken only after the logits, at every step including
        // prompt steps.
        takeUpdatedCaches(outputs, keys, values);
        if (++position == stepLimit) return generated;
        // Until the prompt is used up, the next prompt token is fed whatever was chosen; after
        // that, the chosen token is fed back.
        fed = position < kPromptLength ? prompt[size_t(position)] : chosen;
    }
}

}  // namespace sonalith
