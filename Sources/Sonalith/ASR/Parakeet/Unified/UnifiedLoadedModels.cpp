/*
 * Loads the four parts of a unified recogniser, chooses the compute configurations, runs the
 * encoder on one window's mel features, and locates and checks the model folder. The decoder and
 * joint networks always load CPU-only, while the encoder takes the configuration passed in,
 * normally from encoderConfiguration. encode turns one padded window into encoder frames and a
 * valid-frame count clamped to the output's time axis.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedLoadedModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <algorithm>

namespace sonalith {

namespace fs = std::filesystem;
namespace names = ModelNames::ParakeetUnified;

ml::ModelConfiguration UnifiedLoadedModels::defaultConfiguration() {
    return {.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine, .allowLowPrecisionAccumulationOnGPU = true};
}

ml::ModelConfiguration UnifiedLoadedModels::encoderConfiguration(UnifiedEncoderPrecision precision,
                                                             const ml::ModelConfiguration& configuration) {
    // This returns a new configuration, so the given one's other settings are dropped for the int8
    // encoder in this case.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == ml::ComputeUnits::all) {
        return {.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine};
    }
    return configuration;
}

UnifiedLoadedModels UnifiedLoadedModels::load(const fs::path& folder, const std::string& encoderFile,
                                      const ml::ModelConfiguration& encoderConfiguration) {
    const ml::ModelConfiguration cpuOnly{.computeUnits = ml::ComputeUnits::cpuOnly};
    // The set is filled one field at a time, so a throw from any load discards it before it is
    // returned.
    UnifiedLoadedModels set;
    set.encoder = ml::Model::load(folder / encoderFile, encoderConfiguration);
    set.decoder = ml::Model::load(folder / names::decoderFile, cpuOnly);
    set.jointDecision = ml::Model::load(folder / names::jointDecisionFile, cpuOnly);
    set.tokenizer = std::make_shared<const Tokenizer>(folder / names::vocab);
    return set;
}

UnifiedLoadedModels::EncodedWindow UnifiedLoadedModels::encode(UnifiedMelExtractor& mel, std::span<const float> window,
                                                              int64_t validCount) const {
    // Features are computed from the whole padded window, with validCount marking how many samples
    // are real.
    auto features = mel.features(window, validCount);
    const auto output = encoder->prediction(
        UnifiedEncoderFeatureProvider({"mel", "mel_length"}, std::move(features.mel), std::move(features.length)));
    const std::string failure = "Unified encoder failed to produce output";
    // Both outputs are looked up by name and element type, and every failure throws
    // processingFailed with the same message.
    const ml::MultiArray* encoded =
        &checkedOutput(output, "encoder", outputTypes::floats, 1, failure, ASRError::processingFailed);
    const ml::MultiArray* encodedLength =
        &checkedOutput(output, "encoder_length", outputTypes::int32, 1, failure, ASRError::processingFailed);
    // The encoder output must have rank 3, so shape()[2] is its frame count T.
    if (encoded->shape().size() != 3) throw ASRError::processingFailed(failure);
    // encoder_length is clamped to [0, T]. For example, 200 with T = 188 gives 188, and a negative
    // value gives 0.
    return {*encoded, std::clamp<int64_t>(static_cast<int64_t>((*encodedLength)[0]), 0, encoded->shape()[2])};
}

fs::path UnifiedLoadedModels::baseFolder(const std::optional<fs::path>& base) {
    return base.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
}

fs::path UnifiedLoadedModels::modelFolder(const std::optional<fs::path>& base) {
    return baseFolder(base) / Repo(Repo::parakeetUnified).folderName();
}

bool UnifiedLoadedModels::isComplete(const fs::path& folder, const std::string& encoderFile) {
    // Only the existence of each file is checked, not its contents.
    for (const std::string_view name : {std::string_view(encoderFile), names::decoderFile, names::jointDecisionFile, names::vocab}) {
        if (!fs::exists(folder / name)) return false;
    }
    return true;
}

}  // namespace sonalith
