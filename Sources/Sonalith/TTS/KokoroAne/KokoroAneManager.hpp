#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesisResult.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

class G2PModel;
class KokoroAneEnglishPhonemizer;
class KokoroAneModelStore;
class LexiconAssetCache;
class MandarinCustomLexicon;

struct KokoroAneManagerOptions {
    std::optional<std::string> defaultVoice;            // else the variant's default voice
    std::optional<std::filesystem::path> directory;     // models base folder (with "kokoro"); else the synthesis cache
    KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::default_();
    std::shared_ptr<KokoroAneModelStore> modelStore;    // used as given (directory and units unused)
};

// The Kokoro synthesiser: text (English or Mandarin) or ready phonemes in, 24 kHz mono samples
// with counts and stage timings, or the bytes of a WAV file, out.
//
// English text is normalised and phonemized (lexicon, then the neural G2P model for unknown
// words); Mandarin text with Chinese characters goes through the store's Mandarin G2P
// pipeline, other Mandarin text is taken as a phoneme string. Phoneme strings longer than 510
// characters are cut into chunks that run one after another and are joined end to end. Models come from the store, fetched on first use;
// `initialize` only loads ahead of time. Several managers may share one store.
//
// Thread-safe. No lock is held while downloading, loading or running the chain, so calls
// interleave; a `std::stop_token` reaches the chain, and a stopped or failed call returns no
// audio. Blank text or phonemes (nothing but white space) are refused in every variant with
// KokoroAneError::inputProcessingFailed("(empty input)"). Other errors are the store's,
// downloader's, front end's and chain's (mostly KokoroAneError).
class KokoroAneManager {
public:
    using Options = KokoroAneManagerOptions;

    explicit KokoroAneManager(KokoroAneVariant variant, Options options = {});
    ~KokoroAneManager();

    // Loads the store (and for English the G2P models and the lexicon, from the options'
    // directory's "kokoro" folder, else the shared ones), then each voice.
    void initialize(const std::vector<std::string>& preloadVoices = {}, std::stop_token stop = {});
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    // Word -> finished phoneme string; the next English call builds its phonemizer anew.
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    // User words for the Mandarin front end, handed to the store (accepted for every variant).
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Releases models, vocabulary, voice packs and the phonemizer; the next call loads again.
    void cleanup();

    std::vector<uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                    float speed = 1.0f, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeDetailed(std::string_view text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f, std::stop_token stop = {});
    // The variant's phoneme string for `text`. Japanese has no text front end.
    std::string phonemes(std::string_view text, std::stop_token stop = {});
    // A ready phoneme string of at most 510 characters: no front end, no chunking.
    std::vector<uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = 1.0f, std::stop_token stop = {});

    KokoroAneVariant variant() const { return variant_; }

private:
    KokoroAneSynthesisResult runChain(std::string_view phonemes, const std::optional<std::string>& voice, float speed,
                                      const std::stop_token& stop);
    KokoroAneSynthesisResult synthesizeChunks(const std::vector<std::string>& chunks,
                                              const std::optional<std::string>& voice, float speed,
                                              const std::stop_token& stop);
    std::string phonemizeEnglish(std::string_view text, const std::stop_token& stop);
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer(const std::stop_token& stop);
    std::vector<uint8_t> wavData(const KokoroAneSynthesisResult& result) const;
    G2PModel& g2pModel() const;

    const AppLogger logger_{"KokoroAneManager"};
    // The models base folder given in the options; the English G2P assets and lexicon are read
    // from its "kokoro" folder, as the store reads the variant's models from it.
    const std::optional<std::filesystem::path> directory_;
    const std::unique_ptr<G2PModel> ownG2PModel_;  // for a given directory; else the shared one
    const std::shared_ptr<KokoroAneModelStore> store_;
    const KokoroAneVariant variant_;
    const std::unique_ptr<LexiconAssetCache> englishLexiconCache_;

    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
};

}  // namespace sonalith
