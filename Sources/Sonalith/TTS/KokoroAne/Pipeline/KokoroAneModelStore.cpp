#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

#include <chrono>
#include <cstdio>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

KokoroAneModelStore::~KokoroAneModelStore() = default;

KokoroAneModelStore::ModelMap KokoroAneModelStore::loadStages(const fs::path& repoFolder,
                                                             const std::stop_token& stop) const {
    ModelMap models;
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        CancellationError::throwIfRequested(stop);
        const std::string bundleName(stage.bundleName());
        const fs::path bundle = repoFolder / bundleName;
        std::error_code ignored;
        if (!fs::exists(bundle, ignored)) throw KokoroAneError::modelNotLoaded(bundleName);
        const ml::ModelConfiguration configuration{.computeUnits = computeUnits_.units(stage),
                                                   .allowLowPrecisionAccumulationOnGPU = true};
        const auto started = Clock::now();
        models[stage.value()] = ml::Model::load(bundle, configuration);
        logger_.info("  loaded " + bundleName + " in " + formatted("%.0f", millisecondsSince(started)) + " ms");
    }
    return models;
}

void KokoroAneModelStore::loadIfNeeded(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (!models_.empty()) return;
    }
    const fs::path repoFolder = KokoroAneResourceDownloader::ensureModels(variant_, directory_, {}, stop);
    logger_.info("Loading 7 KokoroAne CoreML models from " + repoFolder.string() + "...");
    const auto started = Clock::now();
    ModelMap models = loadStages(repoFolder, stop);
    logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", millisecondsSince(started) / 1000.0) + "s");
    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repoFolder / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map().size()) + " entries)");
    CancellationError::throwIfRequested(stop);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
        vocab_ = std::move(vocab);
        repoDirectory_ = repoFolder;
    }
    voicePack(std::string(variant_.defaultVoice()), stop);
}

std::shared_ptr<const ml::Model> KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage.value());
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(stage.bundleName()));
    return found->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& voice, std::stop_token stop) {
    fs::path repoFolder;
    {
        std::lock_guard lock(mutex_);
        const auto cached = voicePacks_.find(voice);
        if (cached != voicePacks_.end()) return cached->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        repoFolder = *repoDirectory_;
    }
    const fs::path file = KokoroAneResourceDownloader::ensureVoicePack(voice, repoFolder, variant_, stop);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        voicePacks_[voice] = pack;
    }
    logger_.info("Loaded voice pack '" + voice + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.size() == KokoroAneStage::caseCount && vocab_ != nullptr;
}

void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    vocab_.reset();
    voicePacks_.clear();
    repoDirectory_.reset();
}

}  // namespace sonalith
