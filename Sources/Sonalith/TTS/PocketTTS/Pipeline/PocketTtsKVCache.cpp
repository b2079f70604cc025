/*
 * Builds and advances the flow transformer's key-value cache as arrays that pass in and out of
 * each prediction. A cache starts empty, is restored from a voice snapshot, or is filled by
 * conditioning. voiceKVCache puts bos_before_voice and the prompt frames in, and prefillKVCache
 * then adds the text rows. Conditioning runs either as one block model call per block of tokens or
 * as one step model call per token. Each conditioning or flow step feeds every layer's cache and
 * position as inputs, backs the outputs with the state's own arrays where the shapes match, and
 * reads the new arrays back through extractCacheOutputs.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"

#include <algorithm>
#include <cstring>

namespace sonalith::PocketTtsSynthesizer {

using ml::MultiArray;
using ml::MultiArrayDataType;

namespace {

// capacity is the number of sequence positions one layer's cache can hold; snapshots are checked
// against it and every layout is sized by it.
constexpr int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
constexpr int64_t width = PocketTtsConstants::embeddingDim;
constexpr int64_t halfCount = capacity * width;  // 524,288 values of keys (or of values)
// The combined layout keeps a layer's keys and values in one array, with keys at index 0 of the
// first axis; the split layout gives each half its own array.
const std::vector<int64_t> combinedShape{2, 1, capacity, 16, 64};
const std::vector<int64_t> splitShape{1, capacity, 16, 64};

// A one-element Float32 array, used both for the per-layer position counters and for the prefill's
// valid_len input.
MultiArray positionArray(float value) {
    MultiArray array({1}, MultiArrayDataType::Float32);
    array.data<float>()[0] = value;
    return array;
}

// Caches and positions go back in as the next step's inputs, whose shapes the model checks.
const MultiArray& requiredOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                 const std::string& what) {
    return checkedOutput(outputs, name, outputTypes::floats, 1, "Missing " + what + name,
                         PocketTTSError::processingFailed);
}

// Rejects a bad snapshot before anything is allocated. The layer count must match the model, the
// filled length must fit in capacity, and each layer must hold exactly seqLen keys plus seqLen
// values. capacityWords only fills in the message text.
void checkSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers, const std::string& capacityWords) {
    const auto count = static_cast<int64_t>(snapshot.layers.size());
    if (count != layers) {
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(count) +
                                               " != model layer count " + std::to_string(layers));
    }
    const int64_t seqLen = snapshot.cacheSeqLen;
    if (seqLen > capacity) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds " +
                                               capacityWords + " " + std::to_string(capacity));
    }
    for (size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto floats = static_cast<int64_t>(snapshot.layers[i].cache.size());
        // Each position contributes width keys and width values, so with width 1024 a snapshot of
        // 10 positions needs 20,480 floats per layer.
        if (seqLen < 0 || floats != seqLen * 2 * width) {
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(floats) + " floats, expected " +
                                                   std::to_string(seqLen * 2 * width));
        }
    }
}

// The record's own arrays receive the new caches and positions: a prediction computes every
// output before it writes a backing, so a cache may be its own input, and no step allocates
// megabytes of fresh output per layer. When the model lacks one of the named outputs nothing
// is backed, so the failure leaves the record exactly as the layer-by-layer update does.
ml::PredictionOptions cacheBackings(const KVCacheState& state, const PocketTtsLayerKeys& keys, const ml::Model& model) {
    ml::PredictionOptions options;
    bool complete = true;
    // A backing is recorded only when the model declares the output with exactly the array's
    // shape. An output of another shape stays unbacked, and the model's own array is taken later.
    const auto back = [&](const std::string& name, const MultiArray& array) {
        const ml::FeatureDescription* output = model.modelDescription().output(name);
        complete = complete && output != nullptr;
        if (output != nullptr && output->shape == array.shape()) options.outputBackings.emplace(name, array);
    };
    // Only layers present in both the keys and the state are visited. Position and value names are
    // optional per layer and are skipped where their lists are shorter.
    for (size_t i = 0; i < keys.cacheKeys.size() && i < state.caches.size(); ++i) {
        back(keys.cacheKeys[i], state.caches[i]);
        if (i < keys.positionKeys.size()) back(keys.positionKeys[i], state.positions[i]);
        if (keys.vCacheKeys && state.vCaches && i < keys.vCacheKeys->size()) back((*keys.vCacheKeys)[i], (*state.vCaches)[i]);
    }
    if (!complete) options.outputBackings.clear();
    return options;
}

// The shared tail of both conditioning paths. It adds every layer's cache inputs to the caller's
// features, predicts with the state's arrays as backings, then replaces the state's arrays with
// the outputs; label names the model in a missing-output error.
void predictConditioning(const ml::Model& model, FeatureMap features, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& label) {
    addCacheInputs(features, state, static_cast<int64_t>(keys.cacheKeys.size()));
    const auto outputs =
        model.prediction(ml::DictionaryFeatureProvider(std::move(features)), cacheBackings(state, keys, model));
    extractCacheOutputs(outputs, state, keys, label);
}

}  // namespace

// splitKV fixes the layout for every layer, and each position counter starts at 0.
KVCacheState emptyKVCacheState(int64_t layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int64_t i = 0; i < layers; ++i) {
        state.caches.emplace_back(splitKV ? splitShape : combinedShape, MultiArrayDataType::Float32);
        if (splitKV) state.vCaches->emplace_back(splitShape, MultiArrayDataType::Float32);
        state.positions.push_back(positionArray(0.0f));
    }
    return state;
}

KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers, bool splitKV) {
    checkSnapshot(snapshot, layers, "model capacity");
    KVCacheState state = emptyKVCacheState(layers, splitKV);
    // half is the number of key values, and equally of value values, that the snapshot gives per
    // layer (seqLen * width). checkSnapshot has already bounded seqLen for every layer.
    const size_t half = static_cast<size_t>(snapshot.cacheSeqLen * width);
    for (size_t i = 0; i < snapshot.layers.size(); ++i) {
        // The position is set even when the snapshot holds no positions, so a layer's offset is
        // restored on its own.
        state.positions[i].data<float>()[0] = static_cast<float>(snapshot.layers[i].offset);
        if (half == 0) continue;
        const std::vector<float>& cache = snapshot.layers[i].cache;
        auto* keys = state.caches[i].data<float>();
        // In the combined layout the values half starts halfCount floats in, after the whole keys
        // half. So with 10 snapshot positions, keys fill indices 0 to 10 * width - 1 and values
        // begin at capacity * width.
        auto* values = splitKV ? (*state.vCaches)[i].data<float>() : keys + halfCount;
        // The snapshot stores each layer as all of its keys followed by all of its values, half
        // floats each.
        std::memcpy(keys, cache.data(), half * sizeof(float));
        std::memcpy(values, cache.data() + half, half * sizeof(float));
    }
    return state;
}

KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    for (const MultiArray& array : state.caches) copy.caches.push_back(array.clone());
    if (state.vCaches) {
        copy.vCaches.emplace();
        for (const MultiArray& array : *state.vCaches) copy.vCaches->push_back(array.clone());
    }
    for (const MultiArray& array : state.positions) copy.positions.push_back(array.clone());
    return copy;
}

// values must hold at least offset + dim floats for the subspan to be valid.
MultiArray createConditioningToken(std::span<const float> values, size_t offset, int64_t dim) {
    return PocketTtsArrays::float32Array({1, 1, dim}, values.subspan(offset, static_cast<size_t>(dim)));
}

// The input names follow the state's layout, not the keys. layers must not exceed the length of
// the state's lists.
void addCacheInputs(FeatureMap& features, const KVCacheState& state, int64_t layers) {
    for (int64_t i = 0; i < layers; ++i) {
        const auto layer = static_cast<size_t>(i);
        const std::string index = std::to_string(i);
        if (state.vCaches) {
            features.insert_or_assign("k_cache" + index, state.caches[layer]);
            features.insert_or_assign("v_cache" + index, (*state.vCaches)[layer]);
        } else {
            features.insert_or_assign("cache" + index, state.caches[layer]);
        }
        features.insert_or_assign("position" + index, state.positions[layer]);
    }
}

void extractCacheOutputs(const ml::DictionaryFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& modelLabel) {
    // Each layer reads its cache and position first, then its value cache. A missing value output
    // therefore throws after that layer's cache and position have already been replaced.
    for (size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        const MultiArray& cache = requiredOutput(outputs, keys.cacheKeys[i], modelLabel + " cache output: ");
        // at throws std::out_of_range when there are fewer position names than cache names.
        const MultiArray& position = requiredOutput(outputs, keys.positionKeys.at(i), modelLabel + " position output: ");
        state.caches[i] = cache;
        state.positions[i] = position;
        if (!keys.vCacheKeys) continue;
        const MultiArray& values = requiredOutput(outputs, keys.vCacheKeys->at(i), modelLabel + " v-cache output: ");
        // A value output is required whenever the keys name one, but it is stored only when the
        // state uses the split layout.
        if (state.vCaches) (*state.vCaches)[i] = values;
    }
}

void runCondPrefill(std::span<const float> flatConditioning, int64_t tokenCount, KVCacheState& state,
                    const ml::Model& model, const PocketTtsLayerKeys& keys) {
    // With the header's block of 256, 600 tokens give three calls: 256 tokens from token 0, 256
    // from token 256, and 88 from token 512.
    constexpr int64_t block = PocketTtsConstants::condPrefillMaxTokens;
    for (int64_t a = 0; a < tokenCount; a += block) {
        const int64_t n = std::min(tokenCount - a, block);
        FeatureMap features;
        features.emplace("conditioning", PocketTtsArrays::conditioningBlock(flatConditioning, a, n));
        // valid_len carries n, the number of tokens in this block, which is smaller than block
        // only for the last block.
        features.emplace("valid_len", positionArray(static_cast<float>(n)));
        // Each block starts from the state the previous block left, so the blocks must run in
        // order.
        predictConditioning(model, std::move(features), state, keys, "cond_prefill");
    }
}

FlowStepResult runFlowLMStep(const MultiArray& sequence, const MultiArray& bosEmb, KVCacheState& state,
                             const ml::Model& model, const PocketTtsLayerKeys& keys) {
    // This check runs before any prediction, so keys without flow outputs, such as cond keys, fail
    // without touching the state.
    if (!keys.transformerOut || !keys.eosLogit) {
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    }
    FeatureMap features;
    features.emplace("sequence", sequence);
    if (!keys.vCacheKeys) features.emplace("bos_emb", bosEmb);
    addCacheInputs(features, state, static_cast<int64_t>(keys.cacheKeys.size()));
    const auto outputs =
        model.prediction(ml::DictionaryFeatureProvider(std::move(features)), cacheBackings(state, keys, model));
    // Both flow outputs are read before extractCacheOutputs, so a missing transformer or EOS
    // output throws before any state array is replaced.
    const MultiArray* transformer =
        &checkedOutput(outputs, *keys.transformerOut, outputTypes::floats, 1024,
                       "Missing flowlm_step transformer output", PocketTTSError::processingFailed);
    const MultiArray* eos = &checkedOutput(outputs, *keys.eosLogit, outputTypes::floats, 1,
                                           "Missing flowlm_step EOS logit", PocketTTSError::processingFailed);
    // The EOS logit is reduced to the array's first value, while the transformer output is kept as
    // a whole array.
    FlowStepResult result{*transformer, PocketTtsArrays::firstValue(*eos)};
    extractCacheOutputs(outputs, state, keys, "flowlm_step");
    return result;
}

void conditionTokens(std::span<const float> flat, int64_t tokenCount, KVCacheState& state,
                     const ConditioningModels& models) {
    // A zero or negative count does nothing, so an empty text or prompt passes through unchanged.
    if (tokenCount < 1) return;
    // The fast path needs both the flag and the prefill keys; without them each token costs one
    // step model call.
    if (models.isFast()) {
        runCondPrefill(flat, tokenCount, state, *models.prefillModel, *models.prefillKeys);
        return;
    }
    for (int64_t t = 0; t < tokenCount; ++t) {
        FeatureMap features;
        // Token t occupies values [t * width, (t + 1) * width) of flat.
        features.emplace("conditioning", createConditioningToken(flat, static_cast<size_t>(t * width), width));
        predictConditioning(*models.stepModel, std::move(features), state, *models.stepKeys, "cond_step");
    }
}

KVCacheState voiceKVCache(const PocketTtsVoiceData& voiceData, const std::optional<std::vector<float>>& bosBeforeVoice,
                          const ConditioningModels& models) {
    // A snapshot takes precedence over the prompt: no model call is made, and bosBeforeVoice is
    // neither needed nor checked.
    if (voiceData.cacheSnapshot) return kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, models.layers(), models.isSplit());
    KVCacheState state = emptyKVCacheState(models.layers(), models.isSplit());
    const int64_t frames = voiceData.promptLength;
    // A voice with no prompt frames yields the empty cache, again without needing bosBeforeVoice.
    if (frames < 1) return state;
    if (!bosBeforeVoice) {
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
            "get constants_bin/bos_before_voice.bin (added in the Sonalith #592 fix).");
    }
    if (bosBeforeVoice->size() != static_cast<size_t>(width)) {
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                               " floats, expected 1024");
    }
    // Only the first frames * width prompt values are used, and any further values are ignored.
    const auto promptValues = static_cast<size_t>(frames * width);
    if (voiceData.audioPrompt.size() < promptValues) {
        throw PocketTTSError::processingFailed("voice prompt holds " + std::to_string(voiceData.audioPrompt.size()) +
                                               " values, expected at least " + std::to_string(promptValues));
    }
    // flat is bos_before_voice followed by the prompt, so with 3 prompt frames it holds 4 * width
    // values and 4 tokens are conditioned, which is why frames + 1 is passed.
    std::vector<float> flat;
    flat.reserve(promptValues + static_cast<size_t>(width));
    flat.insert(flat.end(), bosBeforeVoice->begin(), bosBeforeVoice->end());
    flat.insert(flat.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
    conditionTokens(flat, frames + 1, state, models);
    return state;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    flat.reserve(rows.size() * static_cast<size_t>(width));
    // A row longer than width is cut to its first width values.
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.begin() + std::min<size_t>(row.size(), width));
    return flat;
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const ConditioningModels& models) {
    KVCacheState state = voiceKVCache(voiceData, bosBeforeVoice, models);
    // The text tokens are conditioned after the voice, one token per row, continuing from the
    // positions the voice left.
    conditionTokens(flatten(textEmbeddings), static_cast<int64_t>(textEmbeddings.size()), state, models);
    // The logged value is layer 0's position, truncated to an integer; at throws if the state has
    // no layers.
    synthesizerLogger().info("KV cache prefilled to position " +
                             std::to_string(static_cast<int64_t>(PocketTtsArrays::firstValue(state.positions.at(0)))));
    return state;
}

}  // namespace sonalith::PocketTtsSynthesizer
