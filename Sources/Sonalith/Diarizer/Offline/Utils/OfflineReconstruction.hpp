#pragma once

#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/SegmentationTypes.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// Embeds the audio between two times (seconds); nothing when it cannot.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

// Turns the clustering result back into time: every window's local activations are projected
// onto one global frame grid through the chunk assignment grid (window × local slot → speaker
// index, -2 for none), each frame gets as many speakers as its estimated speaker count, runs of
// frames become segments "S1", "S2", ..., close segments of one speaker merge, short ones go,
// and (when configured) overlaps are cut away. Optionally re-embeds stretches whose speaker had
// no vote at all. Segments closing on one frame are emitted in ascending speaker order, so the
// output is deterministic. Never fails; holds its settings and logger.
class OfflineReconstruction {
public:
    explicit OfflineReconstruction(OfflineDiarizerConfig config,
                                   AppLogger logger = AppLogger("OfflineReconstruction"));

    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;
    // Each speaker's mean segment embedding.
    std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

    // The steps after the runs, sorted by start (stable): neighbours of one speaker at most
    // `gapThreshold` apart become one; then short segments go and overlaps are cut away.
    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                   double gapThreshold) const;
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& sorted) const;

private:
    struct FrameGrid;

    FrameGrid project(const SegmentationOutput& segmentation, const std::vector<std::vector<int64_t>>& hardClusters,
                      int64_t speakerColumns) const;
    void applyZeroVoteReembed(std::vector<std::vector<int64_t>>& perFrameClusters,
                              const std::vector<int64_t>& speakerCountPerFrame,
                              const std::vector<std::vector<double>>& activationSums, double frameDuration,
                              const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;
    std::vector<TimedSpeakerSegment> runsToSegments(const std::vector<std::vector<int64_t>>& perFrameClusters,
                                                    const std::vector<std::vector<double>>& averaged,
                                                    double frameDuration,
                                                    const std::vector<std::vector<double>>& centroids) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace sonalith
