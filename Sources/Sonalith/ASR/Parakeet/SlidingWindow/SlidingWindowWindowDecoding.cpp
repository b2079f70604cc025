// The window pipeline of the sliding-window recogniser: the schedule's windows decoded one after
// another on the recognition task, seam de-duplication, global token times, confirmation.
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <chrono>
#include <cstdio>

namespace sonalith {

namespace {

constexpr double kSampleRate = 16000.0;
// Samples per encoder frame, used to turn a window's start sample into a global frame offset; at
// 16000 Hz this is 80 ms.
constexpr int kSamplesPerFrame = 1280;
// Shorter frame-aligned windows are zero-padded up to this length, which is 15 s at 16 kHz.
constexpr size_t kModelInputSamples = 240000;
// Upper bound on how many tokens the seam de-duplication compares against the accumulated tokens.
constexpr int kMaxSeamOverlap = 12;

// The decoder writes its state in place; a window works on its own copy so that a failed or
// cancelled window leaves the carried state as it was.
TdtDecoderState independentCopy(const TdtDecoderState& state) {
    // Copies of TdtDecoderState share their arrays, so the hidden, cell and cached predictor
    // arrays are cloned. Without the clones the decoder would write into the carried state even
    // for a window that later fails.
    TdtDecoderState copy = state;
    copy.hiddenState = state.hiddenState.clone();
    copy.cellState = state.cellState.clone();
    if (state.predictorOutput) copy.predictorOutput = state.predictorOutput->clone();
    return copy;
}

std::string secondsWithThreeDecimals(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string secondsWithOneDecimal(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

// After de-duplication, tokens, frames and confidences stay index-aligned. `state` is the
// candidate decoder state, adopted only when the window succeeds.
struct SlidingWindowAsrManager::WindowResult {
    std::vector<int> tokens;
    std::vector<int> frames;  // encoder frames counted from the window's first sample
    std::vector<float> confidences;
    TdtDecoderState state;
};

// Integer division drops any partial frame. A start of 32000 gives an offset of 25, so frame 3
// becomes 28. A start of 1000 gives 0 and the frames come back unchanged.
std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames, int64_t windowStartSample) {
    const int64_t offset = windowStartSample / kSamplesPerFrame;
    if (frames.empty() || offset == 0) return frames;
    for (int& frame : frames) frame += static_cast<int>(offset);
    return frames;
}

// windowMutex_ is held for the whole loop, so windows are processed one at a time and in order.
// Samples carrying a generation other than the current audioGeneration_ are dropped without
// touching the schedule. Each window is advanced past even when processing produced nothing, so a
// failed window is skipped rather than retried.
void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples, uint64_t generation,
                                                      const std::stop_token& stopToken) {
    std::lock_guard windowLock(windowMutex_);
    if (generation != audioGeneration_.load()) return;
    schedule_.append(samples);
    while (auto window = schedule_.nextStreamingWindow()) {
        processWindow(*window, stopToken);
        schedule_.advance(*window);
    }
}

void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stopToken) {
    std::lock_guard windowLock(windowMutex_);
    while (auto window = schedule_.nextFlushWindow()) {
        processWindow(*window, stopToken);
        schedule_.advance(*window);
    }
}

std::optional<SlidingWindowAsrManager::WindowResult> SlidingWindowAsrManager::decodeWindow(
    AsrManager& asr, const SlidingWindowSchedule::Window& window, const std::stop_token& stopToken) {
    try {
        // The second argument is true only for the first window, before any tokens have
        // accumulated.
        auto aligned = AsrManager::frameAlignedAudio(window.samples, accumulatedTokens_.empty());
        if (aligned.samples.size() < kModelInputSamples) aligned.samples.resize(kModelInputSamples, 0.0f);
        // The decoder writes into this clone, never into decoderState_ directly.
        WindowResult result{.state = independentCopy(*decoderState_)};
        auto inference = asr.executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength, std::nullopt,
                                                           result.state, 0, window.isLastChunk, 0, std::nullopt,
                                                           std::nullopt, std::nullopt, stopToken);
        result.tokens = std::move(inference.hypothesis.ySequence);
        result.frames = std::move(inference.hypothesis.timestamps);
        result.confidences = std::move(inference.hypothesis.tokenConfidences);
        // Seam de-duplication drops the new window's leading tokens that repeat the end of
        // accumulatedTokens_. Frames and confidences lose the same number from the front so they
        // stay aligned; a negative count is treated as 0 and the cut never exceeds their size. For
        // example, removedCount 3 drops the first three of each.
        if (!accumulatedTokens_.empty() && !result.tokens.empty()) {
            auto deduplicated = asr.removeDuplicateTokenSequence(accumulatedTokens_, result.tokens, kMaxSeamOverlap);
            result.tokens = std::move(deduplicated.deduped);
            const auto removed = static_cast<size_t>(std::max(deduplicated.removedCount, 0));
            if (removed > 0) {
                result.frames.erase(result.frames.begin(), result.frames.begin() + std::min(removed, result.frames.size()));
                result.confidences.erase(result.confidences.begin(),
                                         result.confidences.begin() + std::min(removed, result.confidences.size()));
            }
        }
        return result;
    } catch (const CancellationError&) {
        return std::nullopt;
    } catch (...) {
        // Any other error after a stop request is also treated as cancellation. Otherwise the
        // failure is counted, stored as lastWindowError_, and recovery is attempted.
        if (stopToken.stop_requested()) return std::nullopt;
        auto error = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
        int failures = 0;
        {
            std::lock_guard lock(mutex_);
            failures = ++failedWindowCount_;
            lastWindowError_ = error;
        }
        logger_.error("Model processing error (window failure #" + std::to_string(failures) + "): " + error.what());
        attemptErrorRecovery(std::make_exception_ptr(error));
        return std::nullopt;
    }
}

// Drops the window silently if there is no recognizer or decoding produced nothing. Published
// timings use global frames; rescoring uses window-local ones.
void SlidingWindowAsrManager::processWindow(const SlidingWindowSchedule::Window& window,
                                            const std::stop_token& stopToken) {
    const auto started = std::chrono::steady_clock::now();
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return;
    }
    auto asr = recognizer();
    if (!asr) return;
    auto result = decodeWindow(*asr, window, stopToken);
    if (!result) return;
    // This is the only place decoderState_ moves on, so a failed or cancelled window leaves it as
    // it was.
    decoderState_ = std::move(result->state);

    const auto globalFrames = applyGlobalFrameOffset(result->frames, window.startSample);
    const double processingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string text = asr->convertTokensToText(result->tokens);
    // Timings on the stream's time line for publishing. Rescoring below builds window-local
    // timings instead, because window.samples starts at the window's own first sample.
    auto timings = asr->createTokenTimings(result->tokens, globalFrames, result->confidences, {});
    const bool isEmpty = TextRules::isBlank(text);
    const float confidence =
        asr->calculateConfidence(static_cast<int>(result->tokens.size()), isEmpty, result->confidences);

    // The accumulated tokens feed the next window's seam check and its first-window flag.
    accumulatedTokens_.insert(accumulatedTokens_.end(), result->tokens.begin(), result->tokens.end());
    int chunkNumber = 0;
    {
        std::lock_guard lock(mutex_);
        chunkNumber = ++processedChunks_;
    }
    logger_.debug("Chunk " + std::to_string(chunkNumber) + ": '" + text +
                  "', time: " + secondsWithThreeDecimals(processingSeconds) + "s)");

    // Context counts every sample received so far, not the window length. For example, 48000
    // samples gives 3.0 s.
    const double contextSeconds = static_cast<double>(schedule_.receivedSamples()) / kSampleRate;
    const bool shouldConfirm = static_cast<double>(confidence) >= config_.confirmationThreshold &&
                               contextSeconds >= config_.minContextForConfirmation;
    if (shouldConfirm && boostingConfigured()) {
        const auto localTimings = asr->createTokenTimings(result->tokens, result->frames, result->confidences, {});
        // Only the text is rescored. tokenIds and tokenTimings are published as decoded.
        if (auto rescored = applyVocabularyRescoring(text, localTimings, window.samples)) text = rescored->text;
    }
    updateTranscriptionState(text, confidence, shouldConfirm, contextSeconds);
    publish({.text = text,
             .isConfirmed = shouldConfirm,
             .confidence = confidence,
             .timestamp = std::chrono::system_clock::now(),
             .tokenIds = result->tokens,
             .tokenTimings = std::move(timings)});
}

// Every window's text is appended to windowTexts_. On confirmation, the previous volatile text is
// appended to the confirmed transcript through joinNonEmpty, and the new text becomes volatile. So
// with confirmed "a" and volatile "b", confirming "c" leaves "a" and "b" confirmed and "c"
// volatile. Without confirmation, the volatile text is simply overwritten.
void SlidingWindowAsrManager::updateTranscriptionState(const std::string& text, float confidence, bool shouldConfirm,
                                                       double contextSeconds) {
    std::lock_guard lock(mutex_);
    windowTexts_.push_back(text);
    if (shouldConfirm) {
        if (!volatileTranscript_.empty()) confirmedTranscript_ = joinNonEmpty({confirmedTranscript_, volatileTranscript_});
        volatileTranscript_ = text;
        logger_.debug("CONFIRMED (" + decimalText(confidence) + ", " + secondsWithOneDecimal(contextSeconds) +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
        return;
    }
    volatileTranscript_ = text;
    const std::string reason = contextSeconds >= config_.minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + secondsWithOneDecimal(contextSeconds) + "s)";
    logger_.debug("VOLATILE (" + decimalText(confidence) + "): " + reason + " - updated volatile '" + text + "'");
}

}  // namespace sonalith
