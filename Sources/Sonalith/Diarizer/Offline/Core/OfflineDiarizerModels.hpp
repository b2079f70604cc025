#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}

// The offline diarizer's loaded model set: segmentation, filter bank, embedding and PLDA
// projection, plus the PLDA psi vector and the seconds the load took. Loaded models are
// immutable and may be shared by any number of runs.
struct OfflineDiarizerModels {
    std::shared_ptr<const ml::Model> segmentationModel;
    std::shared_ptr<const ml::Model> fbankModel;
    std::shared_ptr<const ml::Model> embeddingModel;
    std::shared_ptr<const ml::Model> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0.0;  // seconds of the whole load, downloads and psi read included

    // The engine's models root, without a repository folder.
    static std::filesystem::path defaultModelsDirectory();

    // Loads "Segmentation", "Embedding" and "PldaRho" of the diarization repository's "offline"
    // variant with the configuration's compute units (all when none is given), then "FBank" on
    // the CPU only, through the model hub (which downloads what is missing and replaces a
    // damaged set), and reads the psi from "plda-parameters.json". When a hub call finds the set
    // replaced on disk, the whole set is loaded again, so every model is of the set now there.
    // `directory` is the models root that holds the repository folder.
    //
    // Throws the hub's errors unchanged; OfflineDiarizationError modelNotLoaded naming the first
    // model the hub did not return, the psi reader's errors, and DownloadError::setKeptChanging
    // when the set was replaced during each of three loads.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                      ProgressHandler progressHandler = {}, std::stop_token stop = {});

    // The psi vector from the first "plda-parameters.json" found in `directory`, then its
    // "speaker-diarization", "speaker-diarization-coreml" and "speaker-diarization-offline"
    // folders: tensors.psi.data_base64, Base64 (characters outside the alphabet skipped) of
    // little-endian Float32 values. Throws OfflineDiarizationError processingFailed when no file
    // exists, the path to the text is not there or does not decode, or it holds no whole value;
    // std::filesystem::filesystem_error when the file cannot be read; nlohmann's parse error.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

}  // namespace sonalith
