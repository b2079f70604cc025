#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonalith/Diarizer/Core/DiarizerModels.hpp"
#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// The streaming speaker diarizer: finds who spoke when in 16 kHz mono audio by cutting it into
// fixed chunks (`chunkDuration`, `chunkOverlap`, each taken to the nearest whole second) and, per
// chunk, running powerset segmentation into three local speakers, one embedding per local
// speaker, and assignment of each local speaker to a speaker of a persistent speaker database.
// The database outlives every recording, so successive recordings keep their speaker ids; reset
// or replace `speakerManager()` for a fresh start. It also enrols voices: one embedding from a
// clip, and known speakers put into the database.
//
// Not thread-safe: one caller at a time. Chunks' segmentation and embeddings run side by side on
// the model pool's threads; the speaker database and the progress handler stay on the calling
// thread, chunk by chunk in order. Errors are `DiarizerError` or the models' own errors.
class DiarizerManager {
public:
    // The durations of one chunk's timed stages, in seconds.
    struct ChunkTimings {
        double segmentationSeconds = 0;
        double embeddingExtractionSeconds = 0;
        double speakerClusteringSeconds = 0;
    };

    // The time grid of one chunk's segmentation frames: frame f lies at start + f × step.
    struct SlidingWindow {
        double start = 0;
        double duration = 0.0619375;  // one frame's receptive window; carried, not used
        double step = 0.016875;
    };

    using ProgressCallback = std::function<void(double fraction)>;

    // Makes the speaker database with the speaker threshold 1.2 × and the embedding threshold
    // 0.8 × `clusteringThreshold`. The settings are checked when a recording is diarized.
    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<const ml::Model> segmentationModel() const;
    const DiarizerConfig& config() const { return config_; }

    // Keeps the models and makes a new embedding extractor on the embedding model. The speaker
    // database is not changed.
    void initialize(DiarizerModels models);
    // Drops the models: diarization and enrolment throw `notInitialized` until the next
    // `initialize`. The extractor and the speaker database stay.
    void cleanup();

    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }

    bool validateEmbedding(std::span<const float> embedding) const;
    AudioValidationResult validateAudio(std::span<const float> samples) const;

    // Seeds the database: ids already stored are skipped, permanent speakers preserved.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One raw 256-value embedding of the whole clip (shorter clips are repeated to 10 s), for
    // registering a known voice; the database is not touched. Throws `notInitialized` without
    // models or extractor, `invalidAudioData` for an empty clip, `processingFailed` when the
    // segmentation model declares no frame count for "segments", and `embeddingExtractionFailed`
    // when no embedding came (no "embedding" output, or fewer than 10 frames).
    std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

    // Diarizes one recording. `atTime` seconds are added to every time in the result; the progress
    // handler gets the fraction of samples done after each chunk and 1.0 once at the end.
    // Segments come in chunk order, each chunk's sorted by start, and none runs past the end of
    // the audio its chunk holds. Each chunk's segments are its own (their embeddings and quality scores are the
    // chunk's): with a `chunkOverlap`, speech in an overlap is reported once by each chunk that
    // holds it, so a caller wanting one turn per stretch of speech merges a speaker's overlapping
    // segments itself. Throws `notInitialized` without
    // models; `processingFailed` before any chunk for a sample rate ≤ 0, a chunk duration that
    // gives no sample or more than the 160,000 samples of the segmentation window, or a step
    // (chunk minus overlap) ≤ 0; and any chunk's error (the database keeps what earlier chunks did).
    DiarizationResult performCompleteDiarization(std::span<const float> audio, std::int64_t sampleRate = 16000,
                                                 double atTime = 0, const ProgressCallback& progressHandler = {});

private:
    struct ChunkPlan;
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        ChunkTimings timings;
    };
    // What one chunk's models give, which no other chunk changes: its local speakers' activity
    // and embeddings, or the error that ended them.
    struct ChunkAnalysis {
        BinarizedSegments segments;
        std::vector<std::vector<float>> embeddings;
        ChunkTimings timings;
        std::exception_ptr failure;
    };

    ChunkPlan planChunks(std::int64_t sampleRate) const;
    DiarizationResult assembleResult(std::vector<TimedSpeakerSegment> segments, const ChunkTimings& sums,
                                     double postProcessingSeconds) const;

    // The analyses of the chunks starting at `starts`, made side by side, in chunk order.
    std::vector<ChunkAnalysis> analyseChunks(std::span<const float> audio, std::span<const std::int64_t> starts,
                                             const ChunkPlan& plan, const DiarizerModels& models) const;

    // Per-chunk work (DiarizerChunkTracking.cpp): the models' part, safe to run for several
    // chunks at once, and the speaker tracking, one chunk after another.
    ChunkAnalysis analyseChunk(std::span<const float> chunk, const DiarizerModels& models, std::int64_t chunkSize) const;
    ChunkResult trackSpeakers(const ChunkAnalysis& analysis, double chunkOffset, double chunkEndSeconds);
    std::vector<std::string> assignSpeakers(const std::vector<std::vector<float>>& embeddings,
                                            const std::vector<float>& activities);
    static std::vector<float> calculateSpeakerActivities(const BinarizedSegments& binarizedSegments);
    std::vector<TimedSpeakerSegment> createTimedSegments(const BinarizedSegments& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities,
                                                         double chunkEndSeconds) const;

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    SpeakerManager speakerManager_;
};

}  // namespace sonalith
