#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace sonalith {

namespace ml {
class Model;
}

// The loaded Supertonic-3 stages of one manager: text encoder, duration predictor, vocoder and
// the vector estimator of the chosen option, with the repository's "tts.json".
//
// `loadIfNeeded` has the downloader put the model folder in place, reads "tts.json" (a missing
// file keeps the defaults silently; a malformed one keeps the configuration after a warning)
// and loads the stages; the store takes them all at once after the last load succeeded, so a
// load that fails part way leaves it as it was. The Neural Engine buckets (128, 256, 512
// latent frames) load one by one when a latent first needs them and stay until `unload`.
// Compute units: the store's for the three fixed stages and the Float16 estimator; the
// quantised estimators run on the CPU only when the store's units are CPU only, else on CPU
// and GPU (dynamic) or CPU and Neural Engine (buckets).
//
// Thread-safe. No lock is held while downloading or loading the fixed stages (two overlapping
// first loads both load; the later to finish wins); a bucket loads under the lock, so once.
// Loaded models are shared, immutable objects that stay valid for whoever holds them.
class Supertonic3ModelStore {
public:
    // `directory`: the cache root for the downloader; absent means its default.
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, ml::ComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);
    ~Supertonic3ModelStore();

    // Returns at once when loaded. Passes the downloader's errors on; throws
    // Supertonic3Error::modelFileNotFound (a bundle missing from the folder) or corruptedModel.
    void loadIfNeeded();

    Supertonic3Config config() const;
    // Each throws Supertonic3Error::notInitialized when not loaded.
    std::shared_ptr<const ml::Model> textEncoder() const;
    std::shared_ptr<const ml::Model> durationPredictor() const;
    std::shared_ptr<const ml::Model> vocoder() const;
    // The estimator for a latent of `latentLength` frames and the length it runs at: the length
    // itself for the dynamic options, else the smallest bucket that holds it. Throws
    // Supertonic3Error::inferenceFailed (stage "vector_estimator") for a length below 1 or beyond
    // the largest bucket, naming the keys of "tts.json" it follows from; notInitialized before a
    // load, and the bucket's load errors.
    std::pair<std::shared_ptr<const ml::Model>, int64_t> vectorEstimator(int64_t latentLength);
    // The repository folder, and its "unicode_indexer.json"; notInitialized before a load.
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    // Drops every model; the folder and the configuration stay.
    void unload();

    const Supertonic3VectorEstimator& vectorEstimatorOption() const { return veOption_; }
    ml::ComputeUnits computeUnits() const { return computeUnits_; }

private:

    std::shared_ptr<const ml::Model> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                               ml::ComputeUnits units) const;
    ml::ComputeUnits quantisedUnits(ml::ComputeUnits accelerated) const;
    Supertonic3Config readConfig(const std::filesystem::path& repoDir, Supertonic3Config current) const;

    const AppLogger logger_{"Supertonic3ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const ml::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const ml::Model> textEncoderModel_;
    std::shared_ptr<const ml::Model> durationPredictorModel_;
    std::shared_ptr<const ml::Model> vocoderModel_;
    std::shared_ptr<const ml::Model> vectorEstimatorModel_;
    std::map<int64_t, std::shared_ptr<const ml::Model>> bucketModels_;
    Supertonic3Config config_;
};

}  // namespace sonalith
