/*
 * Runs StyleTTS2 synthesis end to end. `initialize` loads the model store, the G2P assets and
 * models and the lexicon cache, builds one immutable Components set and publishes it under
 * `mutex_` as its last step. Each synthesis call copies that shared pointer under the lock and
 * works without the lock from then on. Text passes through the phonemizer, the chunker and token
 * encoding with the pad id first. The reference file is resampled to 24 kHz, turned into a
 * log-mel, checked for non-finite values and zero frames, and handed with the ids to the
 * synthesizer.
 */
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include "Platform/AudioIO/AudioFile.hpp"
#include "Platform/AudioIO/ChannelMix.hpp"
#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace sonalith {

namespace fs = std::filesystem;

// Built together and never changed once published, so a caller's copy stays consistent. `store` is
// the same pointer the synthesizer was built with, kept here so `cleanup` can unload it.
struct StyleTTS2Manager::Components {
    std::shared_ptr<StyleTTS2ModelStore> store;
    StyleTTS2Phonemizer phonemizer;
    StyleTTS2MelExtractor melExtractor;
    StyleTTS2Synthesizer synthesizer;
};

namespace {

// Built from StyleTTS2Constants alone, so every reference is analysed with the same settings.
StyleTTS2MelExtractor makeMelExtractor() {
    using namespace StyleTTS2Constants;
    return StyleTTS2MelExtractor(melNFFT, melWinLength, melHopLength, melNMels, melFilterSampleRate, melLogMean,
                                 melLogStd, melLogEpsilon);
}

std::vector<float> loadReferenceAudio(const fs::path& file) {
    try {
        // Any failure to read or resample the file becomes unsupportedReferenceAudio with the
        // underlying text.
        const AudioConverter converter(static_cast<double>(StyleTTS2Constants::sampleRate));
        return converter.resampleAudioFile(file);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
}

struct FileSample {
    int64_t frame = 0;
    float value = 0.0f;
};

// The sample of largest magnitude in any channel of `file` as it is stored, numbered by its frame
// from the start of the file: the user finds it there, not in the audio resampled to 24 kHz,
// whose numbering and values are the converter's.
FileSample loudestSampleIn(const fs::path& file) {
    audioio::AudioFile audio(file);
    const audioio::AudioFormat& format = audio.processingFormat();
    constexpr uint32_t kChunkFrames = 65536;
    std::optional<audioio::PcmBuffer> buffer = audioio::PcmBuffer::make(format, kChunkFrames);
    // Without a buffer the result is frame 0, value 0.
    if (!buffer) return {};
    FileSample loudest;
    std::vector<float> channel;
    while (audio.framePosition() < audio.length()) {
        // Taken before the read advances the position. With the peak at index 10 of a full second
        // block, the reported frame is 65536 + 10 = 65546.
        const int64_t start = audio.framePosition();
        readFiniteFrames(audio, *buffer, kChunkFrames);
        // A read that yields no frames ends the scan even short of the length, so the loop cannot
        // spin.
        if (buffer->frameLength() == 0) break;
        for (int index = 0; index < format.channelCount; ++index) {
            channel.clear();
            audioio::appendChannel(*buffer, index, channel);
            for (size_t frame = 0; frame < channel.size(); ++frame) {
                // The strict comparison keeps the first sample met among equal magnitudes, in
                // block, then channel, then frame order.
                if (std::fabs(channel[frame]) > std::fabs(loudest.value)) {
                    loudest = {start + static_cast<int64_t>(frame), channel[frame]};
                }
            }
        }
    }
    return loudest;
}

// The reference as the extractor reads it. Empty audio would still give one frame (of padding),
// and a sample too large for the power spectrum makes it infinite, which the stages would report
// only as a failure of their own.
StyleTTS2MelExtractor::Mel referenceMelOf(const StyleTTS2MelExtractor& extractor, const fs::path& file) {
    const std::vector<float> audio = loadReferenceAudio(file);
    if (audio.empty()) throw StyleTTS2Error::unsupportedReferenceAudio(file.string() + " holds no audio");
    StyleTTS2MelExtractor::Mel mel = extractor.compute(audio);
    // The file is read again only on this failure path, to name the loudest stored sample in the
    // message.
    if (firstNonFiniteSample(mel.mel)) {
        const FileSample loudest = loudestSampleIn(file);
        throw StyleTTS2Error::unsupportedReferenceAudio(file.string() + " is too loud to analyse: sample " +
                                                        std::to_string(loudest.frame) + " is " +
                                                        decimalText(loudest.value));
    }
    return mel;
}

// Blank text would run the stages on the pad id alone and hand back a few milliseconds of
// sound as if something had been said.
void requireSomethingToSay(std::string_view textOrIpa) {
    if (TextRules::trimmedWhiteSpace(textOrIpa).empty()) throw StyleTTS2Error::emptyText();
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, ml::ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {
    // Only with a directory does the manager own a G2P model; otherwise `initialize` uses
    // G2PModel::shared().
    if (directory_) ownG2P_ = std::make_unique<G2PModel>(*directory_ / "kokoro");
}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      ml::ComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const { return components() != nullptr; }

std::shared_ptr<const StyleTTS2Manager::Components> StyleTTS2Manager::components() const {
    // The lock guards only the pointer copy; the caller's copy keeps the set alive through its
    // call.
    std::lock_guard lock(mutex_);
    return components_;
}

void StyleTTS2Manager::initialize() {
    // A failure anywhere below leaves `components_` empty, so a later call starts the whole load
    // again.
    if (components()) return;
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_);
    G2PModel& g2p = ownG2P_ ? *ownG2P_ : G2PModel::shared();
    g2p.ensureModelsAvailable();

    // The tokenizer's symbols as strings, used as the allowed set for the lexicon load.
    std::unordered_set<std::string> allowed(StyleTTS2TextCleaner::symbols().begin(), StyleTTS2TextCleaner::symbols().end());
    LexiconAssetCache lexicon;
    LexiconAssetCache::Lexicons tables;
    try {
        lexicon.ensureLoaded(lexiconFolder, allowed);
        tables = lexicon.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(tables.word.size()) + " lower entries, " +
                     std::to_string(tables.caseSensitive.size()) + " case-sensitive entries");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Lexicon cache load failed (") + error.what() + "); falling back to G2P-only path");
        tables = {};
    }
    auto parts = std::make_shared<const Components>(Components{
        store, StyleTTS2Phonemizer(std::move(tables.word), std::move(tables.caseSensitive), &g2p), makeMelExtractor(),
        StyleTTS2Synthesizer(store)});
    {
        std::lock_guard lock(mutex_);
        // Published last, so `isAvailable` turns true only after every step above has succeeded.
        components_ = std::move(parts);
    }
    logger_.info(std::string("StyleTTS2 ready (compute units: ") + ml::toString(computeUnits_) + ")");
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::usableReferenceMel(const Components& parts, const fs::path& file) const {
    StyleTTS2MelExtractor::Mel mel = referenceMelOf(parts.melExtractor, file);
    // Applied on the path-based calls only; `referenceMel` returns the mel without this check.
    if (mel.frames <= 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + file.filename().string() +
                                                        " yielded 0 mel frames");
    }
    return mel;
}

std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const fs::path& referenceAudio, float alpha,
                                                float beta, uint64_t noiseSeed) {
    // Checked before initialization, so blank text is emptyText even on a manager not yet
    // initialized.
    requireSomethingToSay(text);
    const auto parts = components();
    if (!parts) throw StyleTTS2Error::notInitialized();
    const std::string ipa = parts->phonemizer.phonemize(text);
    const std::vector<std::string> chunks = PhonemeChunker::chunk(ipa, StyleTTS2Constants::maxPhonemeChunkChars,
                                                                  PhonemeChunker::defaultBoundaryPunctuation());
    // With one chunk or none, the whole IPA goes through `synthesizeIpa`, which turns IPA of only
    // white space into emptyText.
    if (chunks.size() < 2) return synthesizeIpa(ipa, referenceAudio, alpha, beta, noiseSeed);
    // Computed once and reused for every chunk.
    const StyleTTS2MelExtractor::Mel mel = usableReferenceMel(*parts, referenceAudio);
    std::vector<float> samples;
    for (const std::string& chunk : chunks) {
        const std::vector<int32_t> ids = StyleTTS2TextCleaner::encode(chunk, true);
        // Each chunk starts with its own pad id and gets the same alpha, beta and noise seed; the
        // samples are appended with no gap.
        const std::vector<float> audio = parts->synthesizer.synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        samples.insert(samples.end(), audio.begin(), audio.end());
    }
    return samples;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(const std::string& ipa, const fs::path& referenceAudio, float alpha,
                                                   float beta, uint64_t noiseSeed) {
    requireSomethingToSay(ipa);
    // The IPA is encoded straight to ids, bypassing the phonemizer and the chunker, so it is not
    // split by length here.
    return synthesize(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds, const fs::path& referenceAudio,
                                                float alpha, float beta, uint64_t noiseSeed) {
    const auto parts = components();
    if (!parts) throw StyleTTS2Error::notInitialized();
    const StyleTTS2MelExtractor::Mel mel = usableReferenceMel(*parts, referenceAudio);
    return parts->synthesizer.synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                                int64_t referenceMelFrames, float alpha, float beta, uint64_t noiseSeed) {
    const auto parts = components();
    if (!parts) throw StyleTTS2Error::notInitialized();
    return parts->synthesizer.synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
    const auto parts = components();
    if (!parts) throw StyleTTS2Error::notInitialized();
    return referenceMelOf(parts->melExtractor, referenceAudio);
}

void StyleTTS2Manager::cleanup() {
    std::shared_ptr<const Components> parts;
    {
        std::lock_guard lock(mutex_);
        // The set is detached under the lock and unloaded after the lock is released, so other
        // callers are not blocked during the unload. A call holding its own copy keeps the
        // Components object alive.
        parts = std::move(components_);
        components_.reset();
    }
    // Does nothing when no set is published.
    if (parts) parts->store->unload();
}

}  // namespace sonalith
