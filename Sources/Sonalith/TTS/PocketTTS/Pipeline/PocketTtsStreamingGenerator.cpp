/*
 * Runs the cache engine's streaming loop over the text chunks prepared in the setup. Each chunk is
 * normalized, tokenized, embedded and prefilled into a fresh KV cache on top of the voice, then
 * stepped one frame at a time. Every flow latent is fed back as the next step's sequence input and
 * handed to the Mimi frame decoder. The RNG and the Mimi state live in the setup and carry over
 * from chunk to chunk.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStreamingGenerator.hpp"

#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiFrames.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStepInputs.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"

namespace sonalith {

using namespace PocketTtsSynthesizer;

void PocketTtsStreamingGenerator::generate(const PocketTtsFrameWriter& writer, std::stop_token stop) {
    try {
        for (size_t i = 0; i < setup_.chunks.size(); ++i) {
            // Here the stop is only checked from the second chunk on; within a chunk, speakChunk
            // checks it before every step.
            if (i > 0 && stop.stop_requested()) break;
            speakChunk(i, writer, stop);
        }
        writer.finish();
    } catch (...) {
        // Any failure, including one from the first chunk's prefill, ends the stream with that
        // exception and goes no further than this thread; the normal path ends the stream without
        // one.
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
    // An empty normalized text skips the tokenizer and prefills the voice with no text tokens.
    const std::vector<int64_t> ids =
        normalized.text.empty() ? std::vector<int64_t>{} : setup_.constants->tokenizer->encode(normalized.text);
    const ConditioningModels models{setup_.condModel.get(), &setup_.condLayerKeys, setup_.condPrefillModel.get(),
                                    setup_.condPrefillLayerKeys ? &*setup_.condPrefillLayerKeys : nullptr,
                                    setup_.useCondPrefill};
    KVCacheState cache = prefillKVCache(setup_.voiceData, embedTokens(ids, *setup_.constants),
                                        setup_.constants->bosBeforeVoice, models);
    const int64_t maxFrames = estimateMaxFrames(chunk.text);
    const int64_t stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    // With value-cache keys present, the first step is fed the BOS embedding as its latent;
    // otherwise it gets the NaN sequence.
    ml::MultiArray sequence = setup_.flowlmLayerKeys.vCacheKeys
                                  ? createSequenceFromLatent(setup_.constants->bosEmbedding)
                                  : createNaNSequence();
    PocketTtsMimiFrames frames(setup_.mimiState, *setup_.mimiModel, setup_.mimiKeys, writer);
    std::optional<int64_t> eosStep;
    for (int64_t step = 0; step < maxFrames; ++step) {
        if (stop.stop_requested()) break;
        const FlowStepResult result = runFlowLMStep(sequence, setup_.bosEmb, cache, *setup_.stepModel, setup_.flowlmLayerKeys);
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            synthesizerLogger().info("Stream chunk " + chunkNumber + " EOS at step " + std::to_string(step));
        }
        // The break comes before decoding, so steps eosStep through eosStep + stopOffset - 1 are
        // still spoken: with EOS at step 40 and an offset of 5, frames 0 to 44 are decoded and
        // step 45 ends the chunk.
        if (eosStep && step >= *eosStep + stopOffset) break;
        std::vector<float> latent = flowDecode(result.transformerOut, setup_.temperature, *setup_.flowModel, setup_.rng);
        sequence = createSequenceFromLatent(latent);
        frames.decode(std::move(latent), AudioFrame{{}, step, static_cast<int64_t>(index),
                                                    static_cast<int64_t>(setup_.chunks.size()), std::nullopt});
    }
    frames.finish();
}

}  // namespace sonalith
