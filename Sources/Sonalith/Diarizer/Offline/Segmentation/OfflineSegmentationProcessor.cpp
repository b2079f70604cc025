/*
 * Segments a recording with a sliding window. Window starts fall every hop samples from 0 while
 * below the sample count, and up to maxBatchSize windows go into each prediction. A reader reuses
 * the overlap between consecutive windows. Each prediction's score array is found by name and its
 * shape is checked against the batch size. Every window is decoded frame by frame into
 * log-probabilities and hard speaker weights. These are appended to the returned output and passed
 * to the optional chunk handler. A diagnostics object gathers timings and class statistics
 * throughout and logs them once at the end.
 */
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Segmentation/SegmentationDiagnostics.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Diarizer/Segmentation/PowersetClasses.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;

// Feeds the batch as the model's single "audio" input, for both warm-up and real batches.
ml::DictionaryFeatureProvider predict(const ml::Model& model, const ml::MultiArray& audio) {
    return model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", audio}}));
}

// Formats {2, 3} as "[2, 3]" for messages.
std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text + "]";
}

OfflineDiarizationError misreadScores(const ModelOutputFault& fault) {
    return OfflineDiarizationError::processingFailed("Segmentation " + fault.description());
}

// Prefers "segments", then "log_probs". Either one, when present, must be a float array with at
// least one value. Failing both, the first feature that holds a multi-array is taken, and the
// names passed over are collected for the error.
const ml::MultiArray& scoresOutput(const ml::DictionaryFeatureProvider& output) {
    for (const char* name : {"segments", "log_probs"}) {
        if (const ml::MultiArray* array = optionalCheckedOutput(output, name, outputTypes::floats, 1, misreadScores)) {
            return *array;
        }
    }
    std::string available = "[";
    for (const std::string& name : output.featureNames()) {
        if (output.multiArray(name) != nullptr) {
            return checkedOutput(output, name, outputTypes::floats, 1, misreadScores);
        }
        // Builds a quoted, comma-separated list, closed by the throw below, such as ["a", "b"].
        available += (available.size() == 1 ? "\"" : ", \"") + name + "\"";
    }
    throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                                    available + "]");
}

// The samples [start, start + W) of the source, zeros past its end. A window that starts one hop
// after the previous one keeps the overlap and reads only the hop's new samples.
class WindowReader {
public:
    // The buffer holds exactly one window and is reused for every read. The returned reference is
    // overwritten by the next read.
    WindowReader(const AudioSampleSource& source, int64_t windowSamples, int64_t hopSamples)
        : source_(source), window_(static_cast<size_t>(windowSamples)), hop_(hopSamples) {}

    const std::vector<float>& read(int64_t start) {
        const auto w = static_cast<int64_t>(window_.size());
        // Only a start exactly one hop after the previous one, with the hop shorter than the
        // window, reuses samples. Any other start, the first included, refills the whole window.
        // For example, with a window of 160000 and a hop of 16000, 144000 samples move to the
        // front and 16000 new ones are read from start + 144000.
        const bool continues = previousStart_ && hop_ < w && start == *previousStart_ + hop_;
        if (continues) {
            std::move(window_.begin() + hop_, window_.end(), window_.begin());
            fill(start + w - hop_, w - hop_, hop_);
        } else {
            fill(start, 0, w);
        }
        previousStart_ = start;
        return window_;
    }

private:
    void fill(int64_t sourceOffset, int64_t windowOffset, int64_t count) {
        // Zeroes the slot first, so samples past the source's end stay zero. Only the available
        // part is copied, and nothing is copied when the offset is at or past the end.
        std::fill_n(window_.begin() + windowOffset, count, 0.0F);
        const int64_t available = std::min(count, source_.sampleCount() - sourceOffset);
        if (available > 0) source_.copySamples(window_.data() + windowOffset, sourceOffset, available);
    }

    const AudioSampleSource& source_;
    std::vector<float> window_;
    int64_t hop_;
    // Empty until the first read, which therefore always fills the whole window.
    std::optional<int64_t> previousStart_;
};

// Windows, frames and classes of a [B, F, C] output, or of a [F, C] output holding one window.
struct OutputShape {
    int64_t windows = 1;
    int64_t frames = 0;
    int64_t classes = 0;
};

// A rank-2 output counts as one window. More windows than were sent are accepted, since only the
// first windowsSent are decoded.
OutputShape outputShape(const ml::MultiArray& scores, int64_t windowsSent) {
    const std::vector<int64_t>& shape = scores.shape();
    if (shape.size() != 2 && shape.size() != 3) {
        throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + listText(shape));
    }
    const OutputShape result{shape.size() == 3 ? shape[0] : 1, shape[shape.size() - 2], shape[shape.size() - 1]};
    if (result.frames < 1 || result.classes < 1) {
        throw OfflineDiarizationError::processingFailed("Segmentation output has no frames or classes " + listText(shape));
    }
    // Windows missing from the output would silently leave holes in the recording.
    if (result.windows < windowsSent) {
        throw OfflineDiarizationError::processingFailed("Segmentation output holds " + std::to_string(result.windows) +
                                                        " windows for a batch of " + std::to_string(windowsSent));
    }
    return result;
}

// Window b of the output, read through the array's element type and strides.
void decodeWindow(const ml::MultiArray& scores, int64_t b, const OutputShape& shape, SegmentationChunk& chunk,
                  SegmentationDiagnostics& diagnostics) {
    // The highest valid class index of the powerset table (7). Winners beyond it are clamped
    // before the speaker statistics use them.
    const int64_t lastClass = static_cast<int64_t>(OfflineSegmentationProcessor::powerset().size()) - 1;
    std::vector<float> row(static_cast<size_t>(shape.classes));
    for (int64_t f = 0; f < shape.frames; ++f) {
        for (int64_t k = 0; k < shape.classes; ++k) {
            // The flat index is (b × frames + f) × classes + k. For example, window 1, frame 2 of
            // a 589 × 7 output starts at (589 + 2) × 7.
            row[static_cast<size_t>(k)] = static_cast<float>(scores[(b * shape.frames + f) * shape.classes + k]);
        }
        OfflineSegmentationProcessor::DecodedFrame decoded = OfflineSegmentationProcessor::decodeFrame(row);
        // Both the raw winner and its clamped form go to the diagnostics, which index different
        // tables with them.
        diagnostics.addFrame(decoded.winningClass, std::min(decoded.winningClass, lastClass), decoded.probabilities);
        chunk.logProbs.push_back(std::move(decoded.logProbs));
        chunk.speakerWeights.push_back(std::move(decoded.speakerWeights));
    }
}

// Per local speaker, the frames whose weight reaches the threshold.
std::vector<int64_t> speakerFrameCounts(const SegmentationChunk& chunk, float threshold) {
    // decodeFrame produces only 0 or 1 weights, so any threshold in (0, 1] counts the frames where
    // each slot is active. This is used only for the chunk-0 debug line.
    std::vector<int64_t> counts(OfflineSegmentationProcessor::localSpeakerCount, 0);
    for (const std::vector<float>& weights : chunk.speakerWeights) {
        for (size_t s = 0; s < counts.size(); ++s) counts[s] += weights[s] >= threshold ? 1 : 0;
    }
    return counts;
}

}  // namespace

// Built once, on first use, from the shared activeSpeakers table. Entry c lists, in ascending
// order, the local speakers marked active for class c.
const std::array<std::vector<int64_t>, 8>& OfflineSegmentationProcessor::powerset() {
    static const std::array<std::vector<int64_t>, 8> table = [] {
        std::array<std::vector<int64_t>, 8> speakers;
        for (size_t c = 0; c < speakers.size(); ++c) {
            for (size_t s = 0; s < PowersetClasses::localSpeakers; ++s) {
                if (PowersetClasses::activeSpeakers[c][s]) speakers[c].push_back(static_cast<int64_t>(s));
            }
        }
        return speakers;
    }();
    return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// The winner is the first strictly greatest score. Log-probabilities are scores minus their
// log-sum-exp, so their exponentials sum to 1. For example, scores (0, ln 3) give ln 4,
// probabilities 0.25 and 0.75, and class 1 wins.
OfflineSegmentationProcessor::DecodedFrame OfflineSegmentationProcessor::decodeFrame(std::span<const float> scores) {
    DecodedFrame frame;
    float best = std::numeric_limits<float>::lowest();
    for (size_t k = 0; k < scores.size(); ++k) {
        if (scores[k] > best) {
            best = scores[k];
            frame.winningClass = static_cast<int64_t>(k);
        }
    }
    const float logSum = VDSPOperations::logSumExp(scores);
    for (const float score : scores) {
        frame.logProbs.push_back(score - logSum);
        frame.probabilities.push_back(std::exp(score - logSum));
    }
    frame.speakerWeights.assign(localSpeakerCount, 0.0F);
    // A winner past the table, possible with more than 8 scores, falls back to the last entry so
    // the lookup stays in range.
    const auto speakerClass = std::min<int64_t>(frame.winningClass, static_cast<int64_t>(powerset().size()) - 1);
    for (const int64_t speaker : powerset()[static_cast<size_t>(speakerClass)]) {
        // Speakers outside the three local slots get no weight.
        if (speaker < localSpeakerCount) frame.speakerWeights[static_cast<size_t>(speaker)] = 1.0F;
    }
    return frame;
}

// Uses a pooled buffer keyed by window length. Any std::exception is logged at debug level and
// dropped, so a real failure surfaces from the first batch.
void OfflineSegmentationProcessor::warmUp(const ml::Model& segmentationModel, int64_t window) const {
    try {
        ml::MultiArray zeros = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(window),
                                                                 {1, 1, window}, ml::MultiArrayDataType::Float32);
        zeros.fill(0.0);
        (void)predict(segmentationModel, zeros);
    } catch (const std::exception& failure) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + failure.what());
    }
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         std::stop_token stop) const {
    // An empty source fails before any model call.
    const int64_t total = audioSource.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const int64_t window = config.samplesPerWindow();
    const int64_t hop = config.samplesPerStep();
    // A window of fewer than one sample would give empty batch arrays, so it is rejected before
    // warm-up.
    if (window < 1) {
        throw OfflineDiarizationError::processingFailed("Segmentation window holds no samples (window " +
                                                        std::to_string(window) + ")");
    }
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) + ", stepSize=" + std::to_string(hop) +
                  ", totalSamples=" + std::to_string(total));
    warmUp(segmentationModel, window);
    CancellationError::throwIfRequested(stop);

    std::vector<int64_t> starts;
    // The last window may run past the end and is then zero-padded. For example, 50000 samples
    // with a hop of 16000 give starts 0, 16000, 32000 and 48000.
    for (int64_t start = 0; start < total; start += hop) starts.push_back(start);
    if (starts.empty()) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");

    SegmentationOutput output;
    output.numSpeakers = localSpeakerCount;
    SegmentationDiagnostics diagnostics(config.segmentation.speechOnsetThreshold);
    WindowReader reader(audioSource, window, hop);
    // Without a handler none is ever called. Once a handler returns stop it is not called again,
    // but segmentation still runs to the end, so the returned output stays complete.
    bool handlerStopped = !chunkHandler;
    for (size_t first = 0; first < starts.size(); first += maxBatchSize) {
        const auto n = static_cast<int64_t>(std::min<size_t>(maxBatchSize, starts.size() - first));
        // The pool key includes the batch size, so a shorter final batch gets its own buffer.
        ml::MultiArray batch = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(window), {n, 1, window},
            ml::MultiArrayDataType::Float32);
        const auto preparing = Clock::now();
        // Windows are read in start order across batches, which lets the reader reuse overlaps
        // even between batches.
        for (int64_t i = 0; i < n; ++i) {
            // Written at the array's own row position, whatever its padded layout.
            ANEMemoryOptimizer::optimizedCopy(reader.read(starts[first + static_cast<size_t>(i)]), batch, i * window, false);
        }
        diagnostics.addPreparation(Clock::now() - preparing);
        diagnostics.addWindowsSent(n);

        // A cancellation between preparation and prediction skips the model call for this batch.
        CancellationError::throwIfRequested(stop);
        const auto predicting = Clock::now();
        const ml::DictionaryFeatureProvider prediction = predict(segmentationModel, batch);
        diagnostics.addPrediction(Clock::now() - predicting);

        const ml::MultiArray& scores = scoresOutput(prediction);
        const auto [windows, frames, classes] = outputShape(scores, n);
        // Extra classes are only logged. Decoding clamps them to the last powerset entry.
        if (classes > static_cast<int64_t>(powerset().size())) {
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powerset().size()) + " powerset entries available");
        }
        // For example, a 10 s window with 500 frames gives 0.02 s per frame. These values are
        // rewritten on every batch, and the last batch's values are returned.
        const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        output.numFrames = frames;
        output.frameDuration = frameDuration;

        for (int64_t b = 0; b < n; ++b) {
            // The start sample is converted to seconds: 48000 at 16000 Hz gives 3.0 s.
            const double offset =
                static_cast<double>(starts[first + static_cast<size_t>(b)]) / static_cast<double>(config.segmentation.sampleRate);
            // The chunk index is the count decoded so far, so indices run on without gaps across
            // batches.
            SegmentationChunk chunk{output.numChunks, offset, frameDuration, {}, {}};
            decodeWindow(scores, b, {windows, frames, classes}, chunk, diagnostics);
            if (chunk.chunkIndex == 0) {
                logger_.debug("Chunk 0 speaker frame counts: " +
                              listText(speakerFrameCounts(chunk, config.segmentation.speechOnsetThreshold)));
            }
            output.chunkOffsets.push_back(offset);
            // Copied rather than moved, because the chunk goes to the handler afterwards.
            output.logProbs.push_back(chunk.logProbs);
            output.speakerWeights.push_back(chunk.speakerWeights);
            ++output.numChunks;
            if (!handlerStopped) handlerStopped = chunkHandler(chunk) == SegmentationChunkContinuation::stop;
        }
        // Checked after each batch as well, so cancellation arrives before the next batch is
        // prepared.
        CancellationError::throwIfRequested(stop);
    }
    // The last batch's frame count and frame duration stand for the whole run.
    diagnostics.report(logger_, output.numFrames, output.numChunks, output.frameDuration);
    return output;
}

}  // namespace sonalith
