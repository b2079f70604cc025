/*
 * Loads the offline Sortformer model, either from a path or from the model hub, and runs it one
 * window at a time. The constructor allocates the aligned "mel" [1, 128, 3072] Float32 input and
 * the "mel_length" Int32 input once. `runOffline` refills both for each window, predicts, checks
 * "speaker_preds" and returns its values. Because every window reuses the same input buffers, two
 * windows on the same value or its copies must not overlap in time.
 */
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModelFiles.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;

// The logger is created on first use and shared by every load.
const AppLogger& logger() {
    static const AppLogger value("OfflineSortformerModels");
    return value;
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<const ml::Model> main, double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), config_(config) {
    // This optimizer serves only to allocate the two input arrays.
    const ANEMemoryOptimizer pool;
    melArray_ = pool.createAlignedArray(
        {1, OfflineSortformerConfig::melFeatures, OfflineSortformerConfig::windowMelFrames()},
        ml::MultiArrayDataType::Float32);
    melLengthArray_ = pool.createAlignedArray({1}, ml::MultiArrayDataType::Int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      ml::ComputeUnits computeUnits) {
    const auto start = Clock::now();
    const ml::ModelConfiguration configuration{.computeUnits = computeUnits};
    auto model = modelPath.extension() == ".mlmodelc" ? ml::Model::load(modelPath, configuration)
                                                      : sortformer::loadCompilingPackage(modelPath, configuration);
    // For a package, the measured time includes compiling it as well as loading it.
    const double seconds = sortformer::secondsSince(start);
    logger().info("Loaded offline Sortformer model in " + fixedDecimalText(seconds, 2) +
                  "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), seconds);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    ml::ComputeUnits computeUnits, ProgressHandler progressHandler) {
    const auto start = Clock::now();
    const std::filesystem::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + bundle + "...");
    const ModelHub::ModelMap models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, bundle,
                                                           std::move(progressHandler));
    const auto found = models.find(bundle);
    // A bundle missing from the returned map, or mapped to a null model, is reported as a load
    // failure.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    }
    const double seconds = sortformer::secondsSince(start);
    logger().info("Offline Sortformer model loaded from HuggingFace in " + fixedDecimalText(seconds, 2) + "s");
    return OfflineSortformerModels(config, found->second, seconds);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor, int validMelFrames) const {
    constexpr int window = OfflineSortformerConfig::windowMelFrames();
    constexpr int bands = OfflineSortformerConfig::melFeatures;
    const int available = static_cast<int>(melTimeMajor.size() / bands);
    // Only whole frames the span actually holds are used, kept within 0 to 3072. For example, 1000
    // × 128 values with `validMelFrames` 3072 give 1000 frames.
    const int frames = std::clamp(std::min(validMelFrames, available), 0, window);
    // `mel` and `length` are used to write the buffers that the inputs below pass as `melArray_`
    // and `melLengthArray_`.
    ml::MultiArray mel = melArray_;
    float* out = mel.data<float>();
    const auto& strides = mel.strides();
    for (int b = 0; b < bands; ++b) {
        float* row = out + static_cast<std::ptrdiff_t>(b) * strides[1];
        // Time-major input is transposed into band-major rows; `strides[1]` steps from one band to
        // the next, and each row is written contiguously in time.
        for (int t = 0; t < frames; ++t) row[t] = melTimeMajor[static_cast<std::size_t>(t) * bands + static_cast<std::size_t>(b)];
        // The unused tail of each row is zeroed so that a short final window cannot see frames
        // left over from an earlier, longer window.
        std::fill(row + frames, row + window, 0.0f);
    }
    ml::MultiArray length = melLengthArray_;
    // "mel_length" tells the model how many leading frames are real.
    length.data<std::int32_t>()[0] = frames;
    const ZeroCopyFeatureProvider inputs({{"mel", melArray_}, {"mel_length", melLengthArray_}});
    const ml::DictionaryFeatureProvider outputs = compatPrediction(*mainModel_, inputs);
    // Every window's frames are merged from the output, so it must hold the whole window.
    const int64_t windowValues =
        int64_t{OfflineSortformerConfig::windowOutputFrames} * OfflineSortformerConfig::numSpeakers;
    // The output must hold at least a full window of 384 × 4 values. Too short an output maps to
    // `insufficientPredsLength`; any other fault maps to `inferenceFailed`.
    const ml::MultiArray& predictions =
        checkedOutput(outputs, "speaker_preds", outputTypes::float32, windowValues, [](const ModelOutputFault& fault) {
            return fault.kind == ModelOutputFault::Kind::tooShort
                       ? SortformerError::insufficientPredsLength(fault.description())
                       : SortformerError::inferenceFailed("Missing speaker_preds");
        });
    // The values come back frame-major, with 4 per frame, which is the layout `mergeWindow` reads.
    return floatValues(predictions);
}

}  // namespace sonalith
