#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

namespace sonalith::ml {
class Model;
}

namespace sonalith {

// Declared for callers that name the streaming diarizer's model family; it has no cases.
enum class CoreMLDiarizer {};

// The streaming diarizer's loaded models: the segmentation model ("pyannote_segmentation.mlmodelc",
// "audio" Float32 [1, 1, 160000] in, "segments" Float32 [1, F, 7] out) and the speaker-embedding
// model ("wespeaker_v2.mlmodelc", "waveform" Float32 [3, 160000] and "mask" Float32 [3, F] in,
// "embedding" Float32 [3, 256] out), with the seconds it took to obtain them.
//
// An immutable value once made; copies share the loaded models, which any thread may use.
struct DiarizerModels {
    std::shared_ptr<const ml::Model> segmentationModel;
    std::shared_ptr<const ml::Model> embeddingModel;
    double compilationDuration = 0;  // seconds, including any download, purge and retry

    // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static const std::set<std::string>& requiredModelNames();

    // Loads both bundles from the repository folder "speaker-diarization" beside `to` (the models
    // root is `to` without its last component, so `to` = /x/y/custom loads /x/y/speaker-diarization),
    // fetching the repository when a bundle is missing. A failed load deletes that repository
    // folder (never a folder a symbolic link points to) and fetches and loads once more, except in
    // offline mode or after cancellation, which delete nothing. `to` defaults to
    // `defaultModelsDirectory()`; only the configuration's compute units reach the loader.
    // Throws the loader's error (`DownloadError`, `ModelError`, `ModelCacheError`,
    // `CancellationError`), or `DiarizerError::modelDownloadFailed` when a bundle is not among
    // the loaded models.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                   ProgressHandler progressHandler = {}, std::stop_token stop = {});
    // `download` from `from`, or from the default directory.
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                               ProgressHandler progressHandler = {}, std::stop_token stop = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                           ProgressHandler progressHandler = {}, std::stop_token stop = {});

    // Two compiled bundles anywhere on disk, loaded with the whole configuration; no catalogue,
    // download or retry. The load error is thrown unchanged (the embedding model is not tried
    // after a failed segmentation model).
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);

    // The models directory followed by "speaker-diarization".
    static std::filesystem::path defaultModelsDirectory();

    // Low-precision accumulation allowed; all compute units, or CPU and Neural Engine when the
    // environment holds "CI" (any value, even empty).
    static ml::ModelConfiguration defaultConfiguration();
};

}  // namespace sonalith
