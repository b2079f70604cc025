/*
 * Implements the Pocket TTS entry points over a model store bound to the calling thread. Streaming
 * synthesis checks the text and temperature and resolves the store. It then either hands the whole
 * text to a stateful session (placement aneState) or gathers a PocketTtsGeneratorSetup and starts
 * a PocketTtsStreamingGenerator on a jthread that writes into a new frame stream. The stream keeps
 * its producer alive and can stop it through a termination hook. Whole-text synthesis drains that
 * stream, then applies optional post-processing and WAV encoding.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStreamingGenerator.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace sonalith::PocketTtsSynthesizer {

namespace {

// The binding is per thread, so one thread's binding is invisible to others; the generation thread
// started below never reads it, since its setup is copied out of the store first.
thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

// The store's models, keys and constants for one streaming synthesis, checked in the order
// the driver reports what is missing; chunking runs before any model is looked at.
PocketTtsGeneratorSetup generatorSetup(const PocketTtsModelStore& store, std::string_view text,
                                       int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    const PocketTtsModelStore::Contents contents = store.contents();
    PocketTtsGeneratorSetup setup;
    setup.constants = required(contents.constantsBundle, "PocketTTS constants not loaded");
    // Chunking needs the tokenizer from the constants, so the text is split before any missing
    // model is reported.
    setup.chunks = chunkTextWithMetadata(text, *setup.constants->tokenizer, maxTokensPerChunk, language);
    setup.condModel = required(contents.condStepModel, "PocketTTS cond_step model not loaded");
    setup.stepModel = required(contents.flowlmStepModel, "PocketTTS flowlm_step model not loaded");
    setup.flowModel = required(contents.flowDecoderModel, "PocketTTS flow_decoder model not loaded");
    setup.mimiModel = required(contents.mimiDecoderModel, "PocketTTS mimi_decoder model not loaded");
    setup.condLayerKeys = *required(contents.condLayerKeys, "PocketTTS cond_step layer keys not discovered");
    // The prefill path is used only when both the prefill model and its layer keys were found;
    // otherwise the conditioning step model stands in for it and useCondPrefill stays false.
    setup.useCondPrefill = contents.condPrefillModel && contents.condPrefillLayerKeys;
    setup.condPrefillModel = setup.useCondPrefill ? store.condPrefill() : setup.condModel;
    setup.condPrefillLayerKeys = contents.condPrefillLayerKeys;
    setup.flowlmLayerKeys = *required(contents.flowlmLayerKeys, "PocketTTS flowlm_step layer keys not discovered");
    setup.mimiKeys = *required(contents.mimiDecoderKeys, "PocketTTS mimi_decoder keys not discovered");
    const auto& languageRoot = *required(contents.languageRootDirectory, "PocketTTS repository not loaded");
    setup.mimiState = loadMimiInitialState(languageRoot, setup.mimiKeys);
    setup.bosEmb = createBosEmbedding(setup.constants->bosEmbedding);
    // voiceData, rng, temperature and language keep their defaults here; synthesizeStreaming fills
    // them in.
    return setup;
}

std::shared_ptr<PocketTtsModelStore> requireStore() {
    if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return boundStore;
}

// Owns the generation thread of one stream; releasing it stops and joins the thread.
struct GeneratorThread {
    std::jthread thread;
};

}  // namespace

namespace Context {

std::shared_ptr<PocketTtsModelStore> modelStore() { return boundStore; }

// Saves the current binding and restores it on destruction, so nested bindings on one thread
// unwind in order: binding A, then B inside it, leaves A bound again once B goes out of scope.
Binding::Binding(std::shared_ptr<PocketTtsModelStore> store) : previous_(std::move(boundStore)) {
    boundStore = std::move(store);
}

Binding::~Binding() { boundStore = std::move(previous_); }

}  // namespace Context

void requireUsableTemperature(float temperature) {
    // NaN and the infinities fail isfinite; -0.0 passes since it compares equal to 0.
    if (std::isfinite(temperature) && temperature >= 0.0f) return;
    throw PocketTTSError::processingFailed("temperature must be a finite number of at least 0 (got " +
                                           decimalText(temperature) + ")");
}

void requireSomethingToSay(std::string_view text) {
    if (TextRules::trimmedWhiteSpace(text).empty()) throw PocketTTSError::processingFailed("(empty input)");
}

PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<uint64_t> seed, int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language) {
    requireSomethingToSay(text);
    requireUsableTemperature(temperature);
    // The two checks above throw before the store is looked up, so an empty text reports "(empty
    // input)" even without a binding.
    const auto store = requireStore();
    synthesizerLogger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        std::shared_ptr<PocketTtsSession> session =
            makeStateSession(voiceData, temperature, seed, language, maxTokensPerChunk);
        session->enqueue(std::string(text));
        session->finish();
        PocketTtsFrameStream frames = session->takeFrames();
        // The stream holds the session, so the session lives as long as the frames are read.
        frames.holdProducer(std::move(session));
        return frames;
    }
    PocketTtsGeneratorSetup setup = generatorSetup(*store, text, maxTokensPerChunk, language);
    setup.voiceData = voiceData;
    // Without a seed the generator takes SeededRNG::systemSeed(), so two unseeded calls need not
    // match.
    setup.rng = SeededRNG(seed ? *seed : SeededRNG::systemSeed());
    setup.temperature = temperature;
    setup.language = language;
    std::pair<PocketTtsFrameStream, PocketTtsFrameWriter> stream = PocketTtsFrameStream::make();
    auto generator = std::make_shared<PocketTtsStreamingGenerator>(std::move(setup));
    auto owner = std::make_shared<GeneratorThread>();
    // The lambda holds its own shared_ptr to the generator and its own copy of the writer, so
    // neither depends on this stack frame after the return.
    owner->thread = std::jthread(
        [generator, writer = stream.second](std::stop_token stop) { generator->generate(writer, stop); });
    PocketTtsFrameStream frames = std::move(stream.first);
    // The hook holds only a copy of the stop source, not the thread, so it can request a stop
    // without joining; the generator sees the request at its next check.
    frames.setTerminationHook([stopSource = owner->thread.get_stop_source()]() mutable { stopSource.request_stop(); });
    // Releasing the stream releases the GeneratorThread, whose jthread destructor requests a stop
    // and joins.
    frames.holdProducer(std::move(owner));
    return frames;
}

PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::string& voice, float temperature,
                                         std::optional<uint64_t> seed, int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language) {
    // The voice is resolved through the store before the text and temperature checks, so an
    // unbound thread fails here first.
    const PocketTtsVoiceData voiceData = requireStore()->voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int64_t maxTokensPerChunk,
                           PocketTtsLanguage language) {
    synthesizerLogger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    PocketTtsFrameStream stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
    SynthesisResult result;
    // Each frame's samples are appended in the order they are read, and frameCount counts the
    // frames read.
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    synthesizerLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " + secondsSince(start) + "s");
    // De-essing changes the float samples in place before encoding, so both samples and audio
    // carry it.
    if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, 24000.0f, -3.0f, false);
    result.audio = AudioWAV::data(result.samples, static_cast<double>(PocketTtsConstants::audioSampleRate), true);
    synthesizerLogger().info("Audio duration: " + twoDecimals(static_cast<double>(result.samples.size()) / 24000.0) + "s");
    return result;
}

SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int64_t maxTokensPerChunk,
                           PocketTtsLanguage language) {
    const PocketTtsVoiceData voiceData = requireStore()->voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

}  // namespace sonalith::PocketTtsSynthesizer
