#pragma once

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

class PocketTtsModelStore;
class PocketTtsSession;

// The Pocket TTS synthesis operations. They take no model store: the caller binds one to the
// calling thread for the duration of a call (`withModelStore`), and the operations read it
// from there; without a binding they throw PocketTTSError::processingFailed("PocketTtsSynthesizer
// requires a model store context."). Models, keys and constants are taken from the store once
// per call, so a later change of the store never reaches a stream already running.
namespace PocketTtsSynthesizer {

struct SynthesisResult {
    std::vector<uint8_t> audio;   // a WAV file: 16-bit PCM, mono, 24 kHz, peak-normalised
    std::vector<float> samples;   // every frame's samples, after the optional de-essing
    int64_t frameCount = 0;
    std::optional<int64_t> eosStep;  // always none here
};

// The store bound to this thread, or none. The binding is scoped: it holds for the duration
// of `withModelStore`'s operation on this thread and the previous binding comes back after.
namespace Context {
std::shared_ptr<PocketTtsModelStore> modelStore();

class Binding {
public:
    explicit Binding(std::shared_ptr<PocketTtsModelStore> store);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    std::shared_ptr<PocketTtsModelStore> previous_;
};
}  // namespace Context

template <typename Operation>
auto withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) -> decltype(operation()) {
    const Context::Binding binding(std::move(store));
    return operation();
}

// Throws PocketTTSError::processingFailed for a temperature that is not a finite number of at
// least 0: the flow noise is scaled by its square root, and any other value makes every frame
// not a number. Every entry point below checks it before any model runs.
void requireUsableTemperature(float temperature);

// Throws PocketTTSError::processingFailed("(empty input)") for a text of nothing but white space,
// which would make a whole-text synthesis return no audio as if it had spoken. The entry points
// below check it before any model runs; a session instead passes over such a text, since a
// stream of texts may hold empty ones, so a caller speaking one text through a session checks it
// first.
void requireSomethingToSay(std::string_view text);

// The whole utterance: frames joined, optionally de-essed (80 Hz rumble filter, then the
// 6 kHz shelf of -3 dB), encoded as WAV. No seed draws a random one.
SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int64_t maxTokensPerChunk,
                           PocketTtsLanguage language);
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int64_t maxTokensPerChunk,
                           PocketTtsLanguage language);

// Frames while they are generated, on a thread of the stream's own; returns at once after the
// store's checks (their failures are thrown here; later ones end the stream). The placement
// `aneState` speaks the text through a stateful session.
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::string& voice, float temperature,
                                         std::optional<uint64_t> seed, int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language);
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         float temperature, std::optional<uint64_t> seed, int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language);

// A started session for the voice (the cache engine prefills the voice here, once).
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<uint64_t> seed, PocketTtsLanguage language);
// A started stateful session; the voice is prefilled on its first chunk.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<uint64_t> seed, PocketTtsLanguage language,
                                                   int64_t maxTokensPerChunk);

}  // namespace PocketTtsSynthesizer

}  // namespace sonalith
