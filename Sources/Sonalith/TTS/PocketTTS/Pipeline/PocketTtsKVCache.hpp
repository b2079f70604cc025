#pragma once

#include "Platform/ModelRuntime/FeatureValue.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
class DictionaryFeatureProvider;
}
struct PocketTtsVoiceCacheSnapshot;
struct PocketTtsVoiceData;

// The flow transformer's key-value cache kept as explicit arrays that pass into and out of
// every conditioning and flow-step prediction, with the operations that fill and advance it.
namespace PocketTtsSynthesizer {

// One array per layer in each list. Combined layout (no `vCaches`): [2, 1, 512, 16, 64], keys
// then values. Split layout: [1, 512, 16, 64] keys in `caches`, values in `vCaches`. Positions
// are [1] holding the filled position count. A model call writes its new caches into the
// record's arrays (converting the element type) when the arrays fit; otherwise the record takes
// the model's own arrays, whatever their element type and strides. Copies share the arrays;
// use `cloneKVCacheState` for an independent copy. Owned by one stream or session at a time.
struct KVCacheState {
    std::vector<ml::MultiArray> caches;
    std::optional<std::vector<ml::MultiArray>> vCaches;
    std::vector<ml::MultiArray> positions;
};

using FeatureMap = std::map<std::string, ml::FeatureValue>;

KVCacheState emptyKVCacheState(int64_t layers, bool splitKV);
// The snapshot's S positions become cache positions 0 to S - 1; the position is the layer's
// offset. Throws PocketTTSError::processingFailed for a wrong layer count, S above 512 or a
// layer of the wrong size.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers, bool splitKV);
// Independent copies of every array, same element type and shape, dense.
KVCacheState cloneKVCacheState(const KVCacheState& state);

// [1, 1, dim] Float32 from values[offset, offset + dim).
ml::MultiArray createConditioningToken(std::span<const float> values, size_t offset, int64_t dim);

// "cache<i>" (or "k_cache<i>" and "v_cache<i>") and "position<i>" for layers 0 to layers - 1.
void addCacheInputs(FeatureMap& features, const KVCacheState& state, int64_t layers);
// Takes every layer's new cache and position from the outputs named by `keys`. Throws
// processingFailed("Missing <label> cache output: <name>" ...) for a missing one, leaving the
// layers before it updated.
void extractCacheOutputs(const ml::DictionaryFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& modelLabel);

// Conditions `tokenCount` tokens (1024 values each, token-major) in blocks of at most 256.
void runCondPrefill(std::span<const float> flatConditioning, int64_t tokenCount, KVCacheState& state,
                    const ml::Model& model, const PocketTtsLayerKeys& keys);

struct FlowStepResult {
    ml::MultiArray transformerOut;
    float eosLogit = 0.0f;
};
// One flow-LM step; "bos_emb" goes only to the combined-layout model.
FlowStepResult runFlowLMStep(const ml::MultiArray& sequence, const ml::MultiArray& bosEmb, KVCacheState& state,
                             const ml::Model& model, const PocketTtsLayerKeys& keys);

// How conditioning tokens go into the cache: one block model call per 256 tokens (fast), or
// one step model call per token.
struct ConditioningModels {
    const ml::Model* stepModel = nullptr;
    const PocketTtsLayerKeys* stepKeys = nullptr;
    const ml::Model* prefillModel = nullptr;
    const PocketTtsLayerKeys* prefillKeys = nullptr;  // the fast path needs these keys
    bool useFastPrefill = false;

    bool isFast() const { return useFastPrefill && prefillKeys != nullptr; }
    int64_t layers() const { return static_cast<int64_t>(stepKeys->cacheKeys.size()); }
    bool isSplit() const { return stepKeys->vCacheKeys.has_value(); }
};

// Conditions the tokens (rows of 1024 values) into `state` by the models' path.
void conditionTokens(std::span<const float> flat, int64_t tokenCount, KVCacheState& state,
                     const ConditioningModels& models);

// The cache of a voice: its snapshot, or an empty cache into which bos_before_voice and the
// prompt frames are conditioned. Throws processingFailed for a cloned voice without a
// 1024-value bos_before_voice.
KVCacheState voiceKVCache(const PocketTtsVoiceData& voiceData, const std::optional<std::vector<float>>& bosBeforeVoice,
                          const ConditioningModels& models);

// The voice, then the text rows; logs the position reached.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const ConditioningModels& models);

// Rows joined into one token-major list.
std::vector<float> flatten(const std::vector<std::vector<float>>& rows);

}  // namespace PocketTtsSynthesizer

}  // namespace sonalith
