#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/Shared/AudioValidation.hpp"  // AudioValidationResult, passed on by the diarizers
#include "Sonalith/Shared/UUID.hpp"

namespace sonalith {

// The records in which the speaker diarizers hand out their results, and the streaming diarizer's
// settings. All are plain values: copies are independent and may move between threads.
// Construction checks nothing: empty embeddings, reversed times and non-finite numbers are kept.

// One stretch of audio attributed to one speaker. Identified by `id` alone, which is drawn anew
// for every segment made, so two segments built from the same values are different segments.
struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    UUID id;
    std::string speakerId;
    std::vector<float> embedding;  // may be empty
    float startTimeSeconds;        // from the start of the audio, plus any offset the caller gave
    float endTimeSeconds;
    float qualityScore;            // the producer's confidence in the segment

    // End minus start, unclamped: negative for a segment that ends before it starts.
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// Wall-clock seconds spent per stage of a diarization run. The two totals are derived when the
// record is made from its six stages; a decoded record keeps the totals it was written with.
struct PipelineTimings {
    PipelineTimings() = default;
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;   // segmentation + embedding extraction + speaker clustering
    double totalProcessingSeconds = 0;  // all six stages

    // Each stage's share of `totalProcessingSeconds` in percent, keyed by the stage names
    // "Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
    // "Speaker Clustering", "Post Processing"; empty unless the total is above 0.
    std::map<std::string, double> stagePercentages() const;

    // The name of the stage with the most seconds; ties keep the earlier stage in the order
    // above, and a stage whose seconds are not a number is never chosen over the first.
    std::string bottleneckStage() const;

    // A JSON object with the eight fields keyed by their names, in declaration order. Throws
    // `DiarizationCodingError` for a non-finite value.
    std::string toJson() const;
    // Reads `toJson`'s form: all eight keys required and numeric, other keys ignored, the totals
    // taken as written. Throws `DiarizationCodingError`.
    static PipelineTimings fromJson(std::string_view json);
};

// One speaker's embedding in one analysis window of the offline diarizer.
struct ChunkEmbedding {
    std::string speakerId;  // the cluster label the result's segments carry
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;  // local speaker slot within the window
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;  // the embedding's PLDA projection

    // The same rules as `PipelineTimings`: keys named after the fields, all required; "chunkIndex"
    // and "speakerIndex" must be integers. Throw `DiarizationCodingError`.
    std::string toJson() const;
    static ChunkEmbedding fromJson(std::string_view json);
};

// The outcome of one diarization run.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // One embedding per speaker the producer knows, by speaker id; absent when not reported.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;  // offline diarizer, on request
    std::optional<PipelineTimings> timings;
};

// Where the streaming diarizer's two compiled model bundles are. Kept for callers.
struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

// Settings of the streaming diarizer. Values are stored as given; the diarizer decides what it
// can use.
struct DiarizerConfig {
    // Cosine-distance threshold of speaker matching: the speaker database assigns below 1.2 times
    // this and refreshes a voice print below 0.8 times this (products in single precision).
    float clusteringThreshold = 0.7F;
    float minSpeechDuration = 1.0F;           // seconds: least speech that starts a speaker or forms a segment
    float minEmbeddingUpdateDuration = 2.0F;  // seconds: handed to the speaker database, which keeps it
    float minSilenceGap = 0.5F;               // seconds: kept for callers
    std::int64_t numClusters = -1;            // kept for callers
    float minActiveFramesCount = 10.0F;       // segmentation frames a local speaker needs to count as active
    bool debugMode = false;                   // when true results carry the speaker database and timings
    float chunkDuration = 10.0F;              // seconds, taken to the nearest whole second
    float chunkOverlap = 0.0F;                // seconds, taken to the nearest whole second

    static const DiarizerConfig& defaultConfig();
};

}  // namespace sonalith
