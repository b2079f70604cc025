/*
 * Loads the combined Sortformer model from a local package or from the model hub, chooses compute
 * units from variant, precision and host memory, and runs one streaming step. The constructor
 * allocates the input arrays once from the config; runMainModel fills them for each chunk, runs
 * the model and reads predictions, the valid embedding length and the embeddings, trying
 * alternative output names. embeddedConfig reads chunk and cache sizes from the model's metadata.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"

#include "Platform/Host/HostFacts.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModelFiles.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace sonalith {

namespace {

using ml::MultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Created on first use and shared by every call in this file.
const AppLogger& logger() {
    static const AppLogger value("SortformerModels");
    return value;
}

// The whole string must be a decimal int: "+5" reads 5, while "+", "+-5", " 5", "5x", the empty
// string and values outside int range give none.
std::optional<int> decimalInteger(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    // A leading plus reads as its number; the parser itself takes only a minus.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Enum case names for the log; the return after the switch covers a value outside the listed
// cases.
std::string caseName(ModelNames::Sortformer::Variant variant) {
    using Variant = ModelNames::Sortformer::Variant;
    switch (variant) {
    case Variant::fastV2: return "fastV2";
    case Variant::fastV2_1: return "fastV2_1";
    case Variant::balancedV2: return "balancedV2";
    case Variant::balancedV2_1: return "balancedV2_1";
    case Variant::highContextV2: return "highContextV2";
    case Variant::highContextV2_1: return "highContextV2_1";
    case Variant::efficientV2_1: return "efficientV2_1";
    }
    return "fastV2_1";
}

}  // namespace

// Every input array is allocated once here, sized by config, and reused by each runMainModel call;
// the chunk array holds chunkMelFrames frames of melFeatures values.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<const ml::Model> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    const ANEMemoryOptimizer& pool = *memoryOptimizer_;
    chunkArray_ = pool.createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures},
                                          MultiArrayDataType::Float32);
    chunkLengthArray_ = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
    fifoArray_ = pool.createAlignedArray({1, config.fifoLen, SortformerConfig::preEncoderDims},
                                         MultiArrayDataType::Float32);
    fifoLengthArray_ = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
    spkcacheArray_ = pool.createAlignedArray({1, config.spkcacheLen, SortformerConfig::preEncoderDims},
                                             MultiArrayDataType::Float32);
    spkcacheLengthArray_ = pool.createAlignedArray({1}, MultiArrayDataType::Int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<ml::ComputeUnits> computeUnits) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = Clock::now();
    logger().info("Compiling main model...");
    // Explicit compute units win; otherwise recommendedComputeUnits chooses from variant,
    // precision and memory.
    const ml::ModelConfiguration configuration{.computeUnits =
                                                   computeUnits.value_or(recommendedComputeUnits(config))};
    auto model = sortformer::loadCompilingPackage(mainModelPath, configuration);
    logger().info("Loaded main Sortformer model (computeUnits=" +
                  std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
    // The measured time includes compiling and is stored as compilationDuration_.
    const double seconds = sortformer::secondsSince(start);
    logger().info("Models loaded in " + fixedDecimalText(seconds, 2) + "s");
    return SortformerModels(config, std::move(model), seconds);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<ml::ComputeUnits> computeUnits,
                                                       ProgressHandler progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = Clock::now();
    const std::filesystem::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // The hub file name needs a variant, so a config without one fails before any download.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string fileName = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
    const ml::ComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
    const ModelHub::ModelMap models =
        ModelHub::loadModels(Repo::sortformer, {fileName}, directory, units, fileName, std::move(progressHandler));
    const auto found = models.find(fileName);
    // A missing entry and a null model both count as a failed load.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double seconds = sortformer::secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + fixedDecimalText(seconds, 2) + "s");
    return SortformerModels(config, found->second, seconds);
}

ml::ModelConfiguration SortformerModels::defaultConfiguration() {
    // Any value of the CI variable, even an empty one, selects CPU and Neural Engine; otherwise
    // all units.
    const bool onCi = std::getenv("CI") != nullptr;
    return ml::ModelConfiguration{.computeUnits = onCi ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all,
                                  .allowLowPrecisionAccumulationOnGPU = true};
}

ml::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, host::currentHostFacts().physicalMemoryBytes);
}

ml::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                           std::uint64_t physicalMemoryBytes) {
    using Variant = ModelNames::Sortformer::Variant;
    // Only the high-context variants at fp16 with under 8 GiB of memory drop to CPU only: e.g. 6
    // GiB gives cpuOnly, exactly 8 GiB gives all, and any other variant or precision gives all at
    // once.
    const bool isHighContext =
        config.modelVariant == Variant::highContextV2 || config.modelVariant == Variant::highContextV2_1;
    if (!isHighContext || config.precision != ModelNames::Sortformer::ModelPrecision::fp16) return ml::ComputeUnits::all;
    const double gibibytes = static_cast<double>(physicalMemoryBytes) / static_cast<double>(1ULL << 30);
    if (gibibytes >= 8) return ml::ComputeUnits::all;
    logger().warning("Loading large fp16 " + caseName(*config.modelVariant) + " head on a " +
                     fixedDecimalText(gibibytes, 1) +
                     "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
                     "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
                     "computeUnits explicitly to override.");
    return ml::ComputeUnits::cpuOnly;
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig(
    const std::map<std::string, std::string>& userMetadata) {
    // All five keys must be present and parse, or the whole config is none; the values fill
    // EmbeddedConfig in key order.
    int values[5] = {};
    const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        const auto found = userMetadata.find(keys[i]);
        if (found == userMetadata.end()) return std::nullopt;
        const auto value = decimalInteger(found->second);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    return embeddedConfig(mainModel_->modelDescription().userMetadata);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int chunkLength,
                                                                 std::span<const float> spkcache, int spkcacheLength,
                                                                 std::span<const float> fifo, int fifoLength) const {
    // The arrays are handles: writing through copies fills the model's inputs in place.
    ml::MultiArray chunkInput = chunkArray_;
    ml::MultiArray fifoInput = fifoArray_;
    ml::MultiArray spkcacheInput = spkcacheArray_;
    ANEMemoryOptimizer::optimizedCopy(chunk, chunkInput, 0, true);
    ANEMemoryOptimizer::optimizedCopy(fifo, fifoInput, 0, true);
    ANEMemoryOptimizer::optimizedCopy(spkcache, spkcacheInput, 0, true);
    // Every call writes the same member arrays, so two calls must not overlap; the diarizer makes
    // them under its lock.
    ml::MultiArray lengths[3] = {chunkLengthArray_, fifoLengthArray_, spkcacheLengthArray_};
    lengths[0].data<std::int32_t>()[0] = chunkLength;
    lengths[1].data<std::int32_t>()[0] = fifoLength;
    lengths[2].data<std::int32_t>()[0] = spkcacheLength;

    // The provider is built from the member arrays themselves, which now hold the values copied
    // above.
    const ZeroCopyFeatureProvider inputs({{"chunk", chunkArray_},
                                          {"chunk_lengths", chunkLengthArray_},
                                          {"spkcache", spkcacheArray_},
                                          {"spkcache_lengths", spkcacheLengthArray_},
                                          {"fifo", fifoArray_},
                                          {"fifo_lengths", fifoLengthArray_}});
    const ml::DictionaryFeatureProvider outputs = compatPrediction(*mainModel_, inputs);

    using sortformer::floatOutput;
    // Predictions come back flat; the _out name is tried first, then the plain one.
    auto predictions = floatOutput(outputs, "speaker_preds_out");
    if (!predictions) predictions = floatOutput(outputs, "speaker_preds");
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    auto length = sortformer::firstIntOutput(outputs, "chunk_pre_encoder_lengths_out");
    if (!length) length = sortformer::firstIntOutput(outputs, "chunk_pre_encoder_lengths");
    if (!length) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    auto embeddings = floatOutput(outputs, "chunk_pre_encoder_embs_out");
    if (!embeddings) embeddings = floatOutput(outputs, "chunk_pre_encoder_embs");
    // Embeddings are also accepted as Float16 under the _out name and come back from floatOutput
    // as floats.
    if (!embeddings) embeddings = floatOutput(outputs, "chunk_pre_encoder_embs_out", MultiArrayDataType::Float16);
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    // length is the count of valid embedding frames, which runChunkLocked uses to trim the
    // embeddings.
    return MainModelOutput{std::move(*predictions), std::move(*embeddings), *length};
}

}  // namespace sonalith
