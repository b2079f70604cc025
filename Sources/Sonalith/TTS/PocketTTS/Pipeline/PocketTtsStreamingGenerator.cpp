#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStreamingGenerator.hpp"

#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStepInputs.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"

#include <future>

namespace sonalith {

using namespace PocketTtsSynthesizer;

namespace {

// Mimi decodes a frame on a thread of its own while the next latent is generated (which reads
// only the latent, not the audio). Frames reach the writer in order, one in flight at most; the
// future's destructor waits for the frame in flight however the chunk ends.
class MimiFrames {
public:
    MimiFrames(PocketTtsGeneratorSetup& setup, const PocketTtsFrameWriter& writer, size_t chunk)
        : setup_(setup), writer_(writer), chunk_(static_cast<int64_t>(chunk)) {}

    // Waits for the previous frame (rethrowing its failure), then starts this one.
    void decode(std::vector<float> latent, int64_t step) {
        finish();
        inFlight_ = std::async(std::launch::async, [this, latent = std::move(latent), step] {
            std::vector<float> samples = runMimiDecoder(latent, setup_.mimiState, *setup_.mimiModel, setup_.mimiKeys);
            writer_.yield(AudioFrame{std::move(samples), step, chunk_, static_cast<int64_t>(setup_.chunks.size()), std::nullopt});
        });
    }

    // Waits for the frame in flight; rethrows its failure.
    void finish() {
        if (inFlight_.valid()) inFlight_.get();
    }

private:
    PocketTtsGeneratorSetup& setup_;
    const PocketTtsFrameWriter& writer_;
    const int64_t chunk_;
    std::future<void> inFlight_;
};

}  // namespace

void PocketTtsStreamingGenerator::generate(const PocketTtsFrameWriter& writer, std::stop_token stop) {
    try {
        for (size_t i = 0; i < setup_.chunks.size(); ++i) {
            if (i > 0 && stop.stop_requested()) break;
            speakChunk(i, writer, stop);
        }
        writer.finish();
    } catch (...) {
        writer.finish(std::current_exception());
    }
}

void PocketTtsStreamingGenerator::speakChunk(size_t index, const PocketTtsFrameWriter& writer,
                                             const std::stop_token& stop) {
    const TextChunk& chunk = setup_.chunks[index];
    const std::string chunkNumber = std::to_string(index + 1);
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, setup_.language);
    synthesizerLogger().info("Stream chunk " + chunkNumber + "/" + std::to_string(setup_.chunks.size()) + ": '" +
                             normalized.text + "'");
    const std::vector<int64_t> ids =
        normalized.text.empty() ? std::vector<int64_t>{} : setup_.constants->tokenizer->encode(normalized.text);
    const ConditioningModels models{setup_.condModel.get(), &setup_.condLayerKeys, setup_.condPrefillModel.get(),
                                    setup_.condPrefillLayerKeys ? &*setup_.condPrefillLayerKeys : nullptr,
                                    setup_.useCondPrefill};
    KVCacheState cache = prefillKVCache(setup_.voiceData, embedTokens(ids, *setup_.constants),
                                        setup_.constants->bosBeforeVoice, models);
    const int64_t maxFrames = estimateMaxFrames(chunk.text);
    const int64_t stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    ml::MultiArray sequence = setup_.flowlmLayerKeys.vCacheKeys
                                  ? createSequenceFromLatent(setup_.constants->bosEmbedding)
                                  : createNaNSequence();
    MimiFrames frames(setup_, writer, index);
    std::optional<int64_t> eosStep;
    for (int64_t step = 0; step < maxFrames; ++step) {
        if (stop.stop_requested()) break;
        const FlowStepResult result = runFlowLMStep(sequence, setup_.bosEmb, cache, *setup_.stepModel, setup_.flowlmLayerKeys);
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            synthesizerLogger().info("Stream chunk " + chunkNumber + " EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + stopOffset) break;
        std::vector<float> latent = flowDecode(result.transformerOut, setup_.temperature, *setup_.flowModel, setup_.rng);
        sequence = createSequenceFromLatent(latent);
        frames.decode(std::move(latent), step);
    }
    frames.finish();
}

}  // namespace sonalith
