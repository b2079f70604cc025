#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Sonalith/Diarizer/DiarizerTimeline.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

class AudioMelSpectrogram;

// Diarizes whole recordings with the offline Sortformer model: the log-mel features are cut into
// overlapping windows of 3,072 mel frames, each window's slots are matched to the slots found so
// far over the overlap (`SortformerSpeakerStitcher`), overlapping frames are averaged, and the
// stitched probabilities become a finished timeline, new for every run.
//
// Thread-safe: one lock serialises runs and the installing of models (loading runs outside it).
// Throws `SortformerError::notInitialized` without a model, and passes on conversion, file,
// prediction and timeline errors; a failed window ends the run with no timeline.
class OfflineSortformerDiarizer {
public:
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    ~OfflineSortformerDiarizer();

    void initialize(const std::filesystem::path& modelPath, ml::ComputeUnits computeUnits = ml::ComputeUnits::all);
    void initializeFromHuggingFace(ml::ComputeUnits computeUnits = ml::ComputeUnits::all,
                                   ProgressHandler progressHandler = {});
    void initialize(OfflineSortformerModels models);

    bool isAvailable() const;
    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }

    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

private:
    std::vector<float> stitchWindowsLocked(const std::vector<float>& features, int melFrames);

    AppLogger logger_;
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonalith
