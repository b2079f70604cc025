// Streaming speech events of the voice activity detector: one chunk at a time, everything the
// stream needs to remember travels in the caller's VadStreamState.
#include "Sonalith/VAD/VadManager.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/VAD/VadError.hpp"

#include "Sonalith/Shared/CheckedArithmetic.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sonalith {
namespace {

// Beyond 15 places a double has no digits left to round, and 10^n overflows or underflows
// for large |n|, which would make the time NaN.
constexpr int64_t kMaxTimeDecimalPlaces = 15;

double roundedSeconds(int64_t sampleIndex, int64_t timeResolution) {
    const double scale = std::pow(10.0, static_cast<double>(std::clamp<int64_t>(timeResolution, 0, kMaxTimeDecimalPlaces)));
    return std::round(static_cast<double>(sampleIndex) / VadManager::sampleRate * scale) / scale;
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int64_t timeResolution) {
    config.validate();
    requireFiniteSamples(chunk, VadError::invalidAudio);
    VadResult chunkResult = [&] {
        std::lock_guard lock(mutex_);
        return runChunk(chunk, state.modelState);
    }();
    const float probability = chunkResult.probability;
    const int64_t length = static_cast<int64_t>(chunk.size());
    // Counts saturate: a stream that has run to the largest sample position stays there rather
    // than wrapping to a negative count.
    const int64_t after = saturatingAdd(state.processedSamples, length);
    const VadThresholdPair thresholds = config.thresholds(config_.defaultThreshold);
    const int64_t padding = config.paddingSamples();

    VadStreamState next = state;
    next.modelState = std::move(chunkResult.outputState);
    next.processedSamples = after;
    std::optional<VadStreamEvent> event;
    if (probability >= thresholds.positive) {
        if (!next.triggered) {
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<int64_t>(0, after - padding - length)};
            next.triggered = true;
        }
        next.tempEndSample.reset();
    } else if (probability < thresholds.negative && next.triggered) {
        // The silence is counted from the end of its first chunk, so with whole chunks a region
        // ends where the batch decider ends it.
        if (!next.tempEndSample) next.tempEndSample = after;
        if (after - *next.tempEndSample >= config.minSilenceSamples()) {
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                                   std::max<int64_t>(0, saturatingAdd(*next.tempEndSample, padding) - length)};
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }
    if (event && returnSeconds) event->time = roundedSeconds(event->sampleIndex, timeResolution);
    return VadStreamResult{std::move(next), event, probability};
}

std::optional<VadStreamEvent> VadManager::finishStream(const VadStreamState& state, const VadSegmentationConfig& config,
                                                      bool returnSeconds, int64_t timeResolution) const {
    config.validate();
    if (!state.triggered) return std::nullopt;
    const int64_t inputEnd = state.processedSamples;
    int64_t end = inputEnd;
    if (state.tempEndSample && inputEnd > 0) {
        // With whole chunks the pending silence began one chunk before its count, and the last
        // chunk began on the chunk grid. The batch decider measures a silence between chunk
        // starts, so a short last chunk can end a silence there that the stream's count, made
        // from chunk ends, has not yet.
        const int64_t silenceStart = std::max<int64_t>(0, *state.tempEndSample - chunkSize);
        const int64_t lastChunkStart = (inputEnd - 1) / chunkSize * chunkSize;
        if (lastChunkStart - silenceStart >= config.minSilenceSamples()) {
            end = std::min(saturatingAdd(silenceStart, config.paddingSamples()), inputEnd);
        }
    }
    VadStreamEvent event{VadStreamEvent::Kind::speechEnd, end};
    if (returnSeconds) event.time = roundedSeconds(end, timeResolution);
    return event;
}

}  // namespace sonalith
