// Whole recordings through the streaming Sortformer diarizer: features of the whole recording at
// once, every chunk through the model, then one rebuild of the timeline.
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/CancellationError.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace sonalith {

// Converts the samples with normalizeSamples before taking lock_, so the conversion does not hold
// the lock, then runs the shared whole-recording body under it.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback,
                                                                      std::stop_token stop) {
    const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    return processCompleteInternal(normalized, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

// Reads and resamples the file to the model rate before locking, so a failure there throws before
// any diarizer state is touched.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback,
                                                                      std::stop_token stop) {
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(SortformerConfig::sampleRate)).resampleAudioFile(audioFile);
    std::lock_guard guard(lock_);
    return processCompleteInternal(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteInternal(
    std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback, const std::stop_token& stop) {
    requireModelLocked();
    // Nothing counts as streamed when no feature frames are buffered, no real (non-padding)
    // samples are pending and the chunk index is zero; in that case the default keeps the enrolled
    // speakers and the streaming state they left.
    const bool nothingStreamed = featureBuffer_.empty() && realBufferedSamplesLocked() <= 0 && diarizerChunkIndex_ == 0;
    const bool keep = keepingEnrolledSpeakers.value_or(nothingStreamed);
    // Without keep, state_ starts fresh from config_, so the speaker cache and FIFO built by
    // earlier audio play no part in this recording.
    if (!keep) state_ = SortformerStreamingState::make(config_);
    resetBuffersLocked(keep);

    const int s = SortformerConfig::subsamplingFactor;
    const auto total = static_cast<std::int64_t>(samples.size());
    // Audio samples covered by one chunk's core, used only for progress; e.g. with a subsampling
    // factor of 8, chunkLen 6 and a stride of 160 it is 7680.
    const std::int64_t samplesPerChunk = static_cast<std::int64_t>(s) * config_.chunkLen * SortformerConfig::melStride;
    SortformerFeatureLoader loader(config_, samples);
    std::vector<float> finalized;
    std::vector<float> tail;
    std::int64_t chunksDone = 0;
    // Predictions are flat with numSpeakers values a frame, so the frame count is the value count
    // divided by numSpeakers; isComplete tells the timeline whether the tentative tail counts as
    // final.
    auto rebuild = [&](bool isComplete) {
        numFramesProcessed_ = static_cast<std::int64_t>(finalized.size() + tail.size()) / SortformerConfig::numSpeakers;
        timeline_->rebuild(finalized, tail, keep, isComplete);
    };
    try {
        while (auto chunk = loader.next()) {
            CancellationError::throwIfRequested(stop);
            // The loader gives context in mel frames and the update wants model frames, so left
            // context is rounded to nearest and right context up; with a factor of 8, leftOffset 4
            // gives 1 and rightOffset 9 gives 2.
            const int leftContext = (chunk->leftOffset + s / 2) / s;
            const int rightContext = (chunk->rightOffset + s - 1) / s;
            StreamingUpdateResult update = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, leftContext, rightContext);
            finalized.insert(finalized.end(), update.confirmed.begin(), update.confirmed.end());
            // Each update's tentative part covers every frame not yet confirmed, so it replaces
            // the previous tail instead of adding to it.
            tail = std::move(update.tentative);
            diarizerChunkIndex_ += 1;
            chunksDone += 1;
            if (progressCallback) {
                // Progress is the samples under the chunk cores counted so far, capped at total;
                // chunksDone counts only the chunks of this call.
                progressCallback(std::min(total, diarizerChunkIndex_ * samplesPerChunk), total, chunksDone);
            }
        }
    } catch (...) {
        // The chunks already folded into the state keep their predictions on the timeline.
        if (!finalized.empty()) rebuild(false);
        // With nothing confirmed, the timeline stays as the reset above left it.
        throw;
    }
    rebuild(finalizeOnCompletion);
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalProbs=" << finalized.size() + tail.size() << ", totalFrames=" << numFramesProcessed_
                  << std::endl;
    }
    // The timeline is the diarizer's own shared object, not a copy, so later calls change what the
    // caller holds.
    return timeline_;
}

}  // namespace sonalith
