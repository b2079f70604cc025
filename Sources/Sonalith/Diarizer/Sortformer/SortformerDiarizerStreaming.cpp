// The streaming road of the Sortformer diarizer: audio to log-mel frames, frames to chunks with
// context, chunks through the model and the state update.
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>

namespace sonalith {

namespace {

constexpr int kMels = SortformerConfig::melFeatures;
constexpr int kHop = SortformerConfig::melStride;

}  // namespace

// Subtracts the padding samples from the buffer size, so zero or less means only padding is left.
std::int64_t SortformerDiarizer::realBufferedSamplesLocked() const {
    return static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferPadding_;
}

// Feature frames the buffer must hold for the next chunk: those before startFeat_ (its left
// context) plus core and right context, each given in model frames and multiplied by the
// subsampling factor.
int SortformerDiarizer::featureTargetLocked() const {
    const int s = SortformerConfig::subsamplingFactor;
    return startFeat_ + s * config_.chunkLen + s * config_.chunkRightContext;
}

// Frames are computed only where their whole analysis window lies in the buffered audio, and the
// buffer keeps every sample from the next frame's start on, so a stream cut into any pieces gives
// the frames of the whole recording (whose trailing, zero-padded frames it never emits).
void SortformerDiarizer::preprocessAudioToFeatureTargetLocked(int targetFeatureFrames) {
    // Padding alone is never turned into frames.
    if (realBufferedSamplesLocked() <= 0) return;
    const int have = static_cast<int>(featureBuffer_.size()) / kMels;
    const int need = targetFeatureFrames - have;
    if (need < 1) return;
    const int nFFT = melSpectrogram_->nFFT();
    // The melWindow samples sit centred in an nFFT frame, so the first frame's window ends this
    // many samples in; e.g. nFFT 512 and a window of 400 give 512 - 56 = 456.
    const std::int64_t windowEnd = nFFT - (nFFT - SortformerConfig::melWindow) / 2;
    const auto available = static_cast<std::int64_t>(audioBuffer_.size());
    // The need-th frame's window ends need - 1 hops later; with too little audio the buffer stays
    // untouched until more arrives.
    if (available < windowEnd + static_cast<std::int64_t>(need - 1) * kHop) return;

    // Every complete frame the buffer holds is computed, which may be more than need.
    const std::int64_t frames = (available - windowEnd) / kHop + 1;
    const auto result = melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                               AudioMelSpectrogram::PaddingMode::prePadded, frames);
    if (result.melLength < 1) return;
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                          result.mel.begin() + static_cast<std::ptrdiff_t>(result.melLength) * kMels);
    // Dropping frames × hop samples puts the next frame's start at index 0; the last dropped
    // sample is kept in lastAudioSample_ and passed as the preceding sample on the next call, and
    // the padding count shrinks by the same amount, never below zero.
    const std::int64_t consumed = result.melLength * kHop;
    lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    audioBufferPadding_ = std::max<std::int64_t>(0, audioBufferPadding_ - consumed);
}

// Cuts the next chunk: left context (up to chunkLeftContext model frames, none at the stream
// start), core and the full right context, and nothing until that right context is buffered. The
// buffer is then trimmed so only the next chunk's left context stays before startFeat_. E.g. with
// factor 8, chunkLen 6 and contexts 1 and 7, the first chunk spans frames 0 to 104, 40 frames are
// dropped and startFeat_ becomes 8.
std::optional<std::pair<std::vector<float>, int>> SortformerDiarizer::getNextChunkFeaturesLocked() {
    const int s = SortformerConfig::subsamplingFactor;
    const int frames = static_cast<int>(featureBuffer_.size()) / kMels;
    const int end = std::min(frames, startFeat_ + s * config_.chunkLen);
    if (startFeat_ >= end || frames < end + s * config_.chunkRightContext) return std::nullopt;
    const int left = std::min(startFeat_, s * config_.chunkLeftContext);
    const int first = startFeat_ - left;
    const int last = end + s * config_.chunkRightContext;
    std::vector<float> mel(featureBuffer_.begin() + static_cast<std::ptrdiff_t>(first) * kMels,
                           featureBuffer_.begin() + static_cast<std::ptrdiff_t>(last) * kMels);
    startFeat_ = end;
    const int drop = end - s * config_.chunkLeftContext;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + static_cast<std::ptrdiff_t>(drop) * kMels);
        startFeat_ = s * config_.chunkLeftContext;
    }
    return std::make_pair(std::move(mel), last - first);
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> mel, int melLength, int leftContext,
                                                         int rightContext) {
    SortformerModels::MainModelOutput output =
        models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo, state_.fifoLength);
    // Only chunkLength × preEncoderDims embedding values are real; the rest is cut off before the
    // state update, a negative length counts as zero, and the vector is only ever shortened.
    const std::size_t kept = std::min(output.chunkEmbeddings.size(),
                                      static_cast<std::size_t>(std::max(output.chunkLength, 0)) *
                                          SortformerConfig::preEncoderDims);
    output.chunkEmbeddings.resize(kept);
    return stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions, leftContext,
                                         rightContext);
}

// Runs every chunk the buffer can give. An error stops the loop but is held in the outcome, so
// predictions already confirmed into the state still reach the caller with it. A result comes only
// when something was confirmed, and its startFrame is numFramesProcessed_ as it stands, which the
// caller advances.
SortformerDiarizer::PassOutcome SortformerDiarizer::makeStreamingChunkLocked() {
    requireModelLocked();
    std::vector<float> finalized;
    std::int64_t finalizedFrames = 0;
    std::vector<float> tentative;
    std::exception_ptr error;
    try {
        while (auto chunk = getNextChunkFeaturesLocked()) {
            // The first chunk of a stream gets no left context, matching the empty left slice cut
            // for it.
            const int leftContext = diarizerChunkIndex_ > 0 ? config_.chunkLeftContext : 0;
            StreamingUpdateResult update =
                runChunkLocked(chunk->first, chunk->second, leftContext, config_.chunkRightContext);
            finalized.insert(finalized.end(), update.confirmed.begin(), update.confirmed.end());
            finalizedFrames += update.confirmedFrameCount();
            tentative = std::move(update.tentative);
            diarizerChunkIndex_ += 1;
        }
    } catch (...) {
        error = std::current_exception();
    }
    PassOutcome outcome{.result = std::nullopt, .error = error};
    if (finalized.empty()) return outcome;
    outcome.result = DiarizerChunkResult{.finalizedPredictions = std::move(finalized),
                                         .finalizedFrameCount = finalizedFrames,
                                         .startFrame = numFramesProcessed_,
                                         .tentativePredictions = std::move(tentative),
                                         .tentativeFrameCount = 0};
    // Frame count of the flat tentative values, numSpeakers values a frame.
    outcome.result->tentativeFrameCount =
        static_cast<std::int64_t>(outcome.result->tentativePredictions.size()) / SortformerConfig::numSpeakers;
    return outcome;
}

}  // namespace sonalith
