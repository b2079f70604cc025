#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

// Cuts received 16 kHz samples into the recogniser's overlapping windows. Positions are absolute
// sample indices since the start (or the last reset). Window k covers
// [max(0, kC − L), kC + C + R): centre C, left context L, right context R. While audio streams
// in, a window is ready once audio up to its right edge has arrived; when the input ends, flush
// windows cover the rest without right context, the last one marked as such.
//
// Between windows the buffer starts at the next window's left edge, so it never holds more than
// one window plus the newest input. Not thread-safe: the recogniser's recognition task owns it.
class SlidingWindowSchedule {
public:
    struct Window {
        std::vector<float> samples;
        int64_t startSample = 0;
        int64_t centreSamples = 0;  // how far the schedule advances once this window is done
        bool isLastChunk = false;
    };

    // Takes the geometry from a validated configuration.
    explicit SlidingWindowSchedule(const SlidingWindowAsrConfig& config);

    void append(std::span<const float> samples);
    // The next complete streaming window, or none until more audio arrives.
    std::optional<Window> nextStreamingWindow() const;
    // The next flush window once the input has ended, or none when all audio is covered.
    std::optional<Window> nextFlushWindow() const;
    // Moves past a processed window and drops audio no later window needs.
    void advance(const Window& window);
    void reset();

    // Audio received so far, in samples (the end of the received audio).
    int64_t receivedSamples() const { return bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size()); }
    int64_t bufferStartIndex() const { return bufferStartIndex_; }
    int64_t nextWindowCenterStart() const { return nextWindowCenterStart_; }
    size_t bufferedSamples() const { return sampleBuffer_.size(); }

private:
    std::optional<Window> window(int64_t windowStart, int64_t windowEnd, int64_t centre, bool isLast) const;

    int64_t centreSamples_;
    int64_t leftSamples_;
    int64_t rightSamples_;
    std::vector<float> sampleBuffer_;
    int64_t bufferStartIndex_ = 0;
    int64_t nextWindowCenterStart_ = 0;
};

}  // namespace sonalith
