#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace sonalith {

namespace ml {
class Model;
}
class KokoroAneVocab;
class KokoroAneVoicePack;
class MandarinCustomLexicon;
class MandarinG2P;
class MandarinG2pwModel;
class MandarinJiebaHmm;

// Everything the Kokoro stage chain needs for one language variant: the seven stage models,
// the vocabulary and the voice packs asked for so far.
//
// `loadIfNeeded` has the downloader put the variant's folder in place, loads the seven stages
// in chain order (each with its own compute units), reads "vocab.json", and only then keeps all
// three together; a failed or cancelled load leaves the store as it was. It then preloads the
// variant's default voice; a failure there is reported but the models stay loaded.
//
// A Mandarin store also assembles the Mandarin text front end on first use from the assets of
// its folder: the pinyin dictionary (required), the segmenter tables and the polyphone model
// (optional: without them the pipeline degrades, with a log line). It keeps the pipeline until
// `cleanup()`, and the user's custom lexicon across cleanups.
//
// Thread-safe. No lock is held while downloading, loading or reading files: two overlapping
// first loads both load, and the later one to finish replaces the earlier. Loaded models are
// shared, immutable objects that stay valid after `cleanup()` for whoever holds them.
class KokoroAneModelStore {
public:
    // `directory`: the models base folder for the downloader; absent means the synthesis cache.
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant);
    ~KokoroAneModelStore();

    // Returns at once when the models are loaded (the disk is not looked at again). Passes the
    // downloader's, the model runtime's and the vocabulary reader's errors on; throws
    // KokoroAneError::modelNotLoaded(bundle name) for a bundle missing from the folder.
    void loadIfNeeded(std::stop_token stop = {});

    // Throws KokoroAneError::modelNotLoaded(stage bundle name) when not loaded.
    std::shared_ptr<const ml::Model> model(KokoroAneStage stage) const;
    // Throws KokoroAneError::modelNotLoaded("vocab.json") when not loaded.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // The pack of `voice` (cached under the name as given), fetched and read on first use.
    // Throws KokoroAneError::modelNotLoaded("voice pack (repo not initialized)") before a
    // load, and the downloader's and reader's errors.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& voice, std::stop_token stop = {});

    // The Mandarin G2P pipeline (a copy sharing the store's tables and models), assembled on
    // the first call. Throws KokoroAneError::inputProcessingFailed on a store of another variant,
    // KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)") before a load, and
    // the downloader's, file system's and dictionary reader's errors; a failure caches nothing.
    MandarinG2P mandarinG2PPipeline();
    // The lexicon every pipeline of this store uses, also the one already assembled.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // True when the seven models and the vocabulary are loaded.
    bool isLoaded() const;
    // Drops models, vocabulary, voice packs, the Mandarin pipeline and the folder (the Mandarin
    // custom lexicon stays); the store can be loaded again.
    void cleanup();

    KokoroAneVariant variant() const { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }

private:
    using ModelMap = std::map<int, std::shared_ptr<const ml::Model>>;

    ModelMap loadStages(const std::filesystem::path& repoFolder, const std::stop_token& stop) const;
    std::unique_ptr<MandarinG2P> assembleMandarinG2P(const std::filesystem::path& repoDirectory) const;
    std::unique_ptr<MandarinJiebaHmm> loadJiebaHmmIfAvailable(const std::filesystem::path& repoDirectory) const;
    std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    const AppLogger logger_{"KokoroAneModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;

    mutable std::mutex mutex_;
    ModelMap models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::unordered_map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::unique_ptr<MandarinG2P> mandarinG2P_;
    std::unique_ptr<MandarinCustomLexicon> mandarinCustomLexicon_;  // never null
};

}  // namespace sonalith
