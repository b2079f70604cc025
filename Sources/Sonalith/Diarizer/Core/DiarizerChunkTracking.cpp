// The streaming diarizer's work on one chunk: segmentation, overlap-free masks, one embedding
// per local speaker, assignment against the speaker database, and timed segments.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Sonalith/Shared/AudioValidation.hpp"

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;

// Window length handed to the segmentation processor. Planning keeps `chunkSize` at or below it,
// so one zero-padded chunk fits a single window.
constexpr std::int64_t segmentationWindowSamples = 160000;
// A frame where the local speakers' values add up to this is overlapped speech, which would
// blur every embedding it fed.
constexpr float overlapLimit = 2.0F;
// Seconds per segmentation frame, equal to SlidingWindow's default step. It turns a summed
// activity into a duration: 200 × 0.016875 = 3.375 s.
constexpr float frameSeconds = 0.016875F;
// A speaker counts as active above 0.3, or above 0.15 in a frame where another speaker is above
// 0.3.
constexpr float activeThreshold = 0.3F;
constexpr float overlappedActiveThreshold = 0.15F;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::vector<float>> overlapFreeMasks(const std::vector<std::vector<float>>& frames) {
    const size_t speakers = frames.empty() ? 0 : frames.front().size();
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0F));
    for (size_t f = 0; f < frames.size(); ++f) {
        const float sum = std::accumulate(frames[f].begin(), frames[f].end(), 0.0F);
        if (sum >= overlapLimit) continue;
        for (size_t s = 0; s < speakers && s < frames[f].size(); ++s) masks[s][f] = frames[f][s];
    }
    return masks;
}

// The speaker's own value is skipped, so only another speaker above activeThreshold lowers the
// threshold.
bool othersActive(const std::vector<float>& frame, size_t speaker) {
    for (size_t other = 0; other < frame.size(); ++other) {
        if (other != speaker && frame[other] > activeThreshold) return true;
    }
    return false;
}

// Runs of frames in which the speaker is active, as [begin, end) frame pairs. Overlapped frames
// take the lower threshold, so a speaker talking over another is not cut short.
std::vector<std::pair<size_t, size_t>> activeRuns(const std::vector<std::vector<float>>& frames, size_t speaker) {
    std::vector<std::pair<size_t, size_t>> runs;
    bool inSegment = false;
    size_t startFrame = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        // A frame too short to hold this speaker reads as silence.
        const float value = speaker < frames[f].size() ? frames[f][speaker] : 0.0F;
        const float threshold = othersActive(frames[f], speaker) ? overlappedActiveThreshold : activeThreshold;
        const bool active = value > threshold;
        if (active && !inSegment) {
            inSegment = true;
            startFrame = f;
        } else if (!active && inSegment) {
            // The run ends at the first inactive frame, which is exclusive.
            runs.emplace_back(startFrame, f);
            inSegment = false;
        }
    }
    // A run still open at the last frame closes at frames.size(). createTimedSegments later clips
    // that end to the chunk's audio.
    if (inSegment) runs.emplace_back(startFrame, frames.size());
    return runs;
}

float euclideanLength(const std::vector<float>& values) {
    return std::sqrt(std::inner_product(values.begin(), values.end(), values.begin(), 0.0F));
}

}  // namespace

// Copies the chunk into a zero-filled buffer of `chunkSize`, so a short final chunk is padded with
// silence. It then segments the buffer and extracts one embedding per local speaker from the first
// window's overlap-free masks. Any exception is stored in `failure` instead of thrown, because
// this runs on pool threads; trackSpeakers rethrows it in chunk order.
DiarizerManager::ChunkAnalysis DiarizerManager::analyseChunk(std::span<const float> chunk, const DiarizerModels& models,
                                                             std::int64_t chunkSize) const {
    ChunkAnalysis analysis;
    try {
        const auto t0 = Clock::now();
        std::vector<float> chunkBuffer(static_cast<size_t>(chunkSize), 0.0F);
        std::copy_n(chunk.begin(), std::min(chunk.size(), chunkBuffer.size()), chunkBuffer.begin());
        const std::span<const float> window(chunkBuffer);
        analysis.segments =
            segmentationProcessor_.getSegments(window, *models.segmentationModel, segmentationWindowSamples).segments;
        analysis.timings.segmentationSeconds = secondsSince(t0);

        const auto t1 = Clock::now();
        // This check comes after segmentation, and a missing extractor ends up in `failure` like
        // any other error.
        if (!embeddingExtractor_) throw DiarizerError::notInitialized();
        analysis.embeddings = embeddingExtractor_->getEmbeddings(window, overlapFreeMasks(analysis.segments.front()),
                                                                 config_.minActiveFramesCount);
        analysis.timings.embeddingExtractionSeconds = secondsSince(t1);
    } catch (...) {
        analysis.failure = std::current_exception();
    }
    return analysis;
}

DiarizerManager::ChunkResult DiarizerManager::trackSpeakers(const ChunkAnalysis& analysis, double chunkOffset,
                                                            double chunkEndSeconds) {
    // A failed chunk throws here, before the speaker database is touched. Earlier chunks'
    // assignments remain, and the caller's loop runs no later chunk.
    if (analysis.failure) std::rethrow_exception(analysis.failure);
    ChunkResult result;
    result.timings = analysis.timings;
    const auto t2 = Clock::now();
    const std::vector<float> activities = calculateSpeakerActivities(analysis.segments);
    // Assignment changes the live speaker database, which is why tracking runs on the calling
    // thread, one chunk at a time.
    const std::vector<std::string> speakerIds = assignSpeakers(analysis.embeddings, activities);
    result.timings.speakerClusteringSeconds = secondsSince(t2);

    result.segments = createTimedSegments(analysis.segments, SlidingWindow{.start = chunkOffset}, analysis.embeddings,
                                          speakerIds, activities, chunkEndSeconds);
    return result;
}

// Local speakers are handled in order against the live database, so a speaker created for slot
// 0 can already absorb slot 1 of the same chunk.
std::vector<std::string> DiarizerManager::assignSpeakers(const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<float>& activities) {
    std::vector<std::string> speakerIds;
    speakerIds.reserve(activities.size());
    for (size_t s = 0; s < activities.size(); ++s) {
        // The negated comparison also sends a NaN activity to the empty-id branch. An empty id
        // marks a slot with no speaker.
        if (!(activities[s] > config_.minActiveFramesCount) || s >= embeddings.size() ||
            !AudioValidation::validateEmbedding(embeddings[s])) {
            speakerIds.emplace_back();
            continue;
        }
        const std::optional<Speaker> speaker =
            speakerManager_.assignSpeaker(embeddings[s], activities[s] * frameSeconds);
        // When assignSpeaker returns no speaker, the slot also gets an empty id, and
        // createTimedSegments skips it.
        speakerIds.push_back(speaker ? speaker->id() : std::string());
    }
    return speakerIds;
}

// Sums each local speaker's frame values over the first window. The result is activity in frame
// units, not a count of frames above a threshold.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const BinarizedSegments& binarizedSegments) {
    const auto& frames = binarizedSegments.front();
    const size_t speakers = frames.empty() ? 0 : frames.front().size();
    std::vector<float> activities(speakers, 0.0F);
    for (const auto& frame : frames) {
        for (size_t s = 0; s < speakers && s < frame.size(); ++s) activities[s] += frame[s];
    }
    return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const BinarizedSegments& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities, double chunkEndSeconds) const {
    const auto& frames = binarizedSegments.front();
    const size_t speakers = frames.empty() ? 0 : frames.front().size();
    const auto time = [&](size_t frame) {
        return slidingWindow.start + static_cast<double>(frame) * slidingWindow.step;
    };
    std::vector<TimedSpeakerSegment> segments;
    for (size_t s = 0; s < speakers && s < speakerActivities.size(); ++s) {
        // An activity exactly at the minimum passes this test but received an empty id from
        // assignSpeakers, so the id check below still drops it.
        if (!(speakerActivities[s] >= config_.minActiveFramesCount)) continue;
        if (s >= speakerIds.size() || speakerIds[s].empty() || s >= embeddings.size()) continue;
        // Embedding length scaled into [0, 1]: a length of 6 gives 0.6, and a length of 14 is
        // capped at 1.
        const float strength = std::min(euclideanLength(embeddings[s]) / 10.0F, 1.0F);
        for (const auto& [begin, end] : activeRuns(frames, s)) {
            // A run ends on the first frame that reads past it, which past the chunk's audio is
            // the padding: the chunk heard nothing there, and after the recording nobody speaks.
            const double startSeconds = time(begin);
            const double endSeconds = std::min(time(end), chunkEndSeconds);
            // Runs that clipping leaves empty, or that are shorter than minSpeechDuration, are
            // dropped. The negated comparisons also drop NaN.
            if (!(endSeconds > startSeconds) ||
                !(static_cast<float>(endSeconds - startSeconds) >= config_.minSpeechDuration)) {
                continue;
            }
            // Whole-chunk activity divided by this run's length, times strength. Activity 120 over
            // a 40-frame run with strength 0.6 gives 120 / 40 × 0.6 = 1.8, so quality can exceed
            // 1.
            const float quality = speakerActivities[s] / static_cast<float>(end - begin) * strength;
            segments.emplace_back(speakerIds[s], embeddings[s], static_cast<float>(startSeconds),
                                  static_cast<float>(endSeconds), quality);
        }
    }
    // Being stable, the sort keeps speaker order among segments that share a start time.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

}  // namespace sonalith
