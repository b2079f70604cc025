/*
 * Front end for one Pocket TTS language pack: it owns a shared model store and a readiness flag
 * guarded by mutex_. initialize must finish before any synthesis or session call. Each such call
 * checks the flag, or resolves the voice name under the same lock, and then runs the synthesiser
 * function through withModelStore with this store. cleanup only clears the flag, so later
 * synthesis calls throw modelNotFound until initialize runs again. Voice cloning loads the Mimi
 * encoder on demand without checking the flag, and saving or loading cloned voices touches only
 * files.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace Synth = PocketTtsSynthesizer;

// Options are split here: directory, precision and placement go to the store, and the default
// voice stays in the manager.
PocketTtsManager::PocketTtsManager(PocketTtsLanguage language, Options options)
    : modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(options.directory), options.precision,
                                                        options.placement)),
      language_(language),
      defaultVoice_(std::move(options.defaultVoice)) {}

PocketTtsManager::~PocketTtsManager() = default;

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

// Loading runs outside the lock, so isAvailable and setDefaultVoice are not blocked during a long
// load. The flag is set only after loading returns, so if loading throws, the flag keeps its
// earlier value.
void PocketTtsManager::initialize(std::stop_token stop) {
    modelStore_->loadIfNeeded(std::move(stop));
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Used by the overloads that receive voice data directly, which need readiness but no voice name.
void PocketTtsManager::requireReady() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Checks readiness and resolves the voice name in one locked step. It returns a copy, so a
// concurrent setDefaultVoice cannot change the name mid-synthesis; nullopt picks the default
// voice.
std::string PocketTtsManager::readyVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

std::vector<uint8_t> PocketTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                  float temperature, bool deEss, int64_t maxTokensPerChunk) {
    // The named-voice path reuses synthesizeDetailed and keeps only the encoded audio.
    return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                  float temperature, bool deEss, int64_t maxTokensPerChunk) {
    requireReady();
    return Synth::withModelStore(modelStore_, [&] {
               return Synth::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
           })
        .audio;
}

Synth::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice,
                                                            float temperature, bool deEss, int64_t maxTokensPerChunk) {
    const std::string name = readyVoice(voice);
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesize(text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const std::optional<std::string>& voice,
                                                           float temperature, int64_t maxTokensPerChunk) {
    const std::string name = readyVoice(voice);
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesizeStreaming(text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                           float temperature, int64_t maxTokensPerChunk) {
    requireReady();
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<uint64_t> seed) {
    const std::string name = readyVoice(voice);
    // The voice data is looked up in the store by name before the session is built, outside
    // withModelStore.
    const PocketTtsVoiceData voiceData = modelStore_->voiceData(name);
    return Synth::withModelStore(modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<uint64_t> seed) {
    requireReady();
    return Synth::withModelStore(modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputPath,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int64_t maxTokensPerChunk) {
    // The whole audio is synthesised in memory before anything is written. If synthesis throws, no
    // file is touched, and the atomic write leaves any existing file in place until the new one is
    // complete.
    const std::vector<uint8_t> audio = synthesize(text, voice, temperature, deEss, maxTokensPerChunk);
    writeAtomically(outputPath, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    logger_.notice("Saved synthesized audio to: " + outputPath.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// Works without initialize; only the Mimi encoder is loaded, on first use.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples24kHzMono) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples24kHzMono);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) const {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

// Clones and then saves; if saving throws, the error propagates and the cloned voice is not
// returned.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& voiceFile) {
    PocketTtsVoiceData voice = cloneVoice(audioFile);
    saveClonedVoice(voice, voiceFile);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) const {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonalith
