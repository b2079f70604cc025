/*
 * Loads and caches, for one variant, the seven stage models, the vocabulary, voice packs and the
 * Mandarin G2P pipeline, fetching the files through the resource downloader first. loadIfNeeded
 * must succeed before model, vocabulary, voicePack or mandarinG2PPipeline can return anything,
 * because they depend on the maps and repo folder it records. One mutex guards that shared state,
 * but downloads and loads run outside it. Two threads may therefore load at once, and the later
 * writer's results stand. cleanup empties everything except the Mandarin custom lexicon, so the
 * next caller loads again.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

#include <chrono>
#include <cstdio>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The 64-byte buffer is bounded: snprintf truncates anything beyond 63 characters rather than
// overrunning it.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Starts with an empty Mandarin custom lexicon, so the pointer is always set when the pipeline
// build or setMandarinCustomLexicon dereferences it.
KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      mandarinCustomLexicon_(std::make_unique<MandarinCustomLexicon>(MandarinCustomLexicon::empty())) {}

KokoroAneModelStore::~KokoroAneModelStore() = default;

// Loads every stage in allCases order and checks for cancellation before each one. A missing
// bundle throws modelNotLoaded with that bundle's name. Results go into a local map, so a failure
// partway leaves the store's own map untouched.
KokoroAneModelStore::ModelMap KokoroAneModelStore::loadStages(const fs::path& repoFolder,
                                                             const std::stop_token& stop) const {
    ModelMap models;
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        CancellationError::throwIfRequested(stop);
        const std::string bundleName(stage.bundleName());
        const fs::path bundle = repoFolder / bundleName;
        // The error_code overload keeps a filesystem error from throwing. exists then reports
        // false, which becomes modelNotLoaded.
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

// Returns early once any earlier load has published its models. Checking models_ alone is enough,
// because models_, vocab_ and repoDirectory_ are set together below.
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
    // This is the last cancellation check before publishing: a stop here discards the freshly
    // loaded models instead of installing them.
    CancellationError::throwIfRequested(stop);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
        vocab_ = std::move(vocab);
        repoDirectory_ = repoFolder;
    }
    // This call must come after repoDirectory_ is set, because voicePack refuses to fetch without
    // it. It warms the cache with the variant's default voice. If it throws, the models stay
    // installed and the next loadIfNeeded returns early, so the voice is fetched on its first
    // request instead.
    voicePack(std::string(variant_.defaultVoice()), stop);
}

// Throws modelNotLoaded with the bundle name when the stage is absent, as before loadIfNeeded or
// after cleanup. The returned shared pointer keeps the model alive even if cleanup runs meanwhile.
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

// A cache hit returns under the lock. On a miss the repo folder is copied out so that the download
// and parse run unlocked. Two callers missing the same voice both load it, and the second store
// replaces the first.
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

// Counts as loaded only when all seven stages and the vocabulary are present; voice packs and the
// Mandarin pipeline are not required.
bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.size() == KokoroAneStage::caseCount && vocab_ != nullptr;
}

// The custom Mandarin lexicon is kept, so it is installed again when the pipeline is next rebuilt.
void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    vocab_.reset();
    voicePacks_.clear();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

// Returns the pipeline by value, as a copy of the cached one. Only a Mandarin store that has
// completed loadIfNeeded can build it. Assembly runs unlocked, and the lock is retaken to install
// the lexicon and publish the result.
MandarinG2P KokoroAneModelStore::mandarinG2PPipeline() {
    fs::path repoFolder;
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return *mandarinG2P_;
        if (variant_ != KokoroAneVariant::mandarin) {
            throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        }
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        repoFolder = *repoDirectory_;
    }
    std::unique_ptr<MandarinG2P> pipeline = assembleMandarinG2P(repoFolder);
    std::lock_guard lock(mutex_);
    // The lexicon is read only now, so one set while the assets loaded is the one installed.
    pipeline->setCustomLexicon(*mandarinCustomLexicon_);
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(pipeline->dict().phrases().size()) +
                 ", singles=" + std::to_string(pipeline->dict().singles().size()) +
                 ", jieba=" + (pipeline->hasJiebaHmm() ? "true" : "false") + ", g2pw=" + (pipeline->hasG2pw() ? "on" : "off") +
                 ")");
    mandarinG2P_ = std::move(pipeline);
    return *mandarinG2P_;
}

// The live pipeline gets its copy before the lexicon is moved into storage. Swapping the two lines
// would hand the pipeline a moved-from value.
void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
    *mandarinCustomLexicon_ = std::move(lexicon);
}

// The dictionary is required (its errors end the call); the segmenter and the polyphone model
// are optional and degrade the pipeline when they cannot be had.
std::unique_ptr<MandarinG2P> KokoroAneModelStore::assembleMandarinG2P(const fs::path& repoDirectory) const {
    const fs::path g2pFolder = KokoroAneResourceDownloader::ensureMandarinG2P(repoDirectory);
    MandarinPinyinDict::Singles singles =
        MandarinPinyinDict::parseSingles(readFileText(g2pFolder / KokoroAneConstants::g2pPinyinSingleFile));
    MandarinPinyinDict::Phrases phrases =
        MandarinPinyinDict::parsePhrases(readFileText(g2pFolder / KokoroAneConstants::g2pPinyinPhrasesFile));
    MandarinPinyinDict dict(std::move(phrases), std::move(singles));
    std::unique_ptr<MandarinJiebaHmm> jiebaHmm = loadJiebaHmmIfAvailable(repoDirectory);
    std::shared_ptr<const MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repoDirectory);
    // The segmenter is moved into an optional that stays empty when it could not be loaded. g2pw
    // stays null in that case too.
    return std::make_unique<MandarinG2P>(std::move(dict),
                                         jiebaHmm ? std::optional<MandarinJiebaHmm>(std::move(*jiebaHmm)) : std::nullopt,
                                         std::move(g2pw));
}

// A missing folder and a read or parse failure both yield null. Only errors inside the try are
// caught, so an error thrown by ensureMandarinJiebaHmm itself reaches the caller.
std::unique_ptr<MandarinJiebaHmm> KokoroAneModelStore::loadJiebaHmmIfAvailable(const fs::path& repoDirectory) const {
    const std::optional<fs::path> folder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(repoDirectory);
    if (!folder) return nullptr;
    try {
        const std::string start = readFileText(*folder / KokoroAneConstants::jiebaHmmStartFile);
        const std::string trans = readFileText(*folder / KokoroAneConstants::jiebaHmmTransFile);
        const std::string emit = readFileText(*folder / KokoroAneConstants::jiebaHmmEmitFile);
        MandarinJiebaHmmTables tables(start, trans, emit);
        logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) + ")");
        return std::make_unique<MandarinJiebaHmm>(std::move(tables));
    } catch (const std::exception& error) {
        logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() + "); HMM segmentation disabled.");
        return nullptr;
    }
}

// Follows the same pattern as the segmenter: no folder or any load error gives null, logged at
// info level, while errors from ensureMandarinG2pw propagate. The model is always loaded for CPU
// and Neural Engine, whatever computeUnits_ holds.
std::shared_ptr<const MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
    const std::optional<fs::path> folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / KokoroAneConstants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog(readUtf8FileText(*folder / KokoroAneConstants::g2pwPolyphonicCharsFile));
        const ml::ModelConfiguration configuration{.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine};
        std::shared_ptr<const ml::Model> model = ml::Model::load(*folder / KokoroAneConstants::g2pwModelBundle, configuration);
        return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                         MandarinBertTokenizer::defaultMaxLength);
    } catch (const std::exception& error) {
        logger_.info(std::string("g2pW load failed (") + error.what() + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

}  // namespace sonalith
