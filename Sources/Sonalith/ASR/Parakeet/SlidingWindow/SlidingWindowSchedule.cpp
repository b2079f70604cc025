/*
 * Keeps received samples in `sampleBuffer_`, whose first element is absolute sample
 * `bufferStartIndex_`, and tracks where the next window's centre starts. The window queries are
 * const; only `advance` moves the schedule, so the caller must advance with each window it
 * processed. Example with C = 10 s, L = R = 2 s: the first window is [0, 192000); after `advance`
 * the next centre starts at 160000, the buffer drops 128000 samples, and the next window is
 * [128000, 352000).
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"

#include <algorithm>

namespace sonalith {

namespace {

constexpr double kSampleRate = 16000.0;

// Truncates toward zero, so a length under one sample gives 0 samples.
int64_t samplesOf(double seconds) { return static_cast<int64_t>(seconds * kSampleRate); }

}  // namespace

SlidingWindowSchedule::SlidingWindowSchedule(const SlidingWindowAsrConfig& config)
    : centreSamples_(samplesOf(config.chunkSeconds)),
      leftSamples_(samplesOf(config.leftContextSeconds)),
      rightSamples_(samplesOf(config.rightContextSeconds)) {}

void SlidingWindowSchedule::append(std::span<const float> samples) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::nextStreamingWindow() const {
    const int64_t windowEnd = nextWindowCenterStart_ + centreSamples_ + rightSamples_;
    // Not ready until the right context has fully arrived.
    if (receivedSamples() < windowEnd) return std::nullopt;
    const int64_t windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    return window(windowStart, windowEnd, centreSamples_, false);
}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::nextFlushWindow() const {
    const int64_t end = receivedSamples();
    if (nextWindowCenterStart_ >= end) return std::nullopt;
    // The centre is clipped to the audio left: with 5000 samples remaining, centre is 5000, the
    // window ends at the received end and is marked last.
    const int64_t centre = std::min(end - nextWindowCenterStart_, centreSamples_);
    const int64_t windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const int64_t windowEnd = nextWindowCenterStart_ + centre;
    return window(windowStart, windowEnd, centre, windowEnd >= end);
}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::window(int64_t windowStart, int64_t windowEnd,
                                                                           int64_t centre, bool isLast) const {
    const int64_t first = std::max<int64_t>(windowStart - bufferStartIndex_, 0);
    const int64_t last = windowEnd - bufferStartIndex_;
    // None when the window reaches past the buffered audio or would be empty.
    if (last > static_cast<int64_t>(sampleBuffer_.size()) || first >= last) return std::nullopt;
    Window result;
    result.samples.assign(sampleBuffer_.begin() + first, sampleBuffer_.begin() + last);
    result.startSample = windowStart;
    result.centreSamples = centre;
    result.isLastChunk = isLast;
    return result;
}

void SlidingWindowSchedule::advance(const Window& window) {
    nextWindowCenterStart_ += window.centreSamples;
    const int64_t keep = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const int64_t drop = keep - bufferStartIndex_;
    // When the centre moves past the received audio, `drop` exceeds the buffer and nothing is
    // dropped.
    if (drop > 0 && drop <= static_cast<int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

// The geometry from the configuration is kept; only the positions and audio restart.
void SlidingWindowSchedule::reset() {
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
}

}  // namespace sonalith
