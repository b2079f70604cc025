#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// What a Parakeet transducer family supplies to the generic bundle loader, as static members:
//
//     struct MyFamily {
//         static constexpr int64_t blankTokenId = 1024;
//         static constexpr Repo modelRepo = Repo::parakeetJa;
//         static constexpr std::string_view familyName = "Parakeet JA";
//         static constexpr std::string_view logCategory = "ParakeetJa";
//         static constexpr std::string_view preprocessorModelName = "Preprocessor.mlmodelc";
//         static constexpr std::string_view encoderModelName = "Encoder.mlmodelc";   // int8 when supported
//         static constexpr std::string_view decoderModelName = "Decoder.mlmodelc";
//         static constexpr std::string_view vocabularyFileName = "vocab.json";
//         static constexpr std::optional<std::string_view> jointModelName = "Joint.mlmodelc";
//         static constexpr bool supportsInt8Encoder = true;
//         static constexpr std::optional<std::string_view> floatEncoderModelName = "EncoderFp32.mlmodelc";
//     };
template <typename Config>
concept ParakeetLanguageModelConfig = requires {
    { Config::blankTokenId } -> std::convertible_to<int64_t>;
    { Config::modelRepo } -> std::convertible_to<Repo>;
    { Config::familyName } -> std::convertible_to<std::string_view>;
    { Config::logCategory } -> std::convertible_to<std::string_view>;
    { Config::preprocessorModelName } -> std::convertible_to<std::string_view>;
    { Config::encoderModelName } -> std::convertible_to<std::string_view>;
    { Config::decoderModelName } -> std::convertible_to<std::string_view>;
    { Config::vocabularyFileName } -> std::convertible_to<std::string_view>;
    { Config::jointModelName } -> std::convertible_to<std::optional<std::string_view>>;
    { Config::supportsInt8Encoder } -> std::convertible_to<bool>;
    { Config::floatEncoderModelName } -> std::convertible_to<std::optional<std::string_view>>;
};

// A family's configuration as plain values, and the rules that depend only on it.
struct ParakeetModelFamily {
    int64_t blankTokenId = 0;
    Repo modelRepo = Repo::parakeetV3;
    std::string familyName;
    std::string logCategory;
    std::string preprocessorModelName;
    std::string encoderModelName;
    std::string decoderModelName;
    std::string vocabularyFileName;
    std::optional<std::string> jointModelName;
    bool supportsInt8Encoder = false;
    std::optional<std::string> floatEncoderModelName;

    template <ParakeetLanguageModelConfig Config>
    static ParakeetModelFamily of() {
        auto text = [](std::optional<std::string_view> name) {
            return name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
        };
        return {Config::blankTokenId,
                Config::modelRepo,
                std::string(Config::familyName),
                std::string(Config::logCategory),
                std::string(Config::preprocessorModelName),
                std::string(Config::encoderModelName),
                std::string(Config::decoderModelName),
                std::string(Config::vocabularyFileName),
                text(Config::jointModelName),
                Config::supportsInt8Encoder,
                text(Config::floatEncoderModelName)};
    }

    // The float encoder (or the int8 one when the family names no float file) when the family
    // offers a choice and int8 is not wanted; the encoder file otherwise.
    std::string chosenEncoder(bool useInt8Encoder) const;
    // "int8" or "fp32" by the file that is loaded when the family offers a choice, else "default".
    std::string encoderKind(const std::string& loadedEncoder) const;
    // Fetch order: preprocessor, decoder, chosen encoder, [other encoder,] [joint].
    std::vector<std::string> downloadModelNames(bool useInt8Encoder, bool downloadBothEncoders) const;
    // Load order: preprocessor, chosen encoder, decoder, [joint].
    std::vector<std::string> loadModelNames(bool useInt8Encoder) const;
    // The one folder that holds a set for a given folder: its parent joined with the
    // repository's folder name, which is where the model hub keeps the repository.
    std::filesystem::path setFolder(const std::filesystem::path& folder) const;
};

// A loaded model set of one family; immutable, copies share the models.
struct ParakeetLoadedModels {
    std::shared_ptr<ml::Model> preprocessor;
    std::shared_ptr<ml::Model> encoder;
    std::shared_ptr<ml::Model> decoder;
    std::shared_ptr<ml::Model> joint;  // null when the family has none
    ml::ModelConfiguration configuration;
    std::unordered_map<int64_t, std::string> vocabulary;
    int64_t blankId = 0;
};

// The family-independent work of the loader. Every operation that takes a folder works in
// `family.setFolder(folder)`: models, vocabulary, presence checks and forced removal alike.
namespace ParakeetBundleLoader {
bool modelsExist(const ParakeetModelFamily& family, const std::filesystem::path& folder);
std::filesystem::path download(const ParakeetModelFamily& family, std::optional<std::filesystem::path> to,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               ProgressHandler progressHandler);
ParakeetLoadedModels load(const ParakeetModelFamily& family, const std::filesystem::path& folder,
                          bool useInt8Encoder, std::optional<ml::ModelConfiguration> configuration,
                          ProgressHandler progressHandler);
// A JSON array of texts (id = position) or an object of decimal ids to texts (other names are
// skipped). AsrModelsError::modelNotFound naming the file when it is absent; loadingFailed when
// it has another shape; read errors unchanged.
std::unordered_map<int64_t, std::string> loadVocabulary(const ParakeetModelFamily& family,
                                                        const std::filesystem::path& folder);
// Compute units cpuAndNeuralEngine, low-precision accumulation allowed.
ml::ModelConfiguration defaultConfiguration();
}  // namespace ParakeetBundleLoader

// Finds, downloads, checks and loads the model set of one Parakeet family through the model hub
// (with its purge-and-retry), for library callers that bring their own family configuration.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : ParakeetLoadedModels {
    static ParakeetModelFamily family() { return ParakeetModelFamily::of<Config>(); }

    // The models directory joined with the repository's folder name; creates nothing.
    static std::filesystem::path defaultCacheDirectory();
    static bool modelsExist(const std::filesystem::path& folder) {
        return ParakeetBundleLoader::modelsExist(family(), folder);
    }
    // Fetches what is missing (everything again with `force`, after removing the set's own
    // folder) and returns the set's folder.
    static std::filesystem::path download(std::optional<std::filesystem::path> to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, ProgressHandler progressHandler = {}) {
        return ParakeetBundleLoader::download(family(), std::move(to), useInt8Encoder, downloadBothEncoders, force,
                                              std::move(progressHandler));
    }
    static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder = true,
                                       std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                       ProgressHandler progressHandler = {}) {
        return {ParakeetBundleLoader::load(family(), folder, useInt8Encoder, std::move(configuration),
                                           std::move(progressHandler))};
    }
    static ParakeetLanguageModels downloadAndLoad(std::optional<std::filesystem::path> to = std::nullopt,
                                                  bool useInt8Encoder = true,
                                                  std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                                  ProgressHandler progressHandler = {}) {
        const std::filesystem::path folder = download(std::move(to), useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, std::move(configuration), std::move(progressHandler));
    }
    static ml::ModelConfiguration defaultConfiguration() { return ParakeetBundleLoader::defaultConfiguration(); }
};

std::filesystem::path parakeetDefaultCacheDirectory(Repo repo);

template <ParakeetLanguageModelConfig Config>
std::filesystem::path ParakeetLanguageModels<Config>::defaultCacheDirectory() {
    return parakeetDefaultCacheDirectory(Config::modelRepo);
}

}  // namespace sonalith
