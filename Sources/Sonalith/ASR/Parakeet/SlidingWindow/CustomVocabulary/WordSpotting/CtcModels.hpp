#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace sonalith {

// A loaded CTC model bundle of context biasing: a mel-spectrogram model that turns 16 kHz audio
// into features and an audio encoder with a CTC head that turns them into per-frame token
// logits, with the bundle's token vocabulary ("vocab.json": decimal ids to texts).
//
// A bundle folder holds "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json" and
// "tokenizer.json". Every operation that goes through the model hub works in the variant's
// repository folder for the folder it is given (the folder itself when it already bears the
// repository's folder name, else that sibling): download, forced removal, models and
// vocabulary alike, so one folder always holds one set. `loadDirect` reads any folder as it is.
//
// An immutable value; copies share the loaded models, which any thread may run. Errors:
// AsrModelsError (modelNotFound, loadingFailed), the hub's DownloadError and the runtime's
// ModelError unchanged, CancellationError when `stop` is requested (nothing is deleted then).
struct CtcModels {
    std::shared_ptr<ml::Model> melSpectrogram;
    std::shared_ptr<ml::Model> encoder;
    ml::ModelConfiguration configuration;
    std::unordered_map<int64_t, std::string> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // The models directory joined with the variant's repository folder name; creates nothing.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // True when both model bundles and "vocab.json" exist in `folder` (nothing is opened).
    static bool modelsExist(const std::filesystem::path& folder);
    // Fetches what is missing (everything again with `force`, after deleting the repository
    // folder), proves that each model loads, and returns the repository folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                          bool force = false, std::stop_token stop = {});
    // Loads through the model hub, fetching missing files unless offline, and deleting and
    // fetching the repository folder once when a model does not load.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant, std::stop_token stop = {});
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                     std::stop_token stop = {});
    // Loads `folder` as it is: no hub, no network, no retry, nothing deleted. A bundle that does
    // not load is compiled as a model package into a temporary folder, loaded from there, and
    // the temporary folder removed.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    // Compute units cpuAndNeuralEngine, low-precision accumulation allowed.
    static ml::ModelConfiguration defaultConfiguration();
    // `<folder>/vocab.json`: an object of decimal ids (optional sign) to texts; other member
    // names are skipped. modelNotFound when absent; loadingFailed naming the file when it is not
    // JSON or not an object of texts; read errors as std::filesystem::filesystem_error.
    static std::unordered_map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonalith
