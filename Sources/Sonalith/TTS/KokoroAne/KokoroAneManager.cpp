/*
 * Turns text or phonemes into Kokoro audio for one variant. Text goes through phonemes, which
 * picks the English front end, the Mandarin front end or none, by variant. synthesizeDetailed then
 * splits the phoneme string with PhonemeChunker, and each piece goes through runChain. runChain
 * loads the store, encodes the phonemes with the vocabulary, slices the voice pack and calls
 * KokoroAneSynthesizer. mutex_ guards the default voice, the English custom lexicon and the cached
 * English phonemizer, while the store holds the models, vocabulary, voice packs and Mandarin
 * pipeline.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"

namespace sonalith {

namespace {

// options is taken by non-const reference so that an injected store can be moved out of it; with
// no injected store, a new one is built over options.directory for this variant.
std::shared_ptr<KokoroAneModelStore> storeFor(KokoroAneVariant variant, KokoroAneManager::Options& options) {
    if (options.modelStore) return std::move(options.modelStore);
    return std::make_shared<KokoroAneModelStore>(options.directory, options.computeUnits, variant);
}

// Blank text or phonemes would run the chain on the boundary ids alone and hand back a few
// silent samples as if something had been said; every variant refuses them as the English front
// end does, before anything is loaded.
void requireSomethingToSay(std::string_view textOrPhonemes) {
    // Text made only of white space counts as empty, and the error carries the detail "(empty
    // input)".
    if (TextRules::trimmedWhiteSpace(textOrPhonemes).empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
}

// Collects the vocabulary symbols whose first scalar is neither a letter, a number nor white
// space, for instance "," or "!"; a symbol with no first scalar is skipped.
std::unordered_set<std::string> punctuationOf(const KokoroAneVocab& vocab) {
    std::unordered_set<std::string> marks;
    for (const auto& [symbol, id] : vocab.map()) {
        const std::optional<char32_t> c = firstScalar(symbol);
        if (c && !UnicodeProperty::isLetter(*c) && !UnicodeProperty::hasNumericType(*c) &&
            !TextRules::isWhiteSpace(*c)) {
            marks.insert(symbol);
        }
    }
    return marks;
}

}  // namespace

// ownG2PModel_ exists only when directory_ has a value, under "kokoro" in that folder; otherwise
// g2pModel() falls back to G2PModel::shared(). With no default voice in options, the variant's own
// default is used.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, Options options)
    : directory_(options.modelStore ? std::nullopt : options.directory),
      ownG2PModel_(directory_ ? std::make_unique<G2PModel>(*directory_ / "kokoro") : nullptr),
      store_(storeFor(variant, options)),
      variant_(variant),
      englishLexiconCache_(std::make_unique<LexiconAssetCache>()),
      defaultVoice_(options.defaultVoice.value_or(std::string(variant.defaultVoice()))) {}

KokoroAneManager::~KokoroAneManager() = default;

// Loads the store first. Only the English variant fetches G2P assets, readies the G2P model and
// fetches the English lexicon here. Each named voice pack is then requested from the store, and
// the returned packs are not kept by the manager.
void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices, std::stop_token stop) {
    store_->loadIfNeeded(stop);
    if (variant_ == KokoroAneVariant::english) {
        KokoroAneResourceDownloader::ensureG2PAssets(directory_, {}, stop);
        g2pModel().ensureModelsAvailable();
        KokoroAneResourceDownloader::ensureEnglishLexicon(directory_);
    }
    for (const auto& voice : preloadVoices) store_->voicePack(voice, stop);
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Dropping the cached phonemizer makes the next ensureEnglishPhonemizer build one with the new
// lexicon.
void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    // The Mandarin lexicon lives in the store, so it is handed on without taking mutex_.
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::cleanup() {
    // The store is cleaned before the lock is taken, so mutex_ is never held during the store's
    // cleanup.
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

std::vector<uint8_t> KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                  float speed, std::stop_token stop) {
    return wavData(synthesizeDetailed(text, voice, speed, stop));
}

// A phoneme string that fits one run goes whole (untrimmed); a longer one runs as its chunks.
KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
    const std::string phonemeText = phonemes(text, stop);
    const std::vector<std::string> chunks =
        PhonemeChunker::chunk(phonemeText, KokoroAneConstants::maxPhonemeLength, PhonemeChunker::defaultBoundaryPunctuation());
    KokoroAneSynthesisResult result;
    // Several chunks run one after another. Otherwise a string of at most 510 grapheme clusters
    // runs whole. A longer string that still came back as one chunk runs only that first chunk,
    // and no chunks at all runs an empty string. On every path result.phonemes carries the full
    // phoneme string.
    if (chunks.size() > 1) {
        result = synthesizeChunks(chunks, voice, speed, stop);
    } else if (graphemeClusterCount(phonemeText) <= static_cast<size_t>(KokoroAneConstants::maxPhonemeLength)) {
        result = runChain(phonemeText, voice, speed, stop);
    } else {
        result = runChain(chunks.empty() ? std::string() : chunks.front(), voice, speed, stop);
    }
    result.phonemes = phonemeText;
    return result;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeChunks(const std::vector<std::string>& chunks,
                                                            const std::optional<std::string>& voice, float speed,
                                                            const std::stop_token& stop) {
    KokoroAneSynthesisResult joined;
    for (const auto& chunk : chunks) {
        // Samples are appended in chunk order, and token counts, frame counts and timings are
        // summed, while sampleRate comes from the last part. An empty chunk list gives a default
        // result.
        KokoroAneSynthesisResult part = runChain(chunk, voice, speed, stop);
        joined.samples.insert(joined.samples.end(), part.samples.begin(), part.samples.end());
        joined.sampleRate = part.sampleRate;
        joined.encoderTokens += part.encoderTokens;
        joined.acousticFrames += part.acousticFrames;
        joined.timings += part.timings;
    }
    return joined;
}

KokoroAneSynthesisResult KokoroAneManager::runChain(std::string_view phonemes, const std::optional<std::string>& voice,
                                                    float speed, const std::stop_token& stop) {
    store_->loadIfNeeded(stop);
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    std::string voiceName;
    {
        std::lock_guard lock(mutex_);
        // The default voice is read under mutex_ because setDefaultVoice writes it under the same
        // lock.
        voiceName = voice.value_or(defaultVoice_);
    }
    const std::shared_ptr<const KokoroAneVoicePack> pack = store_->voicePack(voiceName, stop);
    const std::vector<int32_t> ids = vocab->encode(phonemes);
    // The style row is chosen by the phoneme string's grapheme cluster count, not by the number of
    // ids.
    const KokoroAneVoicePack::Style style = pack->slice(static_cast<long>(graphemeClusterCount(phonemes)));
    return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_, stop);
}

std::string KokoroAneManager::phonemes(std::string_view text, std::stop_token stop) {
    requireSomethingToSay(text);
    switch (variant_.value()) {
    case KokoroAneVariant::english:
        return phonemizeEnglish(text, stop);
    case KokoroAneVariant::mandarin:
        store_->loadIfNeeded(stop);
        // Mandarin text that does not look like Hanzi passes through unchanged and is used as
        // phonemes.
        if (MandarinG2P::looksLikeHanzi(text)) return store_->mandarinG2PPipeline().phonemize(text);
        return std::string(text);
    case KokoroAneVariant::japanese:
        break;
    }
    // Reached for the Japanese variant and for any value the switch does not list.
    throw KokoroAneError::inputProcessingFailed(
        "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with pre-computed "
        "IPA (see #698).");
}

std::vector<uint8_t> KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
    return wavData(synthesizeFromPhonemesDetailed(phonemes, voice, speed, stop));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed, std::stop_token stop) {
    requireSomethingToSay(phonemes);
    // No chunking here: the whole phoneme string goes to a single chain run.
    KokoroAneSynthesisResult result = runChain(phonemes, voice, speed, stop);
    result.phonemes = phonemes;
    return result;
}

std::string KokoroAneManager::phonemizeEnglish(std::string_view text, const std::stop_token& stop) {
    const std::string normalized = EnglishTextNormalizer::normalize(text);
    const std::shared_ptr<const KokoroAneEnglishPhonemizer> phonemizer = ensureEnglishPhonemizer(stop);
    // The callback hands a key to this manager's G2P model and returns its phonemes to the
    // phonemizer.
    return phonemizer->phonemize(normalized, [this](const std::string& key) { return g2pModel().phonemize(key); });
}

G2PModel& KokoroAneManager::g2pModel() const { return ownG2PModel_ ? *ownG2PModel_ : G2PModel::shared(); }

// A phonemizer built without the lexicon is not kept, so a later call tries the lexicon again.
std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer(const std::stop_token& stop) {
    // The cache check and the lexicon copy happen under mutex_, while building happens outside it.
    // Two callers may therefore both build, and the later one's phonemizer replaces the cached one
    // while each caller returns its own.
    std::unordered_map<std::string, std::string> customLexicon;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
        customLexicon = englishCustomLexicon_;
    }
    // without builds a phonemizer with empty tables and a copy of the custom lexicon; it is
    // returned but never cached.
    const auto without = [&](std::unordered_set<std::string> marks) {
        return std::make_shared<const KokoroAneEnglishPhonemizer>(KokoroAneEnglishPhonemizer::Table{},
                                                                  KokoroAneEnglishPhonemizer::Table{}, customLexicon,
                                                                  std::move(marks));
    };
    // A store that cannot load is not a lexicon fault: its error (a broken model set, a stop)
    // is the caller's to see, and synthesis could not go on without the store anyway.
    store_->loadIfNeeded(stop);
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    std::unordered_set<std::string> marks = punctuationOf(*vocab);
    const std::optional<std::filesystem::path> folder = KokoroAneResourceDownloader::ensureEnglishLexicon(directory_);
    if (!folder) return without(std::move(marks));
    // Every vocabulary symbol is passed to the lexicon cache as an allowed token.
    std::unordered_set<std::string> allowedTokens;
    for (const auto& [symbol, id] : vocab->map()) allowedTokens.insert(symbol);
    try {
        englishLexiconCache_->ensureLoaded(*folder, allowedTokens);
    } catch (const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() + "); using BART G2P only");
        return without(std::move(marks));
    }
    LexiconAssetCache::Lexicons tables = englishLexiconCache_->lexicons();
    auto phonemizer = std::make_shared<const KokoroAneEnglishPhonemizer>(
        std::move(tables.word), std::move(tables.caseSensitive), std::move(customLexicon), std::move(marks));
    std::lock_guard lock(mutex_);
    englishPhonemizer_ = phonemizer;
    return phonemizer;
}

std::vector<uint8_t> KokoroAneManager::wavData(const KokoroAneSynthesisResult& result) const {
    try {
        // The last argument is false only for the Japanese variant; any conversion exception is
        // rethrown as audioConversionFailed with its message.
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate),
                              variant_ != KokoroAneVariant::japanese);
    } catch (const std::exception& error) {
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

}  // namespace sonalith
