#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

namespace sonalith::ml {
class Model;
}

namespace sonalith {

class ANEMemoryOptimizer;

// The streaming Sortformer model set: one main model that runs a whole chunk step (features of
// one chunk with the speaker cache and FIFO of embeddings in; probabilities of cache, FIFO and
// chunk frames and the chunk's own embeddings out), and its six input arrays, made once (64-byte
// aligned) and overwritten by every step.
//
// Copies share the model and the arrays: steps on one value or its copies must never overlap
// (the diarizer runs them under its lock). Loading errors of the runtime, the hub and the
// registry are passed on; missing outputs throw `SortformerError::inferenceFailed`.
class SortformerModels {
public:
    // The chunk settings the model was exported with, from its metadata.
    struct EmbeddedConfig {
        int chunkLen = 0;
        int chunkLeftContext = 0;
        int chunkRightContext = 0;
        int fifoLen = 0;
        int spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };
    struct MainModelOutput {
        std::vector<float> predictions;      // cache, FIFO, then chunk frames; numSpeakers a frame
        std::vector<float> chunkEmbeddings;  // preEncoderDims a frame, as the model returned them
        int chunkLength = 0;                 // valid pre-encoder frames of the chunk
    };

    SortformerModels(const SortformerConfig& config, std::shared_ptr<const ml::Model> main,
                     double compilationDuration);

    // Compiles the model package (or model file) at `mainModelPath` and loads it.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<ml::ComputeUnits> computeUnits = std::nullopt);
    // Loads the configuration's variant and precision through the model hub, from `cacheDirectory`
    // or the shared models root, downloading what is missing.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                std::optional<ml::ComputeUnits> computeUnits = std::nullopt,
                                                ProgressHandler progressHandler = {});

    static ml::ModelConfiguration defaultConfiguration();
    // CPU only for fp16 high-context variants on a machine under 8 GiB, all units otherwise.
    static ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    static ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config, std::uint64_t physicalMemoryBytes);
    // The five chunk keys of the model's metadata; none when one is missing or not a decimal integer.
    static std::optional<EmbeddedConfig> embeddedConfig(const std::map<std::string, std::string>& userMetadata);
    std::optional<EmbeddedConfig> embeddedConfig() const;

    MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                                 int spkcacheLength, std::span<const float> fifo, int fifoLength) const;

    const ml::Model& mainModel() const { return *mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    // The arrays of the last step's inputs, for inspection.
    const ml::MultiArray& chunkArray() const { return chunkArray_; }
    const ml::MultiArray& chunkLengthArray() const { return chunkLengthArray_; }
    const ml::MultiArray& fifoArray() const { return fifoArray_; }
    const ml::MultiArray& spkcacheArray() const { return spkcacheArray_; }

private:
    std::shared_ptr<const ml::Model> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    ml::MultiArray chunkArray_;
    ml::MultiArray chunkLengthArray_;
    ml::MultiArray fifoArray_;
    ml::MultiArray fifoLengthArray_;
    ml::MultiArray spkcacheArray_;
    ml::MultiArray spkcacheLengthArray_;
};

}  // namespace sonalith
