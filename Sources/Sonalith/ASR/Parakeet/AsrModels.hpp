#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace sonalith {

// One loaded Parakeet model set: its models, the configuration they were loaded with, the
// token vocabulary and the version.
//
// The models are shared, immutable objects: copying an AsrModels copies references, so the
// recogniser's worker clones run the same loaded models, from any number of threads at once.
// Nothing is checked on construction; `load` is the way to get a complete set.
//
// Every operation that takes a directory D for a version V works in the version folder: D's
// parent joined with V's repository folder name, never in D itself.
struct AsrModels {
    std::shared_ptr<ml::Model> encoder;       // null for tdtCtc110m (fused into the preprocessor)
    std::shared_ptr<ml::Model> preprocessor;
    std::shared_ptr<ml::Model> decoder;
    std::shared_ptr<ml::Model> joint;
    std::shared_ptr<ml::Model> ctcHead;       // only a tdtCtc110m set may carry one
    ml::ModelConfiguration configuration;
    TokenVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    // True when a separate encoder runs after the preprocessor (every version but tdtCtc110m).
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // The v2 required set, whatever version is in use.
    static const ModelNames::NameSet& requiredModelNames();

    // The models directory of the version's repository; creates nothing.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Whether every required model of the version and its vocabulary file exist in the version
    // folder of `directory`. Opens nothing.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The same with the version guessed from the folder marker in the folder's own name, not
    // its parents' (v3 when none matches), and the int8 encoder.
    static bool modelsExist(const std::filesystem::path& directory);

    // Low-precision accumulation allowed, compute units cpuAndNeuralEngine.
    static ml::ModelConfiguration defaultConfiguration();
    // cpuOnly when the environment holds "CI" (any value), else cpuAndNeuralEngine; the
    // environment is read on every call.
    static ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    // No output backings.
    static ml::PredictionOptions optimizedPredictionOptions();

    // Makes sure every file of the version is in the version folder of `to` (the default
    // folder when absent): fetches what is missing through the model hub, loads each model once
    // on trial, then fetches the vocabulary if the repository did not bring it. Returns the
    // target directory. With `force`, the version folder is removed first. Errors of the hub,
    // the registry address and the file system pass through unchanged.
    static std::filesystem::path download(std::optional<std::filesystem::path> to = std::nullopt, bool force = false,
                                          AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          ProgressHandler progressHandler = {});

    // Loads every model of the version through the model hub with its own compute units, reads
    // the vocabulary and returns the set. Each bundle is a hub call of its own; when one of them
    // finds the set replaced on disk (the hub's repair of a damaged bundle, or another process),
    // the whole set is loaded again, so every model returned is of the set now there.
    // AsrModelsError::loadingFailed / modelNotFound, DownloadError::setKeptChanging when the set
    // was replaced during each of three loads, or the hub's and the runtime's errors unchanged.
    static AsrModels load(const std::filesystem::path& directory,
                          std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                          ProgressHandler progressHandler = {});

    // `load` from the version's default folder with the int8 encoder.
    static AsrModels loadFromCache(std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                   ProgressHandler progressHandler = {});

    // `load` of v3 (int8) from `directory`, or from the default v3 folder when absent.
    static AsrModels loadWithAutoRecovery(std::optional<std::filesystem::path> directory = std::nullopt,
                                          std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                          std::optional<ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                          ProgressHandler progressHandler = {});

    // `download` without force, then `load` from the directory it returned.
    static AsrModels downloadAndLoad(std::optional<std::filesystem::path> to = std::nullopt,
                                     std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                     ProgressHandler progressHandler = {});

    // Loads every model of the installed default folder directly on the CPU and drops it; false
    // (with a log line) at the first problem. No download, no hub, nothing deleted.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);

    // Reads the version's vocabulary file from the version folder of `directory`: a JSON array
    // of strings (id = position) or an object of decimal-id keys to strings (other keys are
    // skipped). AsrModelsError::modelNotFound when the file is absent, loadingFailed otherwise.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);

    // The logger of every operation here (category "AsrModels").
    static const AppLogger& logger();

    // The version folder of `directory` for `version`.
    static std::filesystem::path versionFolder(const std::filesystem::path& directory, AsrModelVersion version);

private:
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDirectory);
};

}  // namespace sonalith
