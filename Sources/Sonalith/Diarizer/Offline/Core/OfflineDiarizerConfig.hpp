#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonalith {

// When embedding extraction may reuse a speaker slot's earlier embedding instead of running the
// model: never, or when the slot's mask is at least `threshold` similar to the cached one.
struct EmbeddingSkipStrategy {
    enum class Kind { maskSimilarity, none };

    Kind kind = Kind::none;
    float threshold = 0.0f;  // maskSimilarity only

    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    static EmbeddingSkipStrategy none() { return {}; }

    friend bool operator==(const EmbeddingSkipStrategy&, const EmbeddingSkipStrategy&) = default;
};

// Every setting of the offline diarizer, in seven sections. Each section is an aggregate whose
// field defaults are its community (or disabled, or none) preset; the flat accessors below
// read and write the same fields under their older names.
//
// `validate()` checks the settings in a fixed order and throws OfflineDiarizationError for the
// first one out of range (invalidBatchSize for the batch size, invalidConfiguration otherwise).
// The speaker counts, last, must each be at least 1 and agree: minSpeakers at most maxSpeakers,
// numSpeakers within whichever of the two is given. The skip threshold, the switches and the
// export path are not checked.
class OfflineDiarizerConfig {
public:
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int64_t sampleRate = 16000;           // Hz
        double minDurationOn = 0.0;           // s, shortest kept segment (with embedding's minimum)
        double minDurationOff = 0.0;          // s, same-speaker gap closed (with post-processing's gap)
        double stepRatio = 0.2;               // hop as a fraction of the window
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;   // never above the onset threshold

        static Segmentation community() { return {}; }
    };

    struct Embedding {
        int64_t batchSize = 32;               // at most 32, the PLDA batch limit
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy;

        static Embedding community() { return {}; }
    };

    struct Clustering {
        double threshold = 0.6;               // a cosine similarity
        double warmStartFa = 0.07;            // VBx acoustic scaling
        double warmStartFb = 0.8;             // VBx speaker regularisation
        std::optional<int64_t> minSpeakers;
        std::optional<int64_t> maxSpeakers;
        std::optional<int64_t> numSpeakers;

        static Clustering community() { return {}; }
    };

    struct VBx {
        int64_t maxIterations = 20;
        double convergenceTolerance = 1e-4;

        static VBx community() { return {}; }
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static PostProcessing community() { return {}; }
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;

        static ZeroVoteReembed disabled() { return {}; }
    };

    struct Export {
        std::optional<std::string> embeddingsPath;  // write the per-window embeddings as JSON here

        static Export none() { return {}; }
    };

    OfflineDiarizerConfig() = default;
    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed, Export exportSettings,
                          bool exposeChunkEmbeddings);
    // The older flat form; speaker counts absent, zero-vote re-embedding off (0.4 s), no chunk
    // embeddings in the result.
    OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration, int64_t sampleRate,
                          double segmentationStepRatio, int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                          EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                          double minGapDuration, bool exclusiveSegments, float speechOnsetThreshold,
                          float speechOffsetThreshold, double segmentationMinDurationOn,
                          double segmentationMinDurationOff, int64_t maxVBxIterations, double convergenceTolerance,
                          std::optional<std::string> embeddingExportPath);

    static const OfflineDiarizerConfig& defaultConfig();

    // Copies with other speaker-count settings; nothing is checked until validate().
    OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

    void validate() const;

    // The longest window validate() admits, in samples: ten minutes at 16 kHz. The segmentation
    // model reads 10 s windows, and whole windows are buffered per batch, so a longer one would
    // only fail for want of memory.
    static constexpr int64_t maxWindowSamples = 9'600'000;

    // windowDurationSeconds x sampleRate, truncated toward zero (0 when the product is not a
    // finite count in the 64-bit range; validate() refuses such settings).
    int64_t samplesPerWindow() const;
    // stepRatio x samplesPerWindow, truncated toward zero, at least 1.
    int64_t samplesPerStep() const;

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed = ZeroVoteReembed::disabled();
    Export exportSettings;  // the section the settings call `export`, a reserved word here
    bool exposeChunkEmbeddings = false;

    // Flat names of section fields, readable and writable.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    int64_t& sampleRate() { return segmentation.sampleRate; }
    int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    int64_t& embeddingBatchSize() { return embedding.batchSize; }
    int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    int64_t& maxVBxIterations() { return vbx.maxIterations; }
    int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }
};

}  // namespace sonalith
