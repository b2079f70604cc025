/*
 * LSEENDModel loads a compiled model and decodes its metadata from the "config" entry of the user
 * metadata. loadFromHuggingFace first finds or downloads that model in a cache folder. predict
 * runs one stream's LSEENDInput under the model's lock, relying on the input's output backings for
 * the new state. It checks each state output and "probs", then copies the probability rows after
 * the warm-up into a flat vector. The lock serialises predictions on one model, while each input
 * carries its own recurrent state.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDModel.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <algorithm>

namespace sonalith {

namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    // Made once, on first use.
    static const AppLogger value("LS-EEND Model");
    return value;
}

std::string stridesText(const std::vector<int64_t>& strides) {
    std::string text = "[";
    // For example, {1, 8, 1} becomes "[1, 8, 1]" and an empty list "[]".
    for (std::size_t i = 0; i < strides.size(); ++i) text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

}  // namespace

LSEENDModel::LSEENDModel(const fs::path& modelPath, ml::ComputeUnits computeUnits)
    : model_(ml::Model::load(modelPath, ml::ModelConfiguration{.computeUnits = computeUnits})) {
    const auto& userMetadata = model_->modelDescription().userMetadata;
    const auto config = userMetadata.find("config");
    if (config == userMetadata.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    // Decode errors propagate, so a model with a bad config never finishes constructing.
    metadata_ = LSEENDMetadata::decode(config->second);
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              ml::ComputeUnits computeUnits, ProgressHandler) {
    const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    fs::create_directories(base);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoDir = base / repo.folderName();
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    // With repo subpath "sub" and file name "f", the relative path is "sub/f".
    const std::string relPath = repo.subPath() ? *repo.subPath() + "/" + fileName : fileName;
    const fs::path modelPath = repoDir / relPath;
    std::error_code error;
    // The error_code overload returns false on a filesystem error, so that case also triggers a
    // download. The second check throws if the model is still not there.
    if (!fs::exists(modelPath, error)) {
        logger().info("Models not found in cache at " + modelPath.string() + "; downloading " + relPath + "\u2026");
        ModelHub::downloadSubdirectory(repo, relPath, repoDir);
    }
    if (!fs::exists(modelPath, error)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelPath.string() +
                                                ". " + "Expected HF path: " + relPath);
    }
    return std::make_shared<LSEENDModel>(modelPath, computeUnits);
}

std::vector<float> LSEENDModel::predict(const LSEENDInput& input) const {
    std::lock_guard guard(lock_);
    const ml::DictionaryFeatureProvider outputs = model_->prediction(input, input.predictionOptions());
    // Outputs land in the input's backings, whose shapes the runtime holds them to; an output the
    // model does not produce would leave its backing stale, so each one must be there.
    const auto misread = [](const ModelOutputFault& fault) {
        return LSEENDError::inferenceFailed("LS-EEND " + fault.description());
    };
    for (auto named = LSEENDState::begin(); named != LSEENDState::end(); ++named) {
        (void)checkedOutput(outputs, named->output, outputTypes::any, 0, misread);
    }
    const ml::MultiArray& probs =
        checkedOutput(outputs, "probs", outputTypes::float32, metadata_.chunkSize * metadata_.maxSpeakers, misread);
    // Warm-up is clamped to 0…chunkSize. With chunkSize 10 and warm-up 2, 8 rows are returned;
    // warm-up 10 or more gives an empty result.
    const std::int64_t warmup = std::clamp<std::int64_t>(input.warmupFrames(), 0, metadata_.chunkSize);
    const std::int64_t rows = metadata_.chunkSize - warmup;
    const std::int64_t speakers = metadata_.maxSpeakers;
    if (rows < 1 || speakers < 1) return {};
    const auto& strides = probs.strides();
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           stridesText(strides) + ".");
    }
    // Rows may be padded. With strides {…, 16, 1} and 4 speakers, each row starts 16 floats after
    // the last and only its first 4 are copied; warm-up 2 starts the source 32 floats in.
    const std::int64_t rowStride = strides.size() > 1 ? strides[1] : speakers;
    std::vector<float> result(static_cast<std::size_t>(rows * speakers));
    const float* source = probs.data<float>() + warmup * rowStride;
    for (std::int64_t r = 0; r < rows; ++r) {
        std::copy_n(source + r * rowStride, speakers, result.begin() + r * speakers);
    }
    return result;
}

}  // namespace sonalith
