/*
 * Turns per-window segmentation weights and per-window cluster assignments back into timed speaker
 * segments. `project` lays every window frame onto one global frame grid and sums votes there;
 * `buildSegments` averages those votes, rounds each frame's mean weight total into a speaker
 * count, and picks that many speakers. It can optionally re-embed stretches where no speaker
 * voted, then feeds the per-frame choices through `runsToSegments`, `mergeSegments` and `sanitize`
 * (with `excludeOverlaps`) in that order. The only shared state is the settings and logger, which
 * every method reads and none changes.
 */
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include "Sonalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace sonalith {
namespace {

using Matrix = std::vector<std::vector<double>>;

// One open run of one speaker: `end` is one frame past its last frame, and `scoreSum`/`frameCount`
// gives the run's quality. `frameCount` starts at 1, so the mean never divides by zero.
struct Accumulator {
    double start = 0.0;
    double end = 0.0;
    double scoreSum = 0.0;
    int64_t frameCount = 0;
};

float clampedQuality(double quality) { return static_cast<float>(std::clamp(quality, 0.0, 1.0)); }

// Stable, so segments with equal starts keep the order they arrived in.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

// The speakers of a frame: the first `count` by averaged activation, largest first, lower index
// first among equals.
std::vector<int64_t> chooseSpeakers(const std::vector<double>& averaged, int64_t count) {
    if (count <= 0) return {};
    std::vector<int64_t> order(averaged.size());
    std::iota(order.begin(), order.end(), 0);
    // Ties keep the lower index because the sort is stable. For example, averaged {0.2, 0.7, 0.7}
    // with count 2 gives {1, 2}. Zero activations can still be chosen: {0, 0, 0} with count 1
    // gives {0}.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        return averaged[static_cast<size_t>(a)] > averaged[static_cast<size_t>(b)];
    });
    order.resize(std::min(order.size(), static_cast<size_t>(count)));
    return order;
}

}  // namespace

// `activationSums` holds each speaker's summed vote from the windows that voted for it, and
// `activationCounts` counts those windows. `countSums` holds the summed weight of every local
// slot, whether or not it has a speaker. `coverage` counts how many window frames landed on the
// grid frame.
struct OfflineReconstruction::FrameGrid {
    Matrix activationSums;                              // frames × speakers
    std::vector<std::vector<int64_t>> activationCounts;  // frames × speakers
    std::vector<double> countSums;
    std::vector<int64_t> coverage;
};

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {}

OfflineReconstruction::FrameGrid OfflineReconstruction::project(const SegmentationOutput& segmentation,
                                                                 const std::vector<std::vector<int64_t>>& hardClusters,
                                                                 int64_t speakerColumns) const {
    const double d = segmentation.frameDuration;
    // Falls back to k × window duration when `chunkOffsets` is shorter than the window count.
    const auto windowStart = [&](size_t k) {
        return k < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[k]
                                                    : config_.segmentation.windowDurationSeconds * static_cast<double>(k);
    };
    // The grid spans up to the latest window end, with at least one frame. For example, offsets 0
    // and 5, 40 frames and d = 0.25 give a latest end of 15 and 60 grid frames.
    double latestEnd = 0.0;
    for (size_t k = 0; k < static_cast<size_t>(segmentation.numChunks); ++k) {
        latestEnd = std::max(latestEnd, windowStart(k) + static_cast<double>(segmentation.numFrames) * d);
    }
    const auto frames = static_cast<size_t>(std::max(1.0, std::ceil(latestEnd / d)));
    const auto columns = static_cast<size_t>(speakerColumns);
    FrameGrid grid{Matrix(frames, std::vector<double>(columns, 0.0)),
                   std::vector<std::vector<int64_t>>(frames, std::vector<int64_t>(columns, 0)),
                   std::vector<double>(frames, 0.0), std::vector<int64_t>(frames, 0)};
    const size_t windows = std::min(static_cast<size_t>(segmentation.numChunks), segmentation.speakerWeights.size());
    for (size_t k = 0; k < windows; ++k) {
        const std::vector<std::vector<float>>& window = segmentation.speakerWeights[k];
        if (window.empty()) continue;
        // A window without a cluster row gets all -2, so it votes for nobody but still adds to
        // `countSums` and `coverage`.
        const std::vector<int64_t> row = k < hardClusters.size()
                                             ? hardClusters[k]
                                             : std::vector<int64_t>(static_cast<size_t>(segmentation.numSpeakers), -2);
        for (size_t i = 0; i < window.size(); ++i) {
            // Each local frame goes to the nearest global frame, clamped into the grid. For
            // example, window start 5, i = 3 and d = 0.25 give 23.
            const double position = std::round((windowStart(k) + static_cast<double>(i) * d) / d);
            const auto g = static_cast<size_t>(std::clamp(position, 0.0, static_cast<double>(frames - 1)));
            const std::vector<float>& weights = window[i];
            std::vector<double> votes(columns, 0.0);
            // Slots mapped to one speaker take the maximum, not the sum. Negative or out-of-range
            // speakers are skipped, and only slots present in both the row and the weights are
            // read.
            for (size_t slot = 0; slot < std::min(row.size(), weights.size()); ++slot) {
                const int64_t speaker = row[slot];
                if (speaker < 0 || speaker >= speakerColumns) continue;
                votes[static_cast<size_t>(speaker)] = std::max(votes[static_cast<size_t>(speaker)], double(weights[slot]));
            }
            for (float weight : weights) grid.countSums[g] += weight;
            ++grid.coverage[g];
            for (size_t c = 0; c < columns; ++c) {
                // Skips zero, negative and NaN votes, so a speaker's average is taken only over
                // windows that gave it a positive vote.
                if (!(votes[c] > 0)) continue;
                grid.activationSums[g][c] += votes[c];
                ++grid.activationCounts[g][c];
            }
        }
    }
    return grid;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int64_t>>& hardClusters,
    const Matrix& centroids, const SpanEmbedder& spanEmbedder) const {
    const double d = segmentation.frameDuration;
    // Returns nothing for no chunks, no frames, or a frame duration that is not positive (NaN
    // included).
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(d > 0)) return {};
    // At least one column even without centroids, so speaker 0 always exists.
    const auto columns = static_cast<int64_t>(std::max<size_t>(centroids.size(), 1));
    const FrameGrid grid = project(segmentation, hardClusters, columns);
    const size_t frames = grid.coverage.size();

    Matrix averaged(frames, std::vector<double>(static_cast<size_t>(columns), 0.0));
    std::vector<int64_t> speakerCounts(frames, 0);
    std::map<int64_t, int64_t> histogram;
    // The count is clamped to [0, min(numSpeakers, columns)]. For example, weights summing to 5.1
    // over coverage 3 give 1.7, which rounds to 2.
    const int64_t countLimit = std::min(segmentation.numSpeakers, columns);
    for (size_t g = 0; g < frames; ++g) {
        for (size_t c = 0; c < static_cast<size_t>(columns); ++c) {
            const int64_t count = grid.activationCounts[g][c];
            averaged[g][c] = count > 0 ? grid.activationSums[g][c] / static_cast<double>(count) : 0.0;
        }
        // Frames no window covers keep count 0, get no speakers and stay out of the histogram.
        if (grid.coverage[g] == 0) continue;
        // `nearbyint` uses the current rounding mode; in the default mode an exact half goes to
        // the even neighbour, so 1.5 gives 2 and 2.5 gives 2.
        const double estimate = std::nearbyint(grid.countSums[g] / static_cast<double>(grid.coverage[g]));
        speakerCounts[g] = static_cast<int64_t>(std::clamp(estimate, 0.0, static_cast<double>(std::max<int64_t>(countLimit, 0))));
        ++histogram[speakerCounts[g]];
    }
    // Logged as "count:frames" pairs in ascending count.
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, framesWithCount] : histogram) {
            text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(framesWithCount);
        }
        logger_.debug("Speaker-count histogram " + text);
    }

    std::vector<std::vector<int64_t>> perFrame(frames);
    for (size_t g = 0; g < frames; ++g) perFrame[g] = chooseSpeakers(averaged[g], speakerCounts[g]);
    // Re-embedding needs centroids, the setting turned on, and a non-empty embedder.
    if (!centroids.empty() && config_.zeroVoteReembed.enabled && spanEmbedder) {
        applyZeroVoteReembed(perFrame, speakerCounts, grid.activationSums, d, centroids, spanEmbedder);
    }
    // Same-speaker segments closer than the larger of the two configured gaps merge.
    const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return sanitize(mergeSegments(runsToSegments(perFrame, averaged, d, centroids), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::runsToSegments(const std::vector<std::vector<int64_t>>& perFrame,
                                                                       const Matrix& averaged, double d,
                                                                       const Matrix& centroids) const {
    std::vector<TimedSpeakerSegment> segments;
    // The segment carries its speaker's centroid as floats, or zeros of centroid width when the
    // speaker has no centroid (empty when there are no centroids). Its quality is the run's mean
    // averaged activation.
    const auto emit = [&](int64_t speaker, const Accumulator& run, double end) {
        std::vector<float> embedding;
        if (static_cast<size_t>(speaker) < centroids.size()) {
            embedding.assign(centroids[static_cast<size_t>(speaker)].begin(), centroids[static_cast<size_t>(speaker)].end());
        } else if (!centroids.empty()) {
            embedding.assign(centroids.front().size(), 0.0f);
        }
        segments.emplace_back("S" + std::to_string(speaker + 1), std::move(embedding), static_cast<float>(run.start),
                              static_cast<float>(end), clampedQuality(run.scoreSum / static_cast<double>(run.frameCount)));
    };
    std::map<int64_t, Accumulator> open;  // ordered, so runs closing together come out by speaker
    for (size_t f = 0; f < perFrame.size(); ++f) {
        const double t = static_cast<double>(f) * d;
        const std::vector<int64_t>& speakers = perFrame[f];
        // Closes every run whose speaker is missing from this frame; it ends at this frame's
        // start.
        for (auto run = open.begin(); run != open.end();) {
            if (std::find(speakers.begin(), speakers.end(), run->first) != speakers.end()) {
                ++run;
                continue;
            }
            if (run->second.start < t) emit(run->first, run->second, t);
            run = open.erase(run);
        }
        for (int64_t speaker : speakers) {
            const double activation = averaged[f][static_cast<size_t>(speaker)];
            // A new run covers [t, t + d); an existing one stretches to t + d. For example, with d
            // = 0.25 and a speaker present in frames 2 to 4, the run opens at 0.5, extends to
            // 1.25, and is emitted as [0.5, 1.25] when frame 5 lacks it.
            auto [run, opened] = open.try_emplace(speaker, Accumulator{t, t + d, activation, 1});
            if (opened) continue;
            run->second.end = t + d;
            run->second.scoreSum += activation;
            ++run->second.frameCount;
        }
    }
    // Runs still open after the last frame close at their own end.
    for (const auto& [speaker, run] : open) {
        if (run.start < run.end) emit(speaker, run, run.end);
    }
    return segments;
}

// Each zero-vote run [first, end) is embedded from its audio. On success every frame in it gets
// only the nearest centroid's cluster; otherwise the frames keep the speakers `chooseSpeakers`
// gave them.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<int64_t>>& perFrameClusters,
                                                 const std::vector<int64_t>& speakerCountPerFrame,
                                                 const Matrix& activationSums, double d, const Matrix& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, d,
                                                     config_.zeroVoteReembed.minDurationSeconds);
    for (const auto& [first, end] : runs) {
        const double startSeconds = static_cast<double>(first) * d;
        const double endSeconds = static_cast<double>(end) * d;
        // The log prefix shows the span's start and end seconds to 2 decimals.
        const std::string span = "Zero-vote re-embed [" + fixedDecimalText(startSeconds, 2) + "s\u2013" + fixedDecimalText(endSeconds, 2) + "s]: ";
        std::optional<ZeroVoteReembedder::Assignment> assignment;
        if (const std::optional<std::vector<float>> embedding = spanEmbedder(startSeconds, endSeconds)) {
            assignment = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        }
        if (!assignment) {
            logger_.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        for (int64_t f = first; f < end; ++f) perFrameClusters[static_cast<size_t>(f)] = {assignment->clusterIndex};
        std::string cosines;
        // One cosine per centroid, in centroid order, to 3 decimals.
        for (double cosine : assignment->cosines) cosines += (cosines.empty() ? "" : ", ") + fixedDecimalText(cosine, 3);
        logger_.info(span + "assigned S" + std::to_string(assignment->clusterIndex + 1) + " (cosines [" + cosines + "])");
    }
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
    if (segments.empty()) return {};
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    // Only neighbours in start order merge. Another speaker's segment between two of the same
    // speaker keeps them apart, and overlaps (a negative gap) always merge.
    for (size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        if (next.speakerId != current.speakerId || next.startTimeSeconds - current.endTimeSeconds > gapThreshold) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        // Quality is weighted by length. For example, [0, 2] at 0.8 and [2.5, 3.5] at 0.5 merge to
        // [0, 3.5] at (2·0.8 + 1·0.5)/3 = 0.7. Two zero-length segments take the plain mean.
        const double l1 = current.endTimeSeconds - current.startTimeSeconds;
        const double l2 = next.endTimeSeconds - next.startTimeSeconds;
        const double quality = l1 + l2 > 0 ? (l1 * current.qualityScore + l2 * next.qualityScore) / (l1 + l2)
                                            : (current.qualityScore + next.qualityScore) / 2.0;
        // The end is the maximum, so a contained segment never shortens `current`; the id and
        // embedding come from `current`.
        current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                      std::max(current.endTimeSeconds, next.endTimeSeconds), clampedQuality(quality));
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    // A segment shorter than the larger of the two minimum durations is dropped, compared in
    // float.
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (TimedSpeakerSegment& segment : segments) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    }
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& sorted) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> kept;
    for (const TimedSpeakerSegment& segment : sorted) {
        // Kept ends strictly increase, because each kept segment ends after its start and starts
        // no earlier than the previous end, so the last kept end is the latest.
        const float start = kept.empty() ? segment.startTimeSeconds
                                         : std::max(segment.startTimeSeconds, kept.back().endTimeSeconds);
        // Drops a segment when nothing remains after the trim or the remainder is shorter than the
        // embedding minimum.
        if (!(segment.endTimeSeconds > start) || segment.endTimeSeconds - start < minimum) continue;
        const float oldLength = segment.endTimeSeconds - segment.startTimeSeconds;
        // Quality shrinks with the kept share. For example, with the last kept end at 3.0, [2.0,
        // 4.0] at 0.6 becomes [3.0, 4.0] at 0.3.
        const double fraction = oldLength > 0 ? (segment.endTimeSeconds - start) / oldLength : 1.0;
        kept.emplace_back(segment.speakerId, segment.embedding, start, segment.endTimeSeconds,
                          clampedQuality(segment.qualityScore * fraction));
    }
    return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::pair<std::vector<float>, int64_t>> sums;
    for (const TimedSpeakerSegment& segment : segments) {
        // A speaker's sum takes the width of its first segment's embedding; later embeddings add
        // only the part that fits.
        auto [entry, inserted] = sums.try_emplace(segment.speakerId, std::vector<float>(segment.embedding.size(), 0.0f), 0);
        std::vector<float>& sum = entry->second.first;
        for (size_t i = 0; i < std::min(sum.size(), segment.embedding.size()); ++i) sum[i] += segment.embedding[i];
        ++entry->second.second;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [speaker, sum] : sums) {
        // Every entry has at least one segment, so the count is never zero.
        const float scale = 1.0f / static_cast<float>(sum.second);
        for (float& value : sum.first) value *= scale;
        database[speaker] = std::move(sum.first);
    }
    return database;
}

}  // namespace sonalith
