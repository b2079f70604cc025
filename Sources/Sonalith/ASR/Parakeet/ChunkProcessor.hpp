#pragma once

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/Language.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonalith {

class AsrManager;
using TokenVocabulary = std::unordered_map<int, std::string>;

// Turns audio of any length into one transcript: overlapping chunks of at most one model window
// are decoded in parallel on worker clones of the recogniser (sharing its loaded models), each
// from a fresh decoder state, and their token streams are merged in chunk order at the seams.
//
// Chunk boundaries are whole encoder frames (1280 samples). Every chunk after the first is
// decoded with one frame of audio before it as mel context or, without mel context on a v3 set,
// with an optional warm-up prefix; without mel context on a v3 set the starts move to nearby
// quiet points. Only one chunk's samples per worker are held in memory, so a disk-backed source
// of any length works.
//
// A value built for one request. `process` may run on any thread; the merge operations are pure.
class ChunkProcessor {
public:
    static constexpr int samplesPerFrame = 1280;
    static constexpr int maxModelSamples = 240000;

    // Where a chunk's own audio begins, and whether a warm-up prefix may precede it.
    struct ChunkStartDecision {
        int64_t start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };

    // One decoded token; `timestamp` is an encoder frame counted from the start of the recording.
    struct TokenRecord {
        int token = 0;
        int timestamp = 0;
        float confidence = 0;
        int duration = 0;
        bool operator==(const TokenRecord&) const = default;
    };

    struct ChunkLayout {
        int chunkSamples = 0;
        int strideSamples = 0;
        int melContextSamples = 0;
        int warmupPrefixSamples = 0;
        bool operator==(const ChunkLayout&) const = default;
    };

    // Everything one chunk decode of the parallel road is asked to do.
    struct ChunkJob {
        int index = 0;
        int64_t start = 0;      // first sample of the chunk's own audio
        int64_t readStart = 0;  // first sample read: the start less the context or warm-up prefix
        int64_t end = 0;        // one past the last sample read
        int contextSamples = 0;
        bool isLastChunk = false;
        std::optional<int> emitTokensAfterGlobalFrame;
        std::optional<double> progressAfterSubmit;  // reported once this chunk is handed out

        int64_t sampleCount() const { return end - readStart; }
        int contextFrameAdjustment() const { return contextSamples / samplesPerFrame; }
        // The recording's frame of the buffer's first frame, so a token's timestamp is its own frame.
        int globalFrameOffset() const { return static_cast<int>(readStart / samplesPerFrame); }
        // Every frame of the buffer, the skipped context frame included: the decoder counts frames
        // from the buffer's start.
        int actualAudioFrames() const {
            return static_cast<int>((sampleCount() + samplesPerFrame - 1) / samplesPerFrame);
        }
        bool operator==(const ChunkJob&) const = default;
    };

    using ProgressHandler = std::function<void(double)>;
    using SpliceSafeIds = std::optional<std::unordered_set<int>>;
    using CaseVariantIds = std::optional<std::unordered_map<int, int>>;

    // `overlapSeconds` finite and not negative, the two counts not negative; otherwise
    // std::invalid_argument naming the value.
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, int64_t totalSamples,
                   double overlapSeconds = 2.0, int melContextSamples = 1280, int noMelWarmupPrefixFrames = 0);

    // Decodes the whole source with `manager`'s models on a pool of max(1,
    // parallelChunkConcurrency) recognisers (the manager and its clones) and merges the chunks in
    // order. `progressHandler` receives the fraction read so far after each chunk but the last.
    // The caller's decoder states are not used. A stop request, a failed read or a failed chunk
    // decode cancels the other chunks, waits for them, and is thrown; no partial result.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      ProgressHandler progressHandler = {}, std::optional<Language> language = std::nullopt,
                      std::stop_token stopToken = {}) const;

    // Chunk geometry for the settings; `warmupPrefixSamples` only without mel context on v3.
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    // min(chunk / 2, overlap) in whole frames.
    int overlapSamples(int chunkSamples) const;
    // 0, S, 2S, ... below the total.
    std::vector<ChunkStartDecision> regularChunkStarts(int strideSamples) const;
    // The regular plan with each start moved to the quietest nearby frame boundary (median-relative
    // energy test, wide then narrow search). Throws what the sample source throws.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int chunkSamples, int strideSamples,
                                                              bool canUseWarmupPrefix) const;
    // The decodes the parallel road makes for a plan, in order, with the progress it reports.
    std::vector<ChunkJob> chunkJobs(const ChunkLayout& layout, const std::vector<ChunkStartDecision>& plan) const;

    // The token records of one decode: empty when nothing was emitted or the encoder gave no
    // frame. ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned")
    // when timestamps or confidences do not match the ids in count; durations that do not are
    // replaced by zeros.
    static std::vector<TokenRecord> tokenRecords(const TdtHypothesis& hypothesis, int encoderSequenceLength);

    // Joins two chunks' token streams at their overlap: matched tokens come from the left chunk,
    // and a cut inside a word keeps the word whole where the splice-safe ids allow.
    std::vector<TokenRecord> mergeChunks(const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right,
                                         const SpliceSafeIds& spliceSafeTokenIds,
                                         const CaseVariantIds& caseVariantIds) const;
    // Drops a word that the seam left twice, differing only in letter case, within the overlap.
    std::vector<TokenRecord> collapseSeamWordDuplicates(const std::vector<TokenRecord>& tokens,
                                                        const TokenVocabulary& vocabulary) const;
    // Ids at which a cut keeps words whole: word starts and pure punctuation or symbol pieces.
    // None for an empty vocabulary.
    static SpliceSafeIds spliceSafeTokenIds(const TokenVocabulary& vocabulary);
    // Each id whose text has a case variant, mapped to its group's canonical id (the one whose
    // text is already lower case, else the smallest). None when there is no such group.
    static CaseVariantIds caseVariantCanonicalIds(const TokenVocabulary& vocabulary);

    // The road taken instead of the parallel one when dual-decode arbitration is on, mel context
    // off and a v3 set loaded: the first chunks are decoded under three plans, one plan is
    // chosen, and the rest is decoded one chunk at a time with it on the first worker.
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                               int decoderLayers, int maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ProgressHandler& progressHandler,
                                               std::optional<Language> language, std::stop_token stopToken) const;

    std::shared_ptr<const AudioSampleSource> sampleSource;
    int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    int melContextSamples = 1280;
    int noMelWarmupPrefixFrames = 0;

private:
    bool shouldUseWarmupPrefix(int64_t start) const;
    float boundaryEnergyScore(int64_t center, int64_t halfWindowSamples) const;
    std::vector<float> readSamples(int64_t from, int64_t count) const;
    std::vector<TokenRecord> decodeChunkJob(AsrManager& worker, const ChunkJob& job, std::vector<float> samples,
                                            int decoderLayers, std::optional<Language> language,
                                            const std::stop_token& stop) const;
    std::vector<TokenRecord> decodeOneChunk(int64_t chunkStart, int chunkSamples, int warmupSamples,
                                            AsrManager& worker, int decoderLayers, int maxModelSamples,
                                            std::optional<Language> language, const std::stop_token& stop) const;
    std::vector<TokenRecord> mergeAll(const std::vector<std::vector<TokenRecord>>& chunks,
                                      const TokenVocabulary& vocabulary) const;
    ASRResult assembleResult(AsrManager& manager, const std::vector<TokenRecord>& tokens,
                             std::chrono::steady_clock::time_point startTime) const;
};

}  // namespace sonalith
