/*
 * Loads and hands out the Supertonic-3 models. `loadIfNeeded` copies the configuration under the
 * mutex, then, without it, has the folder put in place, reads tts.json and loads the text encoder,
 * duration predictor, vocoder and, for the dynamic and fp16Dynamic kinds, the estimator. It
 * publishes them together under the mutex only after every load has succeeded. The getters copy a
 * shared pointer under the lock and throw while nothing is published. `vectorEstimator` returns
 * the published estimator, or chooses a Neural Engine bucket and loads it lazily under the lock,
 * caching it until `unload` clears every model.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3ModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <chrono>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Stage name carried by the bucket errors.
const char* kStage = "vector_estimator";

// Returns a copy, so the caller keeps the model after the lock is released.
std::shared_ptr<const ml::Model> requireLoaded(const std::shared_ptr<const ml::Model>& model) {
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

}  // namespace

// Stores the options only; no file is touched until `loadIfNeeded`.
Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

Supertonic3ModelStore::~Supertonic3ModelStore() = default;

// The existence check takes an error code, so a filesystem error counts as a missing file instead
// of throwing. Any std::exception from the runtime's load becomes corruptedModel carrying the file
// name and message; only a success is logged.
std::shared_ptr<const ml::Model> Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                                  ml::ComputeUnits units) const {
    const fs::path bundle = repoDir / fileName;
    std::error_code ignored;
    if (!fs::exists(bundle, ignored)) throw Supertonic3Error::modelFileNotFound(fileName);
    std::shared_ptr<const ml::Model> model;
    try {
        model = ml::Model::load(bundle, ml::ModelConfiguration{.computeUnits = units});
    } catch (const std::exception& error) {
        throw Supertonic3Error::corruptedModel(fileName, error.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

// A CPU-only store keeps quantised estimators on the CPU; any other setting uses the accelerated
// units passed in.
ml::ComputeUnits Supertonic3ModelStore::quantisedUnits(ml::ComputeUnits accelerated) const {
    return computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly : accelerated;
}

// A missing file returns `current` without a log; a read or decode failure returns `current` after
// a warning.
Supertonic3Config Supertonic3ModelStore::readConfig(const fs::path& repoDir, Supertonic3Config current) const {
    const fs::path file = repoDir / std::string(ModelNames::Supertonic3::configFile);
    std::error_code ignored;
    if (!fs::exists(file, ignored)) return current;
    try {
        return Supertonic3Config::fromJson(readFileText(file));
    } catch (const std::exception& error) {
        logger_.warning("Failed to decode tts.json (" + std::string(error.what()) + "); using compile-time defaults");
        return current;
    }
}

void Supertonic3ModelStore::loadIfNeeded() {
    // The current configuration is copied under the lock so that readConfig's fallback keeps what
    // the store already held.
    Supertonic3Config current;
    {
        std::lock_guard lock(mutex_);
        // The text encoder marks the store as loaded.
        if (textEncoderModel_) return;
        current = config_;
    }
    // The downloader gets the estimator option's variant; no lock is held during the download.
    const fs::path repoDir = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    const Supertonic3Config config = readConfig(repoDir, current);
    logger_.info("Loading Supertonic-3 CoreML models from " + repoDir.string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    auto textEncoder = loadModel(repoDir, std::string(ModelNames::Supertonic3::textEncoderFile), computeUnits_);
    auto durationPredictor =
        loadModel(repoDir, std::string(ModelNames::Supertonic3::durationPredictorFile), computeUnits_);
    auto vocoder = loadModel(repoDir, std::string(ModelNames::Supertonic3::vocoderFile), computeUnits_);
    std::shared_ptr<const ml::Model> estimator;
    // For the bucketed kind no estimator loads here; buckets load in `vectorEstimator`.
    if (veOption_.kind() == Supertonic3VectorEstimator::Kind::dynamic) {
        const std::string suffix(veOption_.quantization()->rawValue());
        estimator = loadModel(repoDir, ModelNames::Supertonic3::vectorEstimatorFile(suffix),
                              quantisedUnits(ml::ComputeUnits::cpuAndGPU));
    } else if (veOption_.kind() == Supertonic3VectorEstimator::Kind::fp16Dynamic) {
        // The Float16 estimator runs on the store's own units.
        estimator = loadModel(repoDir, ModelNames::Supertonic3::vectorEstimatorFile(), computeUnits_);
    }
    {
        // Only a complete set makes the store loaded: the text encoder is its mark.
        std::lock_guard lock(mutex_);
        // A second overlapping load that finishes later replaces these values.
        repoDirectory_ = repoDir;
        config_ = config;
        textEncoderModel_ = std::move(textEncoder);
        durationPredictorModel_ = std::move(durationPredictor);
        vocoderModel_ = std::move(vocoder);
        vectorEstimatorModel_ = std::move(estimator);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger_.info("Supertonic-3 models loaded in " + fixedDecimalText(seconds, 2) + "s");
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::shared_ptr<const ml::Model> Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    return requireLoaded(textEncoderModel_);
}

std::shared_ptr<const ml::Model> Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    return requireLoaded(durationPredictorModel_);
}

std::shared_ptr<const ml::Model> Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    return requireLoaded(vocoderModel_);
}

// The whole method runs under the lock, so a bucket's first load blocks the other getters but
// happens only once.
std::pair<std::shared_ptr<const ml::Model>, int64_t> Supertonic3ModelStore::vectorEstimator(int64_t latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        // The dynamic kinds run at the length asked for; an empty estimator throws notInitialized.
        return {requireLoaded(vectorEstimatorModel_), latentLength};
    }
    // The length follows from the text and from "tts.json"'s sizes, so a refusal names those. An
    // empty latent would be padded to a bucket whole and reach the vocoder as no frame at all.
    const auto& buckets = ModelNames::Supertonic3::aneBuckets;
    if (latentLength < 1) {
        throw Supertonic3Error::inferenceFailed(kStage, "latent length " + std::to_string(latentLength) +
                                                            " is outside the 1 to " + std::to_string(buckets.back()) +
                                                            " frames the ANE buckets take (" +
                                                            config_.latentLengthKeysText() + ")");
    }
    // The first bucket in table order that holds the length: with buckets 128, 256 and 512, a
    // length of 200 runs at 256.
    const auto bucket = std::find_if(buckets.begin(), buckets.end(), [&](int b) { return b >= latentLength; });
    if (bucket == buckets.end()) {
        throw Supertonic3Error::inferenceFailed(kStage, "latent length " + std::to_string(latentLength) +
                                                            " exceeds largest ANE bucket " +
                                                            std::to_string(buckets.back()) + " (" +
                                                            config_.latentLengthKeysText() +
                                                            "); use a dynamic VectorEstimator");
    }
    // A bucket already loaded is returned with no file access.
    if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end()) return {found->second, *bucket};
    // Before the first load there is no folder to load a bucket from.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    const std::string suffix(veOption_.quantization()->rawValue());
    auto model = loadModel(*repoDirectory_, ModelNames::Supertonic3::vectorEstimatorFile(suffix, *bucket),
                           quantisedUnits(ml::ComputeUnits::cpuAndNeuralEngine));
    // Cached until `unload`.
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

// Returns a copy taken under the lock.
fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    // Throws notInitialized through repoDir before a load.
    return repoDir() / std::string(ModelNames::Supertonic3::unicodeIndexerFile);
}

// The folder and configuration are kept, so in bucket mode `vectorEstimator` can still load a
// bucket from the kept folder while the getters throw.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vocoderModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
}

}  // namespace sonalith
