// The dual-decode road: probe three chunking plans on the first chunks, keep one, decode the
// rest with it one chunk at a time.
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/DualDecodeArbitration.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonalith/Shared/CancellationError.hpp"

#include <algorithm>
#include <cstdlib>

namespace sonalith {
namespace {

using TokenRecord = ChunkProcessor::TokenRecord;
using Plan = DualDecodeArbitration::Plan;

// Chunk size used by all three plans on this road: 187 frames of 1280 samples.
constexpr int kWindowSamples = 239360;
// Upper bound on a warm-up prefix: 7 frames.
constexpr int kLongestWarmupSamples = 8960;
// Number of chunks after the first that are decoded under every plan before one plan is chosen.
constexpr int kProbeCount = 3;
constexpr int64_t kFrame = ChunkProcessor::samplesPerFrame;

// One plan's probe decodes, by probe index.
struct Tally {
    std::vector<std::vector<TokenRecord>> chunks;
    int count = 0;
    float confidenceSum = 0;

    // `chunks` is indexed by probe order. `count` and `confidenceSum` total over all probes of the
    // plan.
    void add(std::vector<TokenRecord> tokens) {
        for (const TokenRecord& token : tokens) {
            confidenceSum += token.confidence;
        }
        count += static_cast<int>(tokens.size());
        chunks.push_back(std::move(tokens));
    }
};

// Counts the tokens of `a` that have a twin in the same probe of `c`: same id, with timestamps at
// most `toleranceFrames` apart. One token of `c` can match several tokens of `a`. Both tallies
// come from the same probe loop, so they have the same number of chunks.
int agreementMatches(const Tally& a, const Tally& c, int toleranceFrames) {
    int matches = 0;
    for (size_t r = 0; r < a.chunks.size(); ++r) {
        for (const TokenRecord& token : a.chunks[r]) {
            const bool found = std::any_of(c.chunks[r].begin(), c.chunks[r].end(), [&](const TokenRecord& other) {
                return other.token == token.token && std::abs(other.timestamp - token.timestamp) <= toleranceFrames;
            });
            matches += found ? 1 : 0;
        }
    }
    return matches;
}

// The prefix is min(start, 8960) only when warm-up is allowed and the plan asked for it. For
// example, start 5120 gives 5120 and start 100000 gives 8960. The cap by `start` keeps the read
// from going before sample 0.
int warmupFor(const ChunkProcessor::ChunkStartDecision& decision, bool allowsWarmup) {
    return allowsWarmup && decision.useWarmupPrefix
               ? static_cast<int>(std::min<int64_t>(decision.start, kLongestWarmupSamples))
               : 0;
}

}  // namespace

std::vector<TokenRecord> ChunkProcessor::decodeOneChunk(int64_t chunkStart, int chunkSamples, int warmupSamples,
                                                        AsrManager& worker, int decoderLayers, int maxModelSamples,
                                                        std::optional<Language> language,
                                                        const std::stop_token& stop) const {
    // The chunk's own audio is the window less the warm-up, but never less than one frame. For
    // example, 239360 − 8960 = 230400.
    const int64_t content = std::max<int64_t>(chunkSamples - warmupSamples, kFrame);
    // Clamped to the source. A chunk starting at or past the end decodes to nothing.
    const int64_t end = std::min(chunkStart + content, totalSamples);
    if (chunkStart >= end) {
        return {};
    }
    // Not negative, because `warmupFor` never gives more than `chunkStart`.
    const int64_t from = chunkStart - warmupSamples;
    const int count = static_cast<int>(end - from);
    std::vector<float> samples = readSamples(from, count);
    // The throwing form: a failure on a worker reaches the caller as an error instead of ending
    // the process.
    TdtDecoderState state(decoderLayers);
    if (count < maxModelSamples) {
        samples.resize(static_cast<size_t>(maxModelSamples), 0.0f);
    }
    // Frames are rounded up, so a partial last frame still counts.
    const int actualAudioFrames = static_cast<int>((count + kFrame - 1) / kFrame);
    const bool hasWarmup = warmupSamples > 0;
    // The chunk is last when its content reaches the source end. With warm-up, tokens are emitted
    // only from `chunkStart`'s frame on, so the prefix gives context but no text.
    const AsrManager::InferenceResult inference = worker.executeMLInferenceWithTimings(
        samples, count, actualAudioFrames, state, 0, chunkStart + content >= totalSamples,
        static_cast<int>(from / kFrame), language,
        hasWarmup ? std::optional<int>(static_cast<int>(chunkStart / kFrame)) : std::nullopt,
        hasWarmup ? std::optional<int>(0) : std::nullopt, stop);
    return tokenRecords(inference.hypothesis, inference.encoderSequenceLength);
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrManager& manager, const std::vector<AsrManager*>& workers, int decoderLayers, int maxModelSamples,
    std::optional<AsrModelVersion> /*modelVersion*/, std::chrono::steady_clock::time_point startTime,
    const ProgressHandler& progressHandler, std::optional<Language> language, std::stop_token stopToken) const {
    // The stride is the window less the overlap, at least one frame, rounded down to whole frames.
    const int overlap = overlapSamples(kWindowSamples);
    const int stride = static_cast<int>(std::max<int64_t>(kWindowSamples - overlap, kFrame) / kFrame * kFrame);
    // The order here must match `Plan`'s values, because the chosen plan is used as an index into
    // `plans` and `tallies`. The plans are: silence-aligned, silence-aligned with warm-up, and
    // regular.
    const std::vector<std::vector<ChunkStartDecision>> plans{
        silenceAlignedChunkStarts(kWindowSamples, stride, false),
        silenceAlignedChunkStarts(kWindowSamples, stride, true),
        regularChunkStarts(stride),
    };
    const auto& planA = plans[0];
    // Only as many chunks as the shortest plan has are decoded, whichever plan wins.
    const int n = static_cast<int>(std::min({plans[0].size(), plans[1].size(), plans[2].size()}));
    // Every decode on this road runs one at a time on a single recogniser.
    AsrManager& worker = workers.empty() ? manager : *workers.front();
    auto decode = [&](const ChunkStartDecision& decision, int warmup) {
        return decodeOneChunk(decision.start, kWindowSamples, warmup, worker, decoderLayers, maxModelSamples,
                              language, stopToken);
    };
    auto report = [&](double fraction) {
        if (progressHandler) {
            progressHandler(std::min(fraction, 1.0));
        }
    };

    std::vector<std::vector<TokenRecord>> chunkResults;
    if (n > 0) {
        // The first chunk is decoded once, without warm-up, and kept whichever plan is chosen.
        chunkResults.push_back(decode(planA[0], 0));
        report(1.0 / n);
    }
    // Probes chunks 1 to min(n − 1, 3). When n is 1 or 0 this is below 1 and nothing is probed.
    const int probeLast = std::min(n - 1, kProbeCount);
    Tally tallies[3];
    for (int r = 1; r <= probeLast; ++r) {
        CancellationError::throwIfRequested(stopToken);
        const auto index = static_cast<size_t>(r);
        tallies[0].add(decode(planA[index], 0));
        const ChunkStartDecision& b = plans[1][index];
        const int warmupB = warmupFor(b, true);
        // Plan B reuses plan A's tokens when its start is the same and it has no warm-up, which
        // saves a decode.
        tallies[1].add(warmupB == 0 && b.start == planA[index].start ? tallies[0].chunks.back() : decode(b, warmupB));
        const ChunkStartDecision& c = plans[2][index];
        // Plan C reuses plan A's tokens when its start is the same.
        tallies[2].add(c.start == planA[index].start ? tallies[0].chunks.back() : decode(c, 0));
    }

    DualDecodeArbitration::ProbeStatistics statistics{
        tallies[0].count,         tallies[1].count,         tallies[2].count, tallies[0].confidenceSum,
        tallies[1].confidenceSum, tallies[2].confidenceSum, 0};
    // Half the overlap in frames: 2.0 s / 0.08 gives 25 frames, and 25 / 2 gives 12.
    const int toleranceFrames = static_cast<int>(overlapSeconds / 0.08) / 2;
    statistics.matches = agreementMatches(tallies[0], tallies[2], toleranceFrames);
    const Plan chosen = DualDecodeArbitration::choose(statistics);
    logger.debug(DualDecodeArbitration::probeLine(statistics, chosen));

    const auto chosenIndex = static_cast<size_t>(chosen);
    // The chosen plan's probe chunks follow the first chunk in order, so they are not decoded
    // again.
    for (std::vector<TokenRecord>& tokens : tallies[chosenIndex].chunks) {
        chunkResults.push_back(std::move(tokens));
    }
    if (probeLast >= 1) {
        report(static_cast<double>(probeLast + 1) / n);
    }
    const auto& chosenPlan = plans[chosenIndex];
    for (int i = probeLast + 1; i < n; ++i) {
        CancellationError::throwIfRequested(stopToken);
        const ChunkStartDecision& decision = chosenPlan[static_cast<size_t>(i)];
        // Warm-up applies only when plan B was chosen.
        chunkResults.push_back(decode(decision, warmupFor(decision, chosen == Plan::B)));
        report(static_cast<double>(i + 1) / n);
    }
    return assembleResult(manager, mergeAll(chunkResults, manager.vocabulary()), startTime);
}

}  // namespace sonalith
