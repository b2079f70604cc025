/*
 * Implements the diarizer's result records. Segments get a fresh random id when built, the two
 * timing totals are derived from the six stages, and timings and chunk embeddings are written to
 * and read from JSON through `recordjson`'s `FieldWriter` and `FieldReader`. A single table of
 * member pointers sets the JSON key order and the stage names. The percentage breakdown and the
 * bottleneck search read that same table, so a new timing field needs one row there and one rule
 * about whether it is a stage.
 */
#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"

#include <array>
#include <span>
#include <utility>

#include "Sonalith/Diarizer/Core/RecordJson.hpp"

namespace sonalith {
namespace {

// The eight fields in declaration order; the first six are the stages, with their display names.
struct TimingField {
    // JSON key, written and read exactly as spelled.
    const char* key;
    // Pointer to the member, so one loop can read or assign any field of a `PipelineTimings`.
    double PipelineTimings::*seconds;
    // Null for the two totals; only rows inside `stages` are ever asked for a name.
    const char* stageName;
};

// Row order is the JSON key order, and the first six rows must be the stages because `stages`
// takes exactly six from the front.
constexpr std::array<TimingField, 8> timingFields{{
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds, "Model Compilation"},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds, "Audio Loading"},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds, "Segmentation"},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds, "Embedding Extraction"},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds, "Speaker Clustering"},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds, "Post Processing"},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds, nullptr},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds, nullptr},
}};

// Excludes the two totals, so every row walked by the percentage and bottleneck code has a
// non-null stage name.
constexpr std::span<const TimingField> stages{timingFields.data(), 6};

}  // namespace

// `UUID::random()` runs for each construction, so even a copy-by-values of another segment gets
// its own id.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds, float qualityScore)
    : id(UUID::random()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

// Totals are summed in stage order; for stages 1, 2, 3, 4, 5, 6 inference is 3 + 4 + 5 = 12 and
// processing is 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds((segmentationSeconds + embeddingExtractionSeconds) + speakerClusteringSeconds),
      totalProcessingSeconds(((((modelCompilationSeconds + audioLoadingSeconds) + segmentationSeconds) +
                               embeddingExtractionSeconds) +
                              speakerClusteringSeconds) +
                             postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Written as a negated comparison, so a zero, negative or not-a-number total all return the
    // empty map instead of dividing.
    if (!(totalProcessingSeconds > 0)) return percentages;
    for (const TimingField& stage : stages) {
        // With the stages 1 to 6 above, Segmentation gets 3 / 21 × 100 ≈ 14.29.
        percentages[stage.stageName] = (this->*stage.seconds / totalProcessingSeconds) * 100;
    }
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    // Starts from the first stage and replaces it only on a strictly larger value; a comparison
    // with not-a-number is false, so such a stage never wins.
    const TimingField* maximum = &stages[0];
    for (const TimingField& stage : stages) {
        if (this->*stage.seconds > this->*maximum->seconds) maximum = &stage;
    }
    return maximum->stageName;
}

std::string PipelineTimings::toJson() const {
    recordjson::FieldWriter writer("PipelineTimings");
    // Writes all eight rows, totals included; the writer throws at the first non-finite value,
    // before `dump` runs.
    for (const TimingField& field : timingFields) writer.number(field.key, this->*field.seconds);
    return writer.dump();
}

PipelineTimings PipelineTimings::fromJson(std::string_view json) {
    const auto object = recordjson::parseObject(json, "PipelineTimings");
    const recordjson::FieldReader reader(object, "PipelineTimings");
    PipelineTimings timings;
    // Each total is overwritten with its stored value, not recomputed, and the first missing or
    // non-numeric key throws before any timings are returned.
    for (const TimingField& field : timingFields) timings.*field.seconds = reader.number(field.key);
    return timings;
}

std::string ChunkEmbedding::toJson() const {
    recordjson::FieldWriter writer("ChunkEmbedding");
    writer.text("speakerId", speakerId);
    writer.integer("chunkIndex", chunkIndex);
    writer.integer("speakerIndex", speakerIndex);
    writer.number("startTimeSeconds", startTimeSeconds);
    writer.number("endTimeSeconds", endTimeSeconds);
    // The 256 floats go through the float writer and the PLDA values through the double writer,
    // each checked element by element.
    writer.floats("embedding256", embedding256);
    writer.numbers("rho128", rho128);
    return writer.dump();
}

ChunkEmbedding ChunkEmbedding::fromJson(std::string_view json) {
    const auto object = recordjson::parseObject(json, "ChunkEmbedding");
    const recordjson::FieldReader reader(object, "ChunkEmbedding");
    // Braced initialisers run left to right, so an error reports the first bad key in field order.
    return ChunkEmbedding{.speakerId = reader.text("speakerId"),
                          .chunkIndex = reader.integer("chunkIndex"),
                          .speakerIndex = reader.integer("speakerIndex"),
                          .startTimeSeconds = reader.number("startTimeSeconds"),
                          .endTimeSeconds = reader.number("endTimeSeconds"),
                          .embedding256 = reader.floats("embedding256"),
                          .rho128 = reader.numbers("rho128")};
}

// A function-local static is built once, even under concurrent first calls, and the returned
// reference lasts for the whole program.
const DiarizerConfig& DiarizerConfig::defaultConfig() {
    static const DiarizerConfig config{};
    return config;
}

}  // namespace sonalith
