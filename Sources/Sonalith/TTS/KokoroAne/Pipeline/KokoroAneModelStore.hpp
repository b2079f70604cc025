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

// Everything the Kokoro stage chain needs for one language variant: the seven stage models,
// the vocabulary and the voice packs asked for so far.
//
// `loadIfNeeded` has the downloader put the variant's folder in place, loads the seven stages
// in chain order (each with its own compute units), reads "vocab.json", and only then keeps all
// three together; a failed or cancelled load leaves the store as it was. It then preloads the
// variant's default voice; a failure there is reported but the models stay loaded.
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

    // True when the seven models and the vocabulary are loaded.
    bool isLoaded() const;
    // Drops models, vocabulary, voice packs and the folder; the store can be loaded again.
    void cleanup();

    KokoroAneVariant variant() const { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }

private:
    using ModelMap = std::map<int, std::shared_ptr<const ml::Model>>;

    ModelMap loadStages(const std::filesystem::path& repoFolder, const std::stop_token& stop) const;

    const AppLogger logger_{"KokoroAneModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;

    mutable std::mutex mutex_;
    ModelMap models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::unordered_map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonalith
