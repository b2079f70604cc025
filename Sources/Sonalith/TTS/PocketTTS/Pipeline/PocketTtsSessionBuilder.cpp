/*
 * Builds and starts sessions from the shared model store. Both paths require a store from the
 * context and a usable temperature, pull required contents with a message for each missing piece,
 * and assemble the common parts: Mimi keys and initial state, BOS embedding, constants and seed.
 * Each session is started before it is returned. The cache path computes the voice key-value
 * snapshot here, once, so every chunk reuses it; the state path leaves the voice prefill to the
 * session's first chunk. `makeSession` hands off to `makeStateSession` when the store places
 * models as `aneState`.
 */
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"

namespace sonalith::PocketTtsSynthesizer {

namespace {

std::shared_ptr<PocketTtsModelStore> requireStore() {
    auto store = Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return store;
}

// `bosEmb` must be created before `constants` is moved into `common`, because it reads from
// `constants`.
PocketTtsSession::Common commonParts(const PocketTtsModelStore::Contents& contents,
                                     std::shared_ptr<const PocketTtsConstantsBundle> constants, float temperature,
                                     std::optional<uint64_t> seed, PocketTtsLanguage language, int64_t maxTokensPerChunk) {
    PocketTtsSession::Common common;
    common.mimiKeys = *required(contents.mimiDecoderKeys, "PocketTTS mimi_decoder keys not discovered");
    const auto& languageRoot = *required(contents.languageRootDirectory, "PocketTTS repository not loaded");
    common.mimiState = loadMimiInitialState(languageRoot, common.mimiKeys);
    common.bosEmb = createBosEmbedding(constants->bosEmbedding);
    common.constants = std::move(constants);
    common.mimiModel = contents.mimiDecoderModel;
    common.temperature = temperature;
    // Without a seed, the system seed is used, so two sessions with the same text and voice can
    // sound different.
    common.seed = seed ? *seed : SeededRNG::systemSeed();
    common.language = language;
    common.maxTokensPerChunk = maxTokensPerChunk;
    return common;
}

}  // namespace

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<uint64_t> seed, PocketTtsLanguage language) {
    requireUsableTemperature(temperature);
    const auto store = requireStore();
    // The state path is taken before any cache-path contents are required, and it uses the default
    // token limit per chunk.
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
    }
    const PocketTtsModelStore::Contents contents = store->contents();
    auto constants = required(contents.constantsBundle, "PocketTTS constants not loaded");
    PocketTtsSession::CacheEngine engine;
    engine.condModel = required(contents.condStepModel, "PocketTTS cond_step model not loaded");
    engine.stepModel = required(contents.flowlmStepModel, "PocketTTS flowlm_step model not loaded");
    engine.flowModel = required(contents.flowDecoderModel, "PocketTTS flow_decoder model not loaded");
    // The Mimi model is only checked for presence here; `commonParts` stores it.
    required(contents.mimiDecoderModel, "PocketTTS mimi_decoder model not loaded");
    engine.condLayerKeys = *required(contents.condLayerKeys, "PocketTTS cond_step layer keys not discovered");
    // The prefill model is used only when both the model and its layer keys were loaded. Otherwise
    // `condPrefillModel` falls back to the step conditioning model.
    engine.useCondPrefill = contents.condPrefillModel && contents.condPrefillLayerKeys;
    engine.condPrefillModel = engine.useCondPrefill ? store->condPrefill() : engine.condModel;
    engine.condPrefillLayerKeys = contents.condPrefillLayerKeys;
    engine.flowlmLayerKeys = *required(contents.flowlmLayerKeys, "PocketTTS flowlm_step layer keys not discovered");
    PocketTtsSession::Common common =
        commonParts(contents, std::move(constants), temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
    const ConditioningModels models{engine.condModel.get(), &engine.condLayerKeys, engine.condPrefillModel.get(),
                                    engine.condPrefillLayerKeys ? &*engine.condPrefillLayerKeys : nullptr,
                                    engine.useCondPrefill};
    // The voice prefill runs once here. Each chunk later clones this snapshot instead of
    // prefilling the voice again.
    engine.voiceKVSnapshot = voiceKVCache(voiceData, common.constants->bosBeforeVoice, models);
    synthesizerLogger().info("Session voice prefill at position " +
                             std::to_string(static_cast<int64_t>(PocketTtsArrays::firstValue(engine.voiceKVSnapshot.positions.at(0)))));
    auto session = std::make_shared<PocketTtsSession>(std::move(engine), std::move(common));
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<uint64_t> seed, PocketTtsLanguage language,
                                                   int64_t maxTokensPerChunk) {
    requireUsableTemperature(temperature);
    const auto store = requireStore();
    const PocketTtsModelStore::Contents contents = store->contents();
    auto constants = required(contents.constantsBundle, "PocketTTS constants not loaded");
    // The state models and voice data are copied into the engine; the voice is prefilled on the
    // session's first chunk.
    PocketTtsSession::StateEngine engine{*required(contents.stateModels, "PocketTTS state models not loaded"), voiceData};
    required(contents.mimiDecoderModel, "PocketTTS mimi_decoder model not loaded");
    PocketTtsSession::Common common =
        commonParts(contents, std::move(constants), temperature, seed, language, maxTokensPerChunk);
    auto session = std::make_shared<PocketTtsSession>(std::move(engine), std::move(common));
    session->start();
    return session;
}

}  // namespace sonalith::PocketTtsSynthesizer
