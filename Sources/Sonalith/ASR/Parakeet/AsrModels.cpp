/*
 * Gives AsrModels its locations, existence checks and runtime configurations; nothing here opens a
 * model. Every directory is first stripped of trailing separators, so "models/v3/" and "models/v3"
 * yield the same filename and parent. The version folder is that parent joined with the
 * repository's folder name. The one-argument modelsExist first guesses the version from the
 * folder's own name, then runs the full check.
 */
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"

#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace sonalith {
namespace {

std::string lowercased(std::string text) {
    // tolower needs a value representable as unsigned char, so each char is converted first; this
    // prevents a negative char from reaching tolower.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "models/v3/" names the same folder as "models/v3".
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& directory) {
    std::filesystem::path normalized = directory;
    // An empty filename means a trailing separator: "models/v3/" gives parent "models/v3", and the
    // loop then stops. The root test keeps "/" from looping, and an empty path stays empty.
    while (!normalized.empty() && normalized.filename().empty() && normalized != normalized.root_path()) {
        normalized = normalized.parent_path();
    }
    return normalized;
}

// The first version whose folder marker occurs in the folder's own name; v3 when none does.
// The folders above it are the user's to name ("~/parakeet-tdt-ctc-110m-data/..."), and say
// nothing about the set inside.
AsrModelVersion guessVersion(const std::filesystem::path& directory) {
    // The first match wins, so this order decides the result when a folder name contains more than
    // one marker.
    static constexpr std::array<AsrModelVersion, 4> markerOrder = {
        AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa};
    const std::string name = lowercased(withoutTrailingSeparator(directory).filename().string());
    for (AsrModelVersion version : markerOrder) {
        // Both sides are lowercased, so "Parakeet-JA" matches like "parakeet-ja".
        if (name.find(lowercased(AsrModelFiles::folderMarker(version))) != std::string::npos) {
            return version;
        }
    }
    return AsrModelVersion::v3;
}

}  // namespace

const AppLogger& AsrModels::logger() {
    // Function-local static: built once, on the first call, and shared by every caller afterwards.
    static const AppLogger instance("AsrModels");
    return instance;
}

const ModelNames::NameSet& AsrModels::requiredModelNames() {
    return ModelNames::ASR::requiredModels();
}

std::filesystem::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(AsrModelFiles::repository(version));
}

std::filesystem::path AsrModels::versionFolder(const std::filesystem::path& directory, AsrModelVersion version) {
    // The directory's own last component is replaced, not descended into. For example,
    // "/m/anything/" becomes "/m" joined with the repository folder name.
    return withoutTrailingSeparator(directory).parent_path() / AsrModelFiles::repository(version).folderName();
}

bool AsrModels::modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    const std::filesystem::path folder = versionFolder(directory, version);
    // With the error_code overload, exists reports false instead of throwing, so an unreadable
    // path counts as missing. The code shares one error across calls and never reads it.
    std::error_code error;
    for (const std::string& name : AsrModelFiles::requiredModels(version, encoderPrecision)) {
        if (!std::filesystem::exists(folder / name, error)) {
            return false;
        }
    }
    // The vocabulary is checked after every required model, so an early false skips this check.
    return std::filesystem::exists(folder / AsrModelFiles::vocabularyFile(version), error);
}

bool AsrModels::modelsExist(const std::filesystem::path& directory) {
    // Without a precision argument, the int8 encoder file is assumed.
    return modelsExist(directory, guessVersion(directory), ParakeetEncoderPrecision::int8);
}

ml::ModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
}

ml::ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    ml::ModelConfiguration configuration;
    // Only the presence of "CI" matters; even an empty value selects cpuOnly.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine;
    // Only compute units and this flag are set; every other field keeps the configuration's
    // default.
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

ml::PredictionOptions AsrModels::optimizedPredictionOptions() {
    return {};
}

}  // namespace sonalith
