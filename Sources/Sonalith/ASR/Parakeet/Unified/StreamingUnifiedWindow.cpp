// The work of StreamingUnifiedAsrManager on one window: features, the encoder, decoding of the
// frames no earlier window decoded, and the commit of the results.
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingCallbackQueue.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>

namespace sonalith {

// Processes every window the windower can plan from the audio buffered so far, trimming the buffer
// after each one. An exception from processWindow ends the loop and leaves windower_ as it was
// before that window.
void StreamingUnifiedAsrManager::runWindows(bool isFinal, StreamingCallbackQueue& pending) {
    for (;;) {
        // Planned on a copy: the window counts as consumed only once it has succeeded, so a
        // failed one is planned again by the next call.
        UnifiedStreamingWindower planned = windower_;
        // The windower gets the global index just past the buffered audio. For example, a global
        // start of 32,000 with 5,000 buffered samples passes 37,000.
        const auto plan = planned.nextWindow(samplesGlobalStart_ + static_cast<int64_t>(samples_.size()), isFinal);
        if (!plan) return;
        processWindow(*plan, planned, pending);
        trimBuffer();
    }
}

// Turns the plan's global sample range into indices of samples_. It throws when trimBuffer has
// already dropped the window's start, or when the plan reaches past the buffer. The result always
// has config_.windowSamples() samples, zero-padded after the real audio; with the defaults that is
// (70+13+13)*1280 = 122,880.
std::vector<float> StreamingUnifiedAsrManager::windowSamples(const UnifiedStreamingWindower::WindowPlan& plan) const {
    const int64_t localStart = plan.startSample - samplesGlobalStart_;
    const int64_t localEnd = plan.endSample - samplesGlobalStart_;
    if (localStart < 0 || localEnd > static_cast<int64_t>(samples_.size())) {
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    std::vector<float> window(static_cast<size_t>(config_.windowSamples()), 0.0F);
    const int64_t count = std::min(localEnd - localStart, config_.windowSamples());
    std::copy_n(samples_.begin() + localStart, count, window.begin());
    return window;
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::WindowPlan& plan,
                                               UnifiedStreamingWindower planned, StreamingCallbackQueue& pending) {
    if (!unifiedMel_ || !models_.encoder) throw ASRError::notInitialized();
    const std::vector<float> window = windowSamples(plan);
    // Tells the feature extractor how many leading samples are real audio rather than padding.
    const int64_t validCount = std::min(plan.endSample - plan.startSample, config_.windowSamples());
    const auto [encoded, validFrames] = models_.encode(*unifiedMel_, window, validCount);
    // The last rightContextFrames valid frames serve only as look-ahead and wait for a later
    // window. decodableEnd is a window-local frame index.
    const int64_t decodableEnd = validFrames - plan.rightContextFrames;
    // The first frame no earlier window decoded, as a window-local index. For example,
    // decodedFrames 83 and startFrame 70 give 13.
    const int64_t localStart = planned.decodedFrames - plan.startFrame;

    std::vector<UnifiedRnntDecoder::Emission> emissions;
    // Decoding is skipped when the undecoded frames fall outside this window or there is no
    // decoder, but the windower still advances. With localStart 13 and decodableEnd 26, frames 13
    // to 25 are decoded and decodedFrames becomes 70+26 = 96.
    if (localStart >= 0 && localStart < decodableEnd && rnntDecoder_) {
        emissions = rnntDecoder_->decode(encoded, localStart, decodableEnd, plan.startFrame);
        planned.decodedFrames = plan.startFrame + decodableEnd;
    }
    // The planned windower is committed only here, after encode and decode have returned, so a
    // throw before this point leaves the window to be planned again.
    windower_ = planned;
    ++processedChunks_;
    for (const auto& emission : emissions) appendEmissionText(emission.token, emission.frame, emission.prob);
    // The partial text is queued on pending rather than called here, and only when this window
    // added tokens.
    if (!emissions.empty() && partialCallback_) {
        pending.add(partialCallback_, std::string(TextRules::trimmedSpacesAndTabs(transcriptCache_)));
    }
}

// Every token id is recorded, but text and timing are added only when the tokenizer and its piece
// exist. At 1280 samples and 16 kHz a frame lasts 0.08 s, so frame 25 spans 2.00 to 2.08 s.
void StreamingUnifiedAsrManager::appendEmissionText(int64_t token, int64_t frame, float prob) {
    accumulatedTokenIds_.push_back(token);
    if (!models_.tokenizer) return;
    const auto piece = models_.tokenizer->piece(token);
    if (!piece) return;
    const std::string text = TextRules::replacingWordStartMarks(*piece);
    transcriptCache_ += text;
    const double frameSeconds = double(config_.frameSamples) / double(config_.sampleRate);
    const double start = frameSeconds * double(frame);
    // Tokens of one frame share its 80 ms: the earlier one ends where the next begins.
    if (!pendingTokenTimings_.empty() && start < pendingTokenTimings_.back().endTime) {
        // The max keeps the earlier token's end from falling before its own start.
        pendingTokenTimings_.back().endTime = std::max(pendingTokenTimings_.back().startTime, start);
    }
    pendingTokenTimings_.push_back({text, token, start, start + frameSeconds, prob});
}

// Keeps one window of samples before consumedSamples. For example, consumed 200,000 with
// 122,880-sample windows gives keepFrom 77,120; from a global start of 0 that drops 77,120
// samples. Nothing is dropped when drop is not positive or exceeds the buffer.
void StreamingUnifiedAsrManager::trimBuffer() {
    const int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    const int64_t drop = keepFrom - samplesGlobalStart_;
    if (drop <= 0 || static_cast<int64_t>(samples_.size()) < drop) return;
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    samplesGlobalStart_ = keepFrom;
}

}  // namespace sonalith
