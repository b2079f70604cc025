/*
 * Holds one pass of embedding extraction over a segmentation stream. consume takes each window,
 * copies its audio and queues an FBank input. A full FBank batch turns every window's speaker
 * slots into masks and stages one record per usable slot with a model job, which may be reused.
 * All jobs then run concurrently, and their embeddings feed PLDA batches whose outputs complete
 * the records in results_. Leftover batches are flushed FBank first, then PLDA, and the counters
 * and timings are logged.
 */
#include "Sonalith/Diarizer/Offline/Extraction/EmbeddingExtractionRun.hpp"

#include "Platform/ModelRuntime/BatchPrediction.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/SegmentationChunkStream.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Sonalith/Diarizer/Offline/Utils/ProfilingLine.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <string>

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;
// Weights above this count as active, both when marking overlapped frames and when finding a
// mask's first and last frame.
constexpr float activeWeight = 0.001F;
constexpr double largestCount = 9.2e18;  // below 2^63, so the conversion is defined

const AppLogger& profilingLogger() {
    static const AppLogger logger("OfflineEmbedding");
    return logger;
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string perText(double total, int64_t divisor) {
    return fixedDecimalText(divisor > 0 ? total / static_cast<double>(divisor) : 0.0, 3);
}

// Cosine similarity of two masks, or 0 for unequal lengths or an all-zero mask. Example: (1,0) and
// (1,1) give 1 / √2 ≈ 0.707.
float maskSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0.0F;
    const float norms = std::sqrt(VDSPOperations::sumOfSquares(a)) * std::sqrt(VDSPOperations::sumOfSquares(b));
    return norms > 0.0F ? VDSPOperations::dotProduct(a, b) / norms : 0.0F;
}

}  // namespace

// Rounds to the nearest sample and throws processingFailed for NaN, infinities or magnitudes
// beyond largestCount. Example: 2.5 s × 16000 Hz gives 40000 samples.
int64_t sampleCountOrFail(double value, const char* what) {
    const double rounded = std::round(value);
    if (!std::isfinite(rounded) || std::fabs(rounded) > largestCount) {
        throw OfflineDiarizationError::processingFailed(std::string(what) + " is not a sample position (" +
                                                        decimalText(value) + ")");
    }
    return static_cast<int64_t>(rounded);
}

EmbeddingExtractionRun::EmbeddingExtractionRun(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source,
                                               std::stop_token stop)
    : extractor_(extractor), source_(source), stop_(std::move(stop)) {
    const OfflineDiarizerConfig& config = extractor_.config_;
    windowSamples_ = config.samplesPerWindow();
    if (windowSamples_ < 1) throw OfflineDiarizationError::processingFailed("Offline embedding window holds no samples");
    totalSamples_ = source_.sampleCount();
    // An FBank batch holds at most 32 windows; a PLDA batch holds at least one embedding.
    fbankBatch_ = static_cast<size_t>(std::min<int64_t>(extractor_.modelBatchLimit_, 32));
    pldaBatch_ = static_cast<size_t>(std::max<int64_t>(1, std::min(extractor_.modelBatchLimit_, config.embedding.batchSize)));
    // Mask reuse is on only for the maskSimilarity skip strategy, and its threshold is the least
    // similarity that reuses a job.
    reuseMasks_ = config.embedding.skipStrategy.kind == EmbeddingSkipStrategy::Kind::maskSimilarity;
    reuseThreshold_ = config.embedding.skipStrategy.threshold;
    window_.assign(static_cast<size_t>(windowSamples_), 0.0F);
    fbankInputs_.reserve(fbankBatch_);
    fbankInfos_.reserve(fbankBatch_);
    pldaEmbeddings_.reserve(pldaBatch_);
    pldaPending_.reserve(pldaBatch_);
    results_.reserve(static_cast<size_t>(8 * std::max<int64_t>(1, config.embedding.batchSize)));
}

std::vector<TimedEmbedding> EmbeddingExtractionRun::consume(SegmentationChunkStream& stream) {
    try {
        // A failed warmup is only logged at debug level, and extraction goes on.
        extractor_.performEmbeddingWarmup();
    } catch (const std::exception& failure) {
        extractor_.logger_.debug(std::string("Embedding warmup skipped due to error: ") + failure.what());
    }
    while (std::optional<SegmentationChunk> chunk = stream.next(stop_)) {
        // Cancellation is checked again after each received window.
        CancellationError::throwIfRequested(stop_);
        addWindow(*chunk);
    }
    // FBank goes first because its batch stages embeddings that add to the PLDA buffers; the last
    // partial PLDA batch follows.
    if (!fbankInputs_.empty()) runFbankBatch();
    if (!pldaEmbeddings_.empty()) runPldaBatch();
    reportDiagnostics();
    return std::move(results_);
}

void EmbeddingExtractionRun::addWindow(const SegmentationChunk& chunk) {
    const auto n = static_cast<int64_t>(chunk.speakerWeights.size());
    if (n == 0) return;
    const double windowSeconds = extractor_.config_.segmentation.windowDurationSeconds;
    // Without a frame duration, it is the window length over the frame count: 10 s over 500 frames
    // gives 0.02 s. A non-finite offset becomes window length × window index.
    const double frameDuration = chunk.frameDuration > 0 ? chunk.frameDuration : windowSeconds / static_cast<double>(n);
    const double offset = std::isfinite(chunk.chunkOffsetSeconds) ? chunk.chunkOffsetSeconds
                                                                  : windowSeconds * static_cast<double>(chunk.chunkIndex);
    const int64_t start =
        sampleCountOrFail(offset * static_cast<double>(extractor_.config_.segmentation.sampleRate), "Window offset");
    // The start is clamped into the audio and the window is cut at the audio's end, so a window
    // starting beyond the audio is skipped. Example: 100000 samples and a 160000-sample window at
    // 0 give a length of 100000.
    const int64_t s0 = std::clamp<int64_t>(start, 0, totalSamples_);
    const int64_t end = std::min(totalSamples_, s0 + windowSamples_);
    const int64_t length = end - s0;
    if (length <= 0) return;

    // Zeroing first means samples that copySamples does not write stay 0; the FBank input is told
    // the real length.
    std::fill(window_.begin(), window_.end(), 0.0F);
    source_.copySamples(window_.data(), s0, windowSamples_);
    fbankInputs_.push_back(extractor_.prepareFbankInput(window_.data(), length));
    ++windows_;
    // fbankInfos_ matches fbankInputs_ index by index, and the FBank outputs are paired with it.
    fbankInfos_.push_back(ChunkBatchInfo{chunk.chunkIndex, offset, frameDuration, chunk.speakerWeights});
    if (fbankInputs_.size() >= fbankBatch_) runFbankBatch();
}

void EmbeddingExtractionRun::runFbankBatch() {
    const auto started = Clock::now();
    const std::vector<ml::MultiArray> outputs = extractor_.runFbankBatch(fbankInputs_);
    fbankTime_ += Clock::now() - started;
    ++fbankBatches_;
    // One output per window is required before any window is processed.
    if (outputs.size() != fbankInfos_.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                        std::to_string(outputs.size()) + " vs " +
                                                        std::to_string(fbankInfos_.size()) + ")");
    }
    for (size_t i = 0; i < outputs.size(); ++i) processChunk(fbankInfos_[i], outputs[i]);
    // Staged jobs point into outputs, which is local, so they must run before this function
    // returns.
    runStagedEmbeddings();
    // Cached job indices refer to jobs_, which runStagedEmbeddings empties, so reuse never crosses
    // an FBank batch.
    if (reuseMasks_) skipCache_.clear();
    fbankInputs_.clear();
    fbankInfos_.clear();
}

void EmbeddingExtractionRun::processChunk(const ChunkBatchInfo& info, const ml::MultiArray& fbankFeatures) {
    const auto n = static_cast<int64_t>(info.speakerWeights.size());
    // The slot count comes from the first frame's row; shorter rows are zero-padded and longer
    // ones cut below.
    const auto slots = n == 0 ? int64_t{0} : static_cast<int64_t>(info.speakerWeights.front().size());
    if (n == 0 || slots == 0) return;
    float minFrames = 1.0F;
    if (info.frameDuration > 0) {
        // A minimum longer than any count keeps no embedding rather than failing the run.
        const double frames =
            std::min(std::ceil(extractor_.config_.embedding.minSegmentDurationSeconds / info.frameDuration), largestCount);
        // Example: a 1 s minimum at 0.02 s per frame needs ceil(50) = 50 frames, and the minimum
        // is never below 1.
        minFrames = static_cast<float>(std::max<int64_t>(1, sampleCountOrFail(frames, "Minimum embedding frames")));
    }
    std::vector<bool> overlap(static_cast<size_t>(n), false);
    if (extractor_.config_.embedding.excludeOverlap) {
        for (int64_t t = 0; t < n; ++t) {
            const auto& row = info.speakerWeights[static_cast<size_t>(t)];
            const auto read = row.begin() + std::min<int64_t>(slots, static_cast<int64_t>(row.size()));
            // A frame is overlapped when two or more slots are active in it; without
            // excludeOverlap no frame is.
            overlap[static_cast<size_t>(t)] = std::count_if(row.begin(), read, [](float w) { return w > activeWeight; }) >= 2;
        }
    }
    const std::string rows = std::to_string(n), columns = std::to_string(slots);
    ml::MultiArray frameMajor = extractor_.memoryOptimizer_->getPooledBuffer("offline_embedding_row_major_" + rows + "_" + columns,
                                                                            {n, slots}, ml::MultiArrayDataType::Float32);
    ml::MultiArray speakerMajor = extractor_.memoryOptimizer_->getPooledBuffer(
        "offline_embedding_transposed_" + columns + "_" + rows, {slots, n}, ml::MultiArrayDataType::Float32);
    float* byFrame = frameMajor.data<float>();
    float* bySpeaker = speakerMajor.data<float>();
    // The frame-major buffer is zeroed because a short row copies fewer than slots values; the
    // transpose then overwrites every speaker-major entry.
    std::fill_n(byFrame, n * slots, 0.0F);
    for (int64_t t = 0; t < n; ++t) {
        const auto& row = info.speakerWeights[static_cast<size_t>(t)];
        std::copy_n(row.begin(), std::min<int64_t>(slots, static_cast<int64_t>(row.size())), byFrame + t * slots);
    }
    for (int64_t t = 0; t < n; ++t) {
        // The transpose turns frames × slots into slots × frames, so each slot's mask is
        // contiguous.
        for (int64_t s = 0; s < slots; ++s) bySpeaker[s * n + t] = byFrame[t * slots + s];
    }
    const WindowMasks window{info, fbankFeatures, n, minFrames, overlap, bySpeaker};
    for (int64_t s = 0; s < slots; ++s) evaluateSpeaker(window, s);
}

void EmbeddingExtractionRun::evaluateSpeaker(const WindowMasks& window, int64_t slot) {
    ++maskEvaluations_;
    auto started = Clock::now();
    const float* mask = window.speakerMajor + slot * window.frames;
    const float total = std::accumulate(mask, mask + window.frames, 0.0F);
    std::vector<float> masked(mask, mask + window.frames);
    for (size_t t = 0; t < masked.size(); ++t) masked[t] = window.overlap[t] ? 0.0F : masked[t];
    const float exclusive = std::accumulate(masked.begin(), masked.end(), 0.0F);
    // A slot is dropped when its mask sums to nothing, or when its frames outside overlap sum to
    // under 20% of the window: with 500 frames, below 100.
    if (total <= 0.0F || exclusive < 0.2F * static_cast<float>(window.frames)) {
        maskTime_ += Clock::now() - started;
        ++emptyMasks_;
        return;
    }
    float activity = exclusive;
    std::vector<float> weights = std::move(masked);
    // When exclusive activity is under the minimum, the full mask including overlap is used
    // instead. Example: 500 frames, a minimum of 150 and exclusive activity of 120 give the full
    // mask.
    if (exclusive < window.minFrames) {
        weights.assign(mask, mask + window.frames);
        activity = total;
        ++fallbackMasks_;
    }
    maskTime_ += Clock::now() - started;

    started = Clock::now();
    const int64_t modelFrames = extractor_.weightFrameCount_;
    // The mask is resampled to the model's weight frame count only when the lengths differ.
    const std::vector<float> modelWeights =
        static_cast<int64_t>(weights.size()) == modelFrames
            ? weights
            : WeightInterpolation::InterpolationCoefficients(static_cast<int64_t>(weights.size()), modelFrames).interpolate(weights);
    const bool hasWeight = std::accumulate(modelWeights.begin(), modelWeights.end(), 0.0F) > 0.0F;
    resampleTime_ += Clock::now() - started;
    if (!hasWeight) {
        ++emptyMasks_;
        return;
    }

    // The job may be an earlier window's job for the same slot when the masks are similar enough.
    const size_t job = embeddingJobFor(window.fbankFeatures, slot, weights, modelWeights);
    const auto active = [](float w) { return w > activeWeight; };
    // Start and end frames come from the window-length weights, not the resampled ones.
    const auto first = std::find_if(weights.begin(), weights.end(), active);
    const auto startFrame = first == weights.end() ? int64_t{0} : static_cast<int64_t>(first - weights.begin());
    const auto last = std::find_if(weights.rbegin(), weights.rend(), active);
    // Example: weights 0, 0.5, 0.9, 0 give start 1 and end 2; with no active frame, both are 0.
    const auto endFrame = last == weights.rend() ? startFrame : static_cast<int64_t>(weights.rend() - last) - 1;
    ++validMasks_;
    activeFrames_ += static_cast<double>(activity);

    const ChunkBatchInfo& info = window.info;
    // The record is staged without embedding or PLDA values, and endTime covers the whole end
    // frame. Example: offset 10 s, 0.02 s frames and frames 1 to 2 give 10.02 s to 10.06 s.
    staged_.push_back(StagedEmbedding{
        TimedEmbedding{info.chunkIndex, slot, startFrame, endFrame, std::move(weights),
                       info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame),
                       info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1), {}, {}},
        job});
}

size_t EmbeddingExtractionRun::embeddingJobFor(const ml::MultiArray& fbankFeatures, int64_t slot,
                                               const std::vector<float>& mask, const std::vector<float>& modelWeights) {
    // Reuse compares against the mask that created the slot's cached job, because the cache is
    // updated only when a new job is made.
    const auto cached = reuseMasks_ ? skipCache_.find(slot) : skipCache_.end();
    if (cached != skipCache_.end() && maskSimilarity(mask, cached->second.mask) >= reuseThreshold_) {
        ++reusedEmbeddings_;
        return cached->second.job;
    }
    // The job keeps a pointer to the FBank output, which lives only until runFbankBatch returns.
    jobs_.push_back(EmbeddingJob{&fbankFeatures, extractor_.prepareWeightsInput(modelWeights)});
    if (reuseMasks_) skipCache_[slot] = CachedSpeakerEmbedding{mask, jobs_.size() - 1};
    return jobs_.size() - 1;
}

// The windows' model runs are independent, so they share the cores a run each instead of one
// run at a time split across them. A failed run fails the batch where its record comes, after
// the PLDA batches of the records before it, as if the runs had been made one by one.
void EmbeddingExtractionRun::runStagedEmbeddings() {
    const auto started = Clock::now();
    std::vector<std::vector<float>> embeddings(jobs_.size());
    std::vector<std::exception_ptr> failures(jobs_.size());
    // Each job writes only its own entries of embeddings and failures, so the result vectors need
    // no locking.
    ml::forEachConcurrently(static_cast<int64_t>(jobs_.size()), [&](int64_t i) {
        const auto job = static_cast<size_t>(i);
        try {
            embeddings[job] = extractor_.runEmbeddingModel(*jobs_[job].fbankFeatures, jobs_[job].weights);
        } catch (...) {
            failures[job] = std::current_exception();
        }
    });
    embeddingTime_ += Clock::now() - started;
    // Records go on in staging order; a reused job gives its embedding to several records, each
    // getting its own copy.
    for (StagedEmbedding& staged : staged_) {
        if (failures[staged.job]) std::rethrow_exception(failures[staged.job]);
        staged.record.embedding256 = embeddings[staged.job];
        pldaEmbeddings_.push_back(staged.record.embedding256);
        pldaPending_.push_back(std::move(staged.record));
        // A full PLDA batch runs at once, so results_ stays in staging order.
        if (pldaEmbeddings_.size() >= pldaBatch_) runPldaBatch();
    }
    jobs_.clear();
    staged_.clear();
}

void EmbeddingExtractionRun::runPldaBatch() {
    const auto started = Clock::now();
    std::vector<std::vector<double>> rho = extractor_.pldaTransform_.transform(pldaEmbeddings_, stop_);
    pldaTime_ += Clock::now() - started;
    ++pldaBatches_;
    pldaOutputs_ += static_cast<int64_t>(rho.size());
    // Each pending record needs exactly one rho vector.
    if (rho.size() != pldaPending_.size()) {
        throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                        std::to_string(pldaPending_.size()) + ", got " +
                                                        std::to_string(rho.size()) + ")");
    }
    for (size_t i = 0; i < rho.size(); ++i) {
        pldaPending_[i].rho128 = std::move(rho[i]);
        results_.push_back(std::move(pldaPending_[i]));
    }
    pldaEmbeddings_.clear();
    pldaPending_.clear();
}

void EmbeddingExtractionRun::reportDiagnostics() const {
    const AppLogger& logger = extractor_.logger_;
    if (validMasks_ == 0) {
        logger.debug("Embedding extractor produced no valid speaker masks");
    } else {
        logger.debug("Embedding masks generated: " + std::to_string(results_.size()) + " (meanActiveFrames=" +
                     fixedDecimalText(activeFrames_ / static_cast<double>(validMasks_), 2) + ", fallbackMasks=" +
                     std::to_string(fallbackMasks_) + ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
    }
    // The timing line is skipped when no window, mask or PLDA output was seen; per-item averages
    // print 0 for a zero count.
    if (windows_ == 0 && maskEvaluations_ == 0 && pldaOutputs_ == 0) return;
    const double fbank = milliseconds(fbankTime_), mask = milliseconds(maskTime_), resample = milliseconds(resampleTime_);
    const double embedding = milliseconds(embeddingTime_), plda = milliseconds(pldaTime_);
    std::string line = "Embedding timings: fbankTotal=" + fixedDecimalText(fbank, 2) + "ms (perWindow=" +
                       perText(fbank, windows_) + "ms), maskPrepTotal=" + fixedDecimalText(mask, 2) + "ms (perEval=" +
                       perText(mask, maskEvaluations_) + "ms), resampleTotal=" + fixedDecimalText(resample, 2) +
                       "ms (perValid=" + perText(resample, validMasks_) + "ms), embeddingTotal=" +
                       fixedDecimalText(embedding, 2) + "ms (perValid=" + perText(embedding, validMasks_) +
                       "ms), pldaTotal=" + fixedDecimalText(plda, 2) + "ms (perValid=" + perText(plda, validMasks_) +
                       "ms), batches(fbank=" + std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) + ")";
    if (reusedEmbeddings_ > 0) line += ", skipped=" + std::to_string(reusedEmbeddings_) + "/" + std::to_string(validMasks_);
    logger.debug(line);
    // The same line is also passed to emitProfileLog with the OfflineEmbedding logger.
    emitProfileLog(line, profilingLogger());
}

}  // namespace sonalith
