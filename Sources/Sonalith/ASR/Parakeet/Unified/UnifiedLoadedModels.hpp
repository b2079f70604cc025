#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sonalith::ml {
class Model;
}

namespace sonalith {

class AppLogger;
class Tokenizer;
class UnifiedMelExtractor;

// The loaded models of one unified recogniser: an encoder build, the prediction and joint
// networks (on the CPU) and the "vocab.json" token table. Loaded models are immutable and shared.
struct UnifiedLoadedModels {
    std::shared_ptr<const ml::Model> encoder;
    std::shared_ptr<const ml::Model> decoder;
    std::shared_ptr<const ml::Model> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;

    struct EncodedWindow {
        ml::MultiArray encoded;   // [1, D, T]
        int64_t validFrames = 0;  // min(T, "encoder_length")
    };

    // The features of one window through the encoder. Throws ASRError::processingFailed("Unified
    // encoder failed to produce output") when "encoder" or "encoder_length" is missing, and the
    // runtime's errors as they come.
    EncodedWindow encode(UnifiedMelExtractor& mel, std::span<const float> window, int64_t validCount) const;

    // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
    static ml::ModelConfiguration defaultConfiguration();
    // The int8 build keeps off the GPU when every compute unit is asked for.
    static ml::ModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                       const ml::ModelConfiguration& configuration);

    // Loads `encoderFile`, the decoder, the joint and the vocabulary from `folder`, in that
    // order. Throws the runtime's and the tokenizer's errors; nothing is returned half-loaded.
    static UnifiedLoadedModels load(const std::filesystem::path& folder, const std::string& encoderFile,
                                const ml::ModelConfiguration& encoderConfiguration);

    // `base` (default: the models directory) joined with the unified repository's folder
    // ("parakeet-unified-en-0.6b").
    static std::filesystem::path modelFolder(const std::optional<std::filesystem::path>& base);
    static std::filesystem::path baseFolder(const std::optional<std::filesystem::path>& base);
    // Whether `folder` holds every file a load reads (an interrupted download leaves some out).
    static bool isComplete(const std::filesystem::path& folder, const std::string& encoderFile);
};

}  // namespace sonalith
