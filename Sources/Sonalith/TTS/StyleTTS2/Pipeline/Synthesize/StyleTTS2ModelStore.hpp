#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sonalith {

namespace ml {
class Model;
}

// The StyleTTS2 stages, one compiled model each: text encoder, bert, reference encoder, fused
// diffusion sampler, duration predictor, F0/noise/harmonic source, decoder front and decoder
// upsampler. Bert and the sampler also come in token buckets (64, 128, 256), fetched and loaded
// the first time a token count above 57 needs them, and kept.
//
// `loadIfNeeded` has the downloader put the default models in place and loads all eight, each
// with its stage's compute units (every one CPU only when the store's units are); the store
// takes them together after the last one loaded, so a load that fails part way leaves it empty.
//
// Thread-safe. No lock is held while fetching or loading: two overlapping loads both load and
// the later to finish wins. Loaded models are shared, immutable objects.
class StyleTTS2ModelStore {
public:
    enum class Stage { textEncoder, bert, refEncoder, fusedDiffusionSampler, durationPredictor, fusedF0nHarSource,
                       decoderPre, decoderUpsample };

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, ml::ComputeUnits computeUnits);
    ~StyleTTS2ModelStore();

    // Returns at once when loaded. Throws the downloader's errors, StyleTTS2Error::
    // modelFileNotFound (a bundle missing from the folder) and corruptedModel.
    void loadIfNeeded();

    // The stage's default model; notInitialized when not loaded.
    std::shared_ptr<const ml::Model> model(Stage stage) const;
    // Bert or the sampler for `tokenCount` tokens: the default model up to 57, else the smallest
    // bucket that holds them (noBucketAvailable above 256; notInitialized before a load).
    std::shared_ptr<const ml::Model> bertModel(int64_t tokenCount);
    std::shared_ptr<const ml::Model> samplerModel(int64_t tokenCount);
    // The first bucket of 64, 128, 256 holding `tokenCount`; noBucketAvailable beyond.
    static int resolveBucket(int64_t tokenCount);
    std::filesystem::path repoDir() const;
    void unload();

    static const char* fileName(Stage stage);
    ml::ComputeUnits unitsFor(Stage stage) const;

private:
    using Bundles = std::map<Stage, std::shared_ptr<const ml::Model>>;
    using Buckets = std::map<int, std::shared_ptr<const ml::Model>>;

    std::shared_ptr<const ml::Model> load(const std::filesystem::path& folder, const std::string& fileName,
                                          ml::ComputeUnits units) const;
    std::shared_ptr<const ml::Model> bucketModel(int64_t tokenCount, Stage stage, Buckets& loaded);

    const AppLogger logger_{"StyleTTS2ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const ml::ComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    Bundles models_;
    Buckets bucketBertModels_;
    Buckets bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonalith
