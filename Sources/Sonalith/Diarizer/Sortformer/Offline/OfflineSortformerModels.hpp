#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

namespace sonalith::ml {
class Model;
}

namespace sonalith {

// The offline Sortformer model and its two inputs ("mel" [1, 128, 3072] band-major and
// "mel_length"), made once and refilled for every window. Copies share model and arrays, so
// windows on one value or its copies must not overlap (the diarizer runs them under its lock).
class OfflineSortformerModels {
public:
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<const ml::Model> main,
                            double compilationDuration);

    // A path ending in ".mlmodelc" loads directly; anything else is compiled first.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        ml::ComputeUnits computeUnits = ml::ComputeUnits::all);
    static OfflineSortformerModels loadFromHuggingFace(
        const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        ml::ComputeUnits computeUnits = ml::ComputeUnits::all, ProgressHandler progressHandler = {});

    // One window of time-major features (`validMelFrames` frames, at most a window's worth used):
    // the "speaker_preds" values, frame-major. Throws `SortformerError::inferenceFailed` when the
    // output is missing; prediction errors are passed on.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, int validMelFrames) const;

    const OfflineSortformerConfig& config() const { return config_; }
    double compilationDuration() const { return compilationDuration_; }
    const ml::MultiArray& melArray() const { return melArray_; }
    const ml::MultiArray& melLengthArray() const { return melLengthArray_; }

private:
    std::shared_ptr<const ml::Model> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    ml::MultiArray melArray_;
    ml::MultiArray melLengthArray_;
};

}  // namespace sonalith
