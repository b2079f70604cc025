#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"

namespace sonalith {

// Thresholds of the assignment decision rule.
struct AssignmentConfig {
    float maxDistanceForAssignment;  // a cosine distance below this allows assignment
    float maxDistanceForUpdate;      // a distance at or below this allows a voice-print update
    float minSpeakerDuration;        // seconds of speech to create or update a speaker
    float minSegmentDuration;        // seconds a segment needs for an ordinary assignment

    static const AssignmentConfig& macOS();    // 0.65, 0.45, 4.0, 1.0
    static const AssignmentConfig& iOS();      // 0.55, 0.45, 4.0, 1.0
    static const AssignmentConfig& current();  // the macOS values
};

struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    float confidence = 0;  // 1 − distance
    std::string reason;    // "Very high confidence match", "Sufficient confidence and duration",
                           // "Distance too far" or "Duration too short"
};

// The validated ingredients of a new speaker.
struct SpeakerCreationParams {
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt);

    std::string id;
    std::string name;  // given, or "Speaker " followed by the id
    float duration;
    std::vector<float> embedding;
    SpeakerTimestamp createdAt;
    SpeakerTimestamp updatedAt;
};

struct SpeakerCreationFailure {
    std::string reason;
};

// Either the validated values or the reason they were refused.
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0;
    bool shouldRecalculate = false;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate = false;
};

struct SpeakerMerge {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration = 0;
    std::optional<std::vector<float>> newMainEmbedding;
};

// Stateless functions over speaker embeddings and speaker records. Lists passed in are never
// changed. Nothing throws: refusals give infinity, false, none or a failure and log through the
// "SpeakerUtilities" logger (warnings and errors also reach standard error). Any thread.
struct SpeakerUtilities {
    static constexpr float veryHighConfidenceDistance = 0.2F;
    static constexpr float minEmbeddingMagnitude = 0.1F;

    // 1 − cosine similarity, in [0, 2]; positive infinity for vectors that are empty, of different
    // lengths or of zero magnitude. Vectors already of unit length (both sums of squares within
    // 0.001 of 1) take the dot product as the similarity.
    static float cosineDistance(std::span<const float> a, std::span<const float> b);

    // False for an empty vector, an L2 length not above `minMagnitude`, or a non-finite element.
    static bool validateEmbedding(std::span<const float> embedding, float minMagnitude);

    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

    // The first candidate at the smallest finite distance; none and infinity when none is comparable.
    static std::pair<std::optional<Speaker>, float> findClosestSpeaker(std::span<const float> embedding,
                                                                       std::span<const Speaker> candidates);

    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, std::span<const float> embedding,
                                                         const AssignmentConfig& config);
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, std::span<const float> embedding,
                                                const AssignmentConfig& config);

    // normalise(α·normalise(current) + (1 − α)·normalise(new)); none unless `current` is non-empty,
    // as long as `new`, and `new` is a valid embedding.
    static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                             std::span<const float> newEmbedding, float alpha);

    // A copy with the normalised sample appended (the front one dropped at `maxCapacity` or more)
    // and whether it now holds more than two samples; none for an invalid embedding. A capacity
    // below 1 is refused the same way, with the error "Invalid raw embedding capacity: " + capacity.
    static std::optional<std::pair<std::vector<RawEmbedding>, bool>> addRawEmbedding(
        const std::vector<RawEmbedding>& list, const UUID& segmentId, std::span<const float> embedding,
        SpeakerTimestamp timestamp, std::int64_t maxCapacity);

    static RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId);

    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        std::span<const float> currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
        float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding, const UUID& segmentId,
        float alpha, float minSegmentDuration);

    // Histories joined; above `maxCapacity` (0 or more), the newest that many, newest first.
    static SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                      const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                      std::int64_t maxCapacity);

    // The normalised average of the vectors as long as the first; none for an empty list or an
    // empty first vector.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace sonalith
