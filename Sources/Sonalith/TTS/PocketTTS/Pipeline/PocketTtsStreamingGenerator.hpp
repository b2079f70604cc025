#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}

// Everything one streaming synthesis of the cache engine needs, taken from the store once.
struct PocketTtsGeneratorSetup {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsVoiceData voiceData;
    std::vector<PocketTtsSynthesizer::TextChunk> chunks;
    std::shared_ptr<const ml::Model> condModel;
    std::shared_ptr<const ml::Model> condPrefillModel;
    bool useCondPrefill = false;
    std::shared_ptr<const ml::Model> stepModel;
    std::shared_ptr<const ml::Model> flowModel;
    std::shared_ptr<const ml::Model> mimiModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    PocketTtsSynthesizer::MimiState mimiState;
    ml::MultiArray bosEmb;
    SeededRNG rng{0};
    float temperature = 0.0f;
    PocketTtsLanguage language = PocketTtsLanguage::english;
};

// The chunk-by-chunk, frame-by-frame loop of one streaming synthesis: every chunk is
// prefilled afresh from the voice, then stepped until end of speech (plus its tail frames) or
// its frame budget; the generator and the Mimi state run on across chunks. Runs on the calling
// thread, but for the Mimi decoding of each frame, which overlaps the next step on a thread of
// its own; frames reach the writer in order.
class PocketTtsStreamingGenerator {
public:
    explicit PocketTtsStreamingGenerator(PocketTtsGeneratorSetup setup) : setup_(std::move(setup)) {}

    // Feeds `writer` until the text is spoken (then ends it normally), the stop is requested
    // (ends it normally at the next check) or something fails (ends it with that error).
    // Never throws.
    void generate(const PocketTtsFrameWriter& writer, std::stop_token stop);

private:
    void speakChunk(size_t index, const PocketTtsFrameWriter& writer, const std::stop_token& stop);

    PocketTtsGeneratorSetup setup_;
};

}  // namespace sonalith
