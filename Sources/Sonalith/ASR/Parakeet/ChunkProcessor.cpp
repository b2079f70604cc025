/*
 * Runs the parallel decode road for a long recording. `process` builds a pool of recognisers (the
 * manager plus any clones) and chooses a silence-aligned or a regular chunk plan, then turns that
 * plan into jobs. It hands jobs to a thread pool only while a worker is free, and a deque of free
 * worker indices is the shared state that limits how many jobs are in flight. Each finished
 * outcome is stored at its chunk's index and its worker is returned to the queue. When every job
 * is done, `mergeAll` joins the chunks in index order and `assembleResult` builds the `ASRResult`.
 * The dual-decode arbitration case leaves early for its own road.
 */
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/ThreadPool.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>
#include <deque>

namespace sonalith {
namespace {

using TokenRecord = ChunkProcessor::TokenRecord;

// What one child task of the parallel road hands back.
struct ChunkOutcome {
    // Slot in `chunkResults`, so outcomes that finish out of order still land in chunk order.
    int index = 0;
    std::vector<TokenRecord> tokens;
    // Returned to the free-worker queue when the outcome is collected.
    size_t workerIndex = 0;
};

// The recogniser first, then its clones; the recogniser alone when it has no model set to clone.
struct WorkerPool {
    // Owns the clones, which must outlive every task that uses them through `workers`.
    std::vector<std::unique_ptr<AsrManager>> clones;
    // Non-owning pointers, with the manager at index 0. Workers are addressed by their position in
    // this vector.
    std::vector<AsrManager*> workers;
};

// If any clone comes back null, the clones made so far are dropped and the pool is the manager
// alone. For example, count 4 with the third clone failing gives a pool of one. A count of 1 or
// less never clones.
WorkerPool makeWorkerPool(AsrManager& manager, int count, const AppLogger& logger) {
    WorkerPool pool;
    pool.workers.push_back(&manager);
    for (int i = 1; i < count; ++i) {
        std::unique_ptr<AsrManager> clone = manager.makeWorkerClone();
        if (!clone) {
            return {{}, {&manager}};
        }
        pool.workers.push_back(clone.get());
        pool.clones.push_back(std::move(clone));
    }
    if (count > 1) {
        logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.workers.size()));
    }
    return pool;
}

// Stable, so tokens with equal timestamps keep the order the merge gave them.
void sortByTimestamp(std::vector<TokenRecord>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const TokenRecord& a, const TokenRecord& b) { return a.timestamp < b.timestamp; });
}

}  // namespace

std::vector<TokenRecord> ChunkProcessor::tokenRecords(const TdtHypothesis& hypothesis, int encoderSequenceLength) {
    // An encoder length of zero gives no records even when ids are present.
    if (hypothesis.ySequence.empty() || encoderSequenceLength == 0) {
        return {};
    }
    const size_t count = hypothesis.ySequence.size();
    if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    // Only durations may be missing or short. In that case every record gets 0, not just the
    // missing ones.
    const bool hasDurations = hypothesis.tokenDurations.size() == count;
    std::vector<TokenRecord> tokens(count);
    for (size_t i = 0; i < count; ++i) {
        tokens[i] = {hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                     hasDurations ? hypothesis.tokenDurations[i] : 0};
    }
    return tokens;
}

std::vector<TokenRecord> ChunkProcessor::decodeChunkJob(AsrManager& worker, const ChunkJob& job,
                                                        std::vector<float> samples, int decoderLayers,
                                                        std::optional<Language> language,
                                                        const std::stop_token& stop) const {
    // The throwing form: a failure on a worker reaches the caller as an error instead of ending
    // the process.
    TdtDecoderState state(decoderLayers);
    // The real audio length before padding. It is passed to inference separately so the zero
    // padding is not treated as audio.
    const int count = static_cast<int>(samples.size());
    if (count == 0) {
        return {};
    }
    // Short buffers are zero-padded to the model window. Longer buffers are passed on unchanged.
    if (count < maxModelSamples) {
        samples.resize(static_cast<size_t>(maxModelSamples), 0.0f);
    }
    // When the job restricts emission to frames after a global frame, the start override is 0.
    // Otherwise there is no override.
    const std::optional<int> startOverride =
        job.emitTokensAfterGlobalFrame ? std::optional<int>(0) : std::nullopt;
    const AsrManager::InferenceResult inference = worker.executeMLInferenceWithTimings(
        samples, count, job.actualAudioFrames(), state, job.contextFrameAdjustment(), job.isLastChunk,
        job.globalFrameOffset(), language, job.emitTokensAfterGlobalFrame, startOverride, stop);
    return tokenRecords(inference.hypothesis, inference.encoderSequenceLength);
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  ProgressHandler progressHandler, std::optional<Language> language,
                                  std::stop_token stopToken) const {
    // A concurrency of zero or less is treated as 1.
    WorkerPool pool = makeWorkerPool(manager, std::max(1, manager.config().parallelChunkConcurrency), logger);
    const std::optional<AsrModelVersion> version = manager.modelVersion();
    // The `tdtCtc110m` set uses one decoder layer, and every other set uses two.
    const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    const ASRConfig& config = manager.config();
    if (config.dualDecodeArbitration && !config.melChunkContext && version == AsrModelVersion::v3) {
        return processWithDualDecodeArbitration(manager, pool.workers, decoderLayers, maxModelSamples, version,
                                                startTime, progressHandler, language, std::move(stopToken));
    }

    const ChunkLayout layout = chunkLayout(config.melChunkContext, version);
    // Starts move to quiet points on v3 without mel context, or whenever the layout has a warm-up
    // prefix.
    const bool alignsToSilence =
        (version == AsrModelVersion::v3 && !config.melChunkContext) || layout.warmupPrefixSamples >= 1;
    const std::vector<ChunkStartDecision> plan =
        alignsToSilence
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples > 0)
            : regularChunkStarts(layout.strideSamples);
    const std::vector<ChunkJob> jobs = chunkJobs(layout, plan);

    // Sized to the job count, so each outcome writes only its own slot.
    std::vector<std::vector<TokenRecord>> chunkResults(jobs.size());
    std::deque<size_t> freeWorkers;
    for (size_t w = 0; w < pool.workers.size(); ++w) {
        freeWorkers.push_back(w);
    }
    // One thread per worker. Together with the free queue, this means each running decode has its
    // own recogniser.
    ThreadPool threads(static_cast<int>(pool.workers.size()));
    TaskGroup<ChunkOutcome> group(threads, stopToken);
    // Moves one finished outcome into its slot and frees its worker. If `next` yields nothing,
    // nothing changes.
    auto collectNextResult = [&] {
        if (std::optional<ChunkOutcome> outcome = group.next()) {
            chunkResults[static_cast<size_t>(outcome->index)] = std::move(outcome->tokens);
            freeWorkers.push_back(outcome->workerIndex);
        }
    };

    for (const ChunkJob& job : jobs) {
        CancellationError::throwIfRequested(stopToken);
        // When all workers are busy, this waits for one to finish before reading the next chunk.
        // That keeps at most one chunk of samples per worker in memory.
        if (freeWorkers.empty()) {
            collectNextResult();
        }
        const size_t workerIndex = freeWorkers.front();
        freeWorkers.pop_front();
        std::vector<float> samples = readSamples(job.readStart, job.sampleCount());
        // `job` and `samples` are captured by value because they change each iteration. `pool` is
        // captured by reference, which is sound because it is declared before `threads` and
        // `group` and so is destroyed after them.
        group.add([this, &pool, job, workerIndex, decoderLayers, language,
                   samples = std::move(samples)](std::stop_token stop) mutable {
            return ChunkOutcome{job.index,
                                decodeChunkJob(*pool.workers[workerIndex], job, std::move(samples), decoderLayers,
                                               language, stop),
                                workerIndex};
        });
        // Progress is reported when a chunk is handed out, not when it finishes.
        if (progressHandler && job.progressAfterSubmit) {
            progressHandler(*job.progressAfterSubmit);
        }
    }
    // Drains the remaining outcomes. A stop request is checked between collections.
    while (group.pendingCount() > 0) {
        CancellationError::throwIfRequested(stopToken);
        collectNextResult();
    }
    // `chunkResults` is already in chunk order, whatever order the workers finished in.
    return assembleResult(manager, mergeAll(chunkResults, manager.vocabulary()), startTime);
}

std::vector<TokenRecord> ChunkProcessor::mergeAll(const std::vector<std::vector<TokenRecord>>& chunks,
                                                  const TokenVocabulary& vocabulary) const {
    if (chunks.empty()) {
        return {};
    }
    // A single chunk needs no seam work, only sorting.
    if (chunks.size() == 1) {
        std::vector<TokenRecord> tokens = chunks.front();
        sortByTimestamp(tokens);
        return tokens;
    }
    // The lookup tables are built once per call and reused for every seam.
    const SpliceSafeIds safe = spliceSafeTokenIds(vocabulary);
    const CaseVariantIds variants = caseVariantCanonicalIds(vocabulary);
    std::vector<TokenRecord> merged = chunks.front();
    for (size_t i = 1; i < chunks.size(); ++i) {
        // A left fold: the merge so far is always the left side, and the next chunk is the right
        // side.
        merged = mergeChunks(merged, chunks[i], safe, variants);
    }
    sortByTimestamp(merged);
    // Seam duplicates are removed only after the final sort, so word starts are adjacent in time
    // order.
    return collapseSeamWordDuplicates(merged, vocabulary);
}

ASRResult ChunkProcessor::assembleResult(AsrManager& manager, const std::vector<TokenRecord>& tokens,
                                         std::chrono::steady_clock::time_point startTime) const {
    std::vector<int> ids;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    std::vector<int> durations;
    // Splits the records into the parallel arrays the manager's helpers take.
    for (const TokenRecord& token : tokens) {
        ids.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    ASRResult result;
    // Measured at this point, so the time includes merging as well as decoding.
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
    result.confidence =
        manager.calculateConfidence(static_cast<int>(ids.size()), TextRules::isBlank(result.text), confidences);
    // Derived from the whole source length, not from the tokens. A silent recording still reports
    // its length.
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate);
    return result;
}

}  // namespace sonalith
