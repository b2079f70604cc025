/*
 * Loads and caches the StyleTTS2 CoreML models behind one mutex. loadIfNeeded fetches the default
 * set, records the repository folder, loads all eight stages in kLoadOrder, and only then
 * publishes them; model, bertModel and samplerModel read from that cache. Inputs longer than the
 * default token limit switch BERT and the sampler to bucket-sized models, which are fetched and
 * loaded on first use. The mutex guards only map and path access, never downloads or loads. unload
 * drops every cached model but keeps the folder.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2ModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <array>
#include <chrono>

namespace sonalith {

namespace fs = std::filesystem;
using Units = ml::ComputeUnits;
using Stage = StyleTTS2ModelStore::Stage;

namespace {

constexpr std::array<Stage, 8> kLoadOrder = {Stage::textEncoder,       Stage::bert,
                                             Stage::refEncoder,        Stage::fusedDiffusionSampler,
                                             Stage::durationPredictor, Stage::fusedF0nHarSource,
                                             Stage::decoderPre,        Stage::decoderUpsample};

std::string bucketFile(Stage stage, int bucket) {
    // Every stage other than bert gets the sampler stem; for example, bert with bucket 128 gives
    // "bert_fp16_t128.mlmodelc".
    const char* stem = stage == Stage::bert ? "bert_fp16_t" : "fused_diffusion_sampler_fp16_t";
    return stem + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, Units computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2ModelStore::~StyleTTS2ModelStore() = default;

const char* StyleTTS2ModelStore::fileName(Stage stage) {
    switch (stage) {
    case Stage::textEncoder: return "text_encoder_fp16.mlmodelc";
    case Stage::bert: return "bert_fp16.mlmodelc";
    case Stage::refEncoder: return "ref_encoder_fp16.mlmodelc";
    case Stage::fusedDiffusionSampler: return "fused_diffusion_sampler_fp16.mlmodelc";
    case Stage::durationPredictor: return "duration_predictor_fp16.mlmodelc";
    case Stage::fusedF0nHarSource: return "fused_f0n_har_source.mlmodelc";
    case Stage::decoderPre: return "decoder_pre_fp16.mlmodelc";
    case Stage::decoderUpsample: return "decoder_upsample_fp16.mlmodelc";
    }
    // Reached only for a Stage value outside the listed enumerators.
    return "";
}

Units StyleTTS2ModelStore::unitsFor(Stage stage) const {
    // cpuOnly overrides every per-stage choice; stages not listed below run on the CPU even when
    // wider units are allowed.
    if (computeUnits_ == Units::cpuOnly) return Units::cpuOnly;
    switch (stage) {
    case Stage::bert:
    case Stage::fusedDiffusionSampler: return Units::all;
    case Stage::refEncoder: return Units::cpuAndGPU;
    case Stage::decoderPre: return Units::cpuAndNeuralEngine;
    default: return Units::cpuOnly;
    }
}

std::shared_ptr<const ml::Model> StyleTTS2ModelStore::load(const fs::path& folder, const std::string& name,
                                                           Units units) const {
    std::error_code ignored;
    // Checking first tells a missing file (modelFileNotFound) apart from one that exists but fails
    // to load (corruptedModel).
    if (!fs::exists(folder / name, ignored)) throw StyleTTS2Error::modelFileNotFound(name);
    std::shared_ptr<const ml::Model> model;
    try {
        model = ml::Model::load(folder / name, ml::ModelConfiguration{.computeUnits = units});
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(name, error.what());
    }
    logger_.info("Loaded " + name);
    return model;
}

void StyleTTS2ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // A present text encoder means a complete set was published, because models_ is assigned
        // the whole map at once.
        if (models_.contains(Stage::textEncoder)) return;
    }
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        std::lock_guard lock(mutex_);
        repoDirectory_ = folder;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    Bundles loaded;
    // A failure at any stage throws before the assignment below, so the store stays unloaded and
    // the next call retries.
    for (const Stage stage : kLoadOrder) loaded[stage] = load(folder, fileName(stage), unitsFor(stage));
    {
        // Only a complete set makes the store loaded: the text encoder is its mark.
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger_.info("StyleTTS2 default models loaded in " + fixedDecimalText(seconds, 2) + "s");
}

std::shared_ptr<const ml::Model> StyleTTS2ModelStore::model(Stage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw StyleTTS2Error::notInitialized();
    return found->second;
}

// Picks the first listed bucket size that is not below tokenCount; a count above every size throws
// noBucketAvailable.
int StyleTTS2ModelStore::resolveBucket(int64_t tokenCount) {
    for (int bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (bucket >= tokenCount) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

std::shared_ptr<const ml::Model> StyleTTS2ModelStore::bucketModel(int64_t tokenCount, Stage stage, Buckets& loaded) {
    // Up to defaultBertTokens, the stage's default model serves; model throws notInitialized if
    // loadIfNeeded has not run.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return model(stage);
    const int bucket = resolveBucket(tokenCount);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = loaded.find(bucket); found != loaded.end()) return found->second;
        // Bucket models sit beside the default ones, so the folder recorded by loadIfNeeded is
        // required.
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        folder = *repoDirectory_;
    }
    StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
    // Bucket models use all compute units unless the store is CPU-only, whatever the stage.
    auto model = load(folder, bucketFile(stage, bucket), computeUnits_ == Units::cpuOnly ? Units::cpuOnly : Units::all);
    std::lock_guard lock(mutex_);
    // loaded is the BERT or sampler map passed in, so each stage keeps its own cache keyed by
    // bucket size.
    loaded[bucket] = model;
    return model;
}

std::shared_ptr<const ml::Model> StyleTTS2ModelStore::bertModel(int64_t tokenCount) {
    return bucketModel(tokenCount, Stage::bert, bucketBertModels_);
}

std::shared_ptr<const ml::Model> StyleTTS2ModelStore::samplerModel(int64_t tokenCount) {
    return bucketModel(tokenCount, Stage::fusedDiffusionSampler, bucketSamplerModels_);
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    // It is set before the models load, so it is available even after a failed load, and unload
    // keeps it.
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    // Models already handed out stay alive through their shared_ptrs; model throws notInitialized
    // until loadIfNeeded runs again.
    models_.clear();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace sonalith
