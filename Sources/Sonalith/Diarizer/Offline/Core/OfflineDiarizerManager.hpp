#pragma once

#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineStages.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

namespace sonalith {

class AudioSampleSource;

// Finds who spoke when in a whole recording: sliding-window segmentation and embedding
// extraction run side by side, then agglomerative clustering refined by VBx (within the settings'
// speaker-count bounds), speaker centroids, reconstruction into "S1", "S2", … segments and a
// speaker database, an optional embedding export and per-window embeddings, and stage timings.
//
// Models: `prepareModels` downloads (when missing), loads and warms up the offline set;
// `initialize` hands over a set loaded elsewhere. A run loads the default set first when none is
// held. Loading and `initialize` must not overlap other calls on the same manager; runs only read
// it, so several may overlap. The progress callback is called from the segmentation thread.
//
// Errors: the settings' validate() error before anything else; OfflineDiarizationError
// modelNotLoaded ("offline-diarizer") without a model set, noSpeechDetected without any
// embedding; load, audio, stage and export errors unchanged. A file's temporary decoded copy is
// removed whatever the outcome.
class OfflineDiarizerManager {
public:
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    // Replaces the held model set; no warm-up.
    void initialize(OfflineDiarizerModels models);

    // Ensures a loaded set: skipped when one is held and `forceRedownload` is false. A forced
    // reload first removes the repository folder. A failed load is retried once after removing
    // the folder, except in offline mode or after a cancellation (what was there could not be
    // fetched again). A held set is replaced only by a successful load. `directory` is the models
    // root (the default one when none).
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false, std::stop_token stop = {});

    // Samples at the configured sample rate (moved in, not copied, when the caller hands them over).
    DiarizationResult process(std::vector<float> audio, const OfflineProgressCallback& progressCallback = {});
    // An audio file of any readable format, decoded to the configured rate on disk.
    DiarizationResult process(const std::filesystem::path& audioFile, const OfflineProgressCallback& progressCallback = {});
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const OfflineProgressCallback& progressCallback = {});

    bool hasModels() const { return models_.has_value(); }

private:
    void store(OfflineDiarizerModels models);
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const ml::Model& segmentationModel) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonalith
