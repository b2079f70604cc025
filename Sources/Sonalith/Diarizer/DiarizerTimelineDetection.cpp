// Segment detection of the diarizer timeline: a per-slot hysteresis state machine with start and
// end pads, a minimum run length, gap bridging and an activity average.
#include "Sonalith/Diarizer/DiarizerTimeline.hpp"

namespace sonalith {

namespace {

// Quantities fixed for one batch of frames placed at the timeline's cursor.
struct Batch {
    // Timeline frame of the batch's first frame: the finalized cursor at the time the batch is
    // placed.
    std::int64_t base;
    std::int64_t frameCount;
    // Smallest padded span a run needs. A run's padded end minus its padded start is its frame
    // count plus both pads, so this test means at least minFramesOn frames.
    std::int64_t minOnTotal;
    // In a finalized batch, segments ending at or after this frame are held back. With batch end
    // 100, minFramesOff 4 and pads totalling 5, this is 91.
    std::int64_t finalizeBefore;
    // End given to a run still open at the batch end: the last frame plus the end pad.
    std::int64_t paddedBatchEnd;
};

}  // namespace

void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                                      std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    // With empty predictions but a trailing request, frameCount is 0 and only the end-of-batch
    // step below runs.
    if (predictions.empty() && !addTrailingTentative) return;
    const DiarizerTimelineConfig& c = config_;
    const std::int64_t slots = c.numSpeakers;
    const std::int64_t padTotal = c.onsetPadFrames + c.offsetPadFrames;
    const std::int64_t frameCount = static_cast<std::int64_t>(predictions.size()) / slots;
    const std::int64_t batchEnd = finalizedCursorFrame_ + frameCount;
    const Batch batch{finalizedCursorFrame_, frameCount, padTotal + c.minFramesOn,
                      batchEnd - c.minFramesOff - padTotal, batchEnd + c.offsetPadFrames};
    const DiarizerActivityFunction act = evaluationFunction(c.activityType);

    auto emit = [&](std::int64_t slot, std::int64_t start, std::int64_t end, bool finalized, float sum,
                    std::int64_t count) {
        const float activity = count >= 1 ? sum / static_cast<float>(count) : 0.0f;
        DiarizerSegment segment(slot, start, end, finalized, c.frameDurationSeconds, activity);
        if (c.storeSegments) {
            auto& speaker = speakers_[slot];
            // A slot's speaker is created with a random identifier when its first segment is
            // stored.
            if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), slot);
            speaker->append(segment);
        }
        (finalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
    };

    for (std::int64_t slot = 0; slot < slots; ++slot) {
        // This works on a copy. Only a finalized batch writes it back, so a tentative batch always
        // starts from the last finalized state.
        SegmentScratch w = scratches_[static_cast<std::size_t>(slot)];
        for (std::int64_t i = 0; i < batch.frameCount; ++i) {
            const std::int64_t frame = batch.base + i;
            // Values are frame-major: with 4 slots, frame 2 of slot 1 is index 9.
            const float p = predictions[static_cast<std::size_t>(i * slots + slot)];
            if (w.speaking) {
                // Hysteresis: a run goes on while p stays at or above the offset threshold, but a
                // run starts only when p is above the onset threshold.
                if (p >= c.offsetThreshold) {
                    w.unmergedActiveFrameCount += 1;
                    w.unmergedActivitySum += act(p);
                    continue;
                }
                // Also reached for NaN: a probability that is not a number ends the run.
                w.speaking = false;
                const std::int64_t end = frame + c.offsetPadFrames;
                // With pads 2 and 3 and minFramesOn 5, a run from frame 10 stopping at frame 14
                // spans 8 to 17. That is short of 8 + 10, so the run does not count.
                if (end >= w.unmergedStartFrame + batch.minOnTotal) {
                    w.endFrame = end;
                    w.activeFrameCount += w.unmergedActiveFrameCount;
                    w.activitySum += w.unmergedActivitySum;
                    w.hasSegment = true;
                } else {
                    // A run too short to count: an earlier segment it had joined is pending again.
                    w.hasSegment = w.endFrame >= w.startFrame + batch.minOnTotal;
                }
            } else if (p > c.onsetThreshold) {
                const std::int64_t start = frame - c.onsetPadFrames;
                w.unmergedStartFrame = start;
                w.unmergedActivitySum = act(p);
                w.unmergedActiveFrameCount = 1;
                w.speaking = true;
                // A gap wider than minFramesOff closes the held segment and starts a new one. A
                // narrower gap keeps startFrame and the sums, so the new run merges into the held
                // segment.
                if (w.hasSegment && w.endFrame + c.minFramesOff < start) {
                    emit(slot, w.startFrame, w.endFrame, isFinalized, w.activitySum, w.activeFrameCount);
                    w.startFrame = start;
                    w.activitySum = 0;
                    w.activeFrameCount = 0;
                } else if (!w.hasSegment) {
                    w.startFrame = start;
                }
                w.hasSegment = false;
            }
        }

        if (w.hasSegment) {
            // A finalized segment close to the batch end stays pending: the next chunk may bridge to it.
            if (!isFinalized || w.endFrame < batch.finalizeBefore) {
                emit(slot, w.startFrame, w.endFrame, isFinalized, w.activitySum, w.activeFrameCount);
                // Only a finalized emission clears the held segment. Tentative state is thrown
                // away, so the next batch starts again from the same held segment.
                if (isFinalized) {
                    w.activitySum = 0;
                    w.activeFrameCount = 0;
                    w.hasSegment = false;
                }
            }
        } else if (!isFinalized && w.speaking && addTrailingTentative &&
                   batch.paddedBatchEnd >= w.startFrame + batch.minOnTotal) {
            // If the open run is long enough by itself, the span reaches the padded end and
            // carries the run's sums. Otherwise only the part closed earlier, up to endFrame, is
            // shown.
            if (batch.paddedBatchEnd >= w.unmergedStartFrame + batch.minOnTotal) {
                emit(slot, w.startFrame, batch.paddedBatchEnd, false, w.activitySum + w.unmergedActivitySum,
                     w.activeFrameCount + w.unmergedActiveFrameCount);
            } else {
                emit(slot, w.startFrame, w.endFrame, false, w.activitySum, w.activeFrameCount);
            }
        }
        if (isFinalized) scratches_[static_cast<std::size_t>(slot)] = w;
    }
}

}  // namespace sonalith
