/*
 * Decides whether a segment's embedding belongs to a known speaker, and builds new speaker
 * records, voice-print blends and sample histories as returned values without changing its inputs.
 * Cosine distance drives findClosestSpeaker, and shouldAssignSpeaker applies its thresholds to the
 * result. validateEmbedding guards creation, history appends and updates, and accepted vectors are
 * L2-normalised before they are stored or blended. updateSpeakerWithSegment chains the history
 * append and the blend. mergeSpeakers joins two histories and averages them with the same helper
 * averageEmbeddings uses. The only shared state is a logger built on first use, plus reads of the
 * system clock.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonalith/Diarizer/Clustering/SpeakerHistory.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

namespace sonalith {
namespace {

// Returned as the distance for vectors that cannot be compared, so any real distance beats it in
// findClosestSpeaker.
constexpr float infinity = std::numeric_limits<float>::infinity();

// Built on first use; the language makes sure that first construction happens only once, even
// across threads.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

SpeakerTimestamp now() { return std::chrono::system_clock::now(); }

}  // namespace

const AssignmentConfig& AssignmentConfig::macOS() {
    // Aggregate initialisation follows field order, so the first two numbers are distances and the
    // last two are seconds; iOS differs only in the tighter assignment distance.
    static const AssignmentConfig config{0.65F, 0.45F, 4.0F, 1.0F};
    return config;
}

const AssignmentConfig& AssignmentConfig::iOS() {
    static const AssignmentConfig config{0.55F, 0.45F, 4.0F, 1.0F};
    return config;
}

const AssignmentConfig& AssignmentConfig::current() { return macOS(); }

// The default name reads this->id because the parameter id has already been moved from; this works
// only while id is declared before name, so that the members initialise in that order.
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerTimestamp createdAt,
                                             SpeakerTimestamp updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// Worked examples: (1,0) and (0,1) are unit length, so their dot product 0 is the similarity and
// the distance is 1; (2,0) and (1,0) have sums 4 and 1, giving 2/(2·1) = 1 and distance 0.
float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = VDSPOperations::dotProduct(a, b);
    const float sumA = VDSPOperations::sumOfSquares(a);
    const float sumB = VDSPOperations::sumOfSquares(b);
    // The test is a negated comparison so that a NaN sum, which fails every comparison, is refused
    // along with zero.
    if (!(sumA > 0) || !(sumB > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // Skips the two square roots when both inputs are already normalised, as vectors from
    // l2Normalize are.
    const bool isUnitLength = std::fabs(sumA - 1) <= 0.001F && std::fabs(sumB - 1) <= 0.001F;
    const float similarity = isUnitLength ? dot : dot / (std::sqrt(sumA) * std::sqrt(sumB));
    // Rounding can push the similarity slightly past ±1; these two clamps keep the result within
    // [0, 2].
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0F);
}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(VDSPOperations::sumOfSquares(embedding));
    // The negated test also refuses a NaN magnitude; an infinite element gives an infinite
    // magnitude that passes here, so the finiteness scan below is still needed.
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + decimalText(magnitude));
        return false;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// With the macOS values: distance 0.1 and 2 s assigns without update (2 < 4); 0.4 and 5 s assigns
// and updates; 0.5 and 5 s assigns without update (0.5 > 0.45); 0.5 and 0.5 s is refused as too
// short; 0.7 is too far at any duration.
AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                         const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    // This branch ignores minSegmentDuration, so a very short segment still assigns when the match
    // is close enough.
    if (distance < veryHighConfidenceDistance) {
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        const bool shouldUpdate = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        return {true, shouldUpdate, confidence, "Sufficient confidence and duration"};
    }
    if (distance >= config.maxDistanceForAssignment) return {false, false, confidence, "Distance too far"};
    return {false, false, confidence, "Duration too short"};
}

// Returns a copy of the winning speaker. The strict < keeps the earliest of equal distances, and
// an infinite distance never wins, so incomparable candidates are skipped.
std::pair<std::optional<Speaker>, float> SpeakerUtilities::findClosestSpeaker(std::span<const float> embedding,
                                                                              std::span<const Speaker> candidates) {
    const Speaker* closest = nullptr;
    float best = infinity;
    for (const Speaker& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < best) {
            best = distance;
            closest = &candidate;
        }
    }
    if (closest == nullptr) return {std::nullopt, infinity};
    return {*closest, best};
}

SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(const std::string& id,
                                                                const std::optional<std::string>& name,
                                                                float duration, std::span<const float> embedding,
                                                                const AssignmentConfig& config) {
    // Negated so that a NaN duration is refused too.
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationFailure{"Duration " + decimalText(duration) + " < minimum " +
                                      decimalText(config.minSpeakerDuration)};
    }
    if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    }
    // One clock read gives identical creation and update times.
    const SpeakerTimestamp madeAt = now();
    // The stored embedding is a normalised copy, not the caller's vector.
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), madeAt, madeAt);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, std::span<const float> embedding,
                                                       const AssignmentConfig& config) {
    SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    // Any refusal is logged here and turned into none, so the caller gets no reason.
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    auto& params = std::get<SpeakerCreationParams>(result);
    // Speaker's constructor normalises the embedding again. It takes the name already filled in by
    // the params, so the default is "Speaker " + id, not the bare id that Speaker would choose.
    return Speaker(SpeakerFields{.id = std::move(params.id),
                                 .name = std::move(params.name),
                                 .currentEmbedding = std::move(params.embedding),
                                 .duration = params.duration,
                                 .createdAt = params.createdAt,
                                 .updatedAt = params.updatedAt});
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current,
                                                                    std::span<const float> newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minEmbeddingMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both inputs are normalised first so that a longer vector cannot outweigh the other. Alpha
    // weights the current print: 0.9 keeps 90% of it and takes 10% of the new sample.
    const std::vector<float> c = VDSPOperations::l2Normalize(current);
    const std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    for (size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    // A blend of two unit vectors is shorter than unit unless they point the same way, so it is
    // normalised again.
    return VDSPOperations::l2Normalize(blended);
}

std::optional<std::pair<std::vector<RawEmbedding>, bool>> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& list, const UUID& segmentId, std::span<const float> embedding,
    SpeakerTimestamp timestamp, std::int64_t maxCapacity) {
    if (maxCapacity < 1) {
        logger().error("Invalid raw embedding capacity: " + std::to_string(maxCapacity));
        return std::nullopt;
    }
    if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    // Works on a copy so the caller's list is untouched; each call drops at most one front sample.
    std::vector<RawEmbedding> updated = list;
    if (updated.size() >= static_cast<std::uint64_t>(maxCapacity)) updated.erase(updated.begin());
    // RawEmbedding's constructor normalises the stored vector.
    updated.emplace_back(segmentId, embedding, timestamp);
    // Three or more samples ask the caller to recalculate; adding to a list of 2 gives 3 and true.
    const bool shouldRecalculate = updated.size() > 2;
    return std::pair{std::move(updated), shouldRecalculate};
}

RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                         const UUID& segmentId) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const RawEmbedding& sample) { return sample.segmentId == segmentId; });
    if (found == list.end()) return {list, std::nullopt, false};
    std::vector<RawEmbedding> updated = list;
    // The position is taken from the original list and applied to the copy, because iterators into
    // list cannot erase from updated.
    updated.erase(updated.begin() + (found - list.begin()));
    // An emptied history asks for no recalculation, since nothing is left to average.
    const bool shouldRecalculate = !updated.empty();
    return {std::move(updated), *found, shouldRecalculate};
}

std::optional<SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding, const UUID& segmentId,
    float alpha, float minSegmentDuration) {
    // Checks run in this order (duration, embedding quality, then the history append), and any
    // failure returns none before a result is built.
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, minEmbeddingMagnitude)) return std::nullopt;
    // Normalised once so that the history sample and the blend use the same vector, and the later
    // quality checks see a unit vector.
    const std::vector<float> normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    // The history uses the per-speaker capacity of 50 and stamps the sample with the current time.
    auto added = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, now(), speakerHistoryCapacity);
    if (!added) return std::nullopt;
    // updatedMainEmbedding is none when the current print is empty or differs in length, while the
    // history and duration are still returned.
    return SpeakerUpdateResult{.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha),
                               .updatedRawEmbeddings = std::move(added->first),
                               .updatedDuration = currentDuration + segmentDuration,
                               .shouldRecalculate = added->second};
}

SpeakerMerge SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                             std::int64_t maxCapacity) {
    // A negative capacity is logged and treated as 0 rather than cast to a huge size.
    if (maxCapacity < 0) {
        logger().error("Invalid raw embedding capacity: " + std::to_string(maxCapacity));
        maxCapacity = 0;
    }
    // Speaker 1's samples come first in the joined list; newestFirstWithin then orders and trims
    // it.
    std::vector<RawEmbedding> joined = speaker1Raw;
    joined.insert(joined.end(), speaker2Raw.begin(), speaker2Raw.end());
    SpeakerMerge merge;
    merge.mergedRaw = speakerhistory::newestFirstWithin(std::move(joined), static_cast<size_t>(maxCapacity));
    merge.mergedDuration = speaker1Duration + speaker2Duration;
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(merge.mergedRaw.size());
    // The new voice print is averaged from the kept samples only, not from the two old prints; it
    // is none when no sample is kept.
    for (const RawEmbedding& sample : merge.mergedRaw) embeddings.push_back(sample.embedding);
    merge.newMainEmbedding = averageEmbeddings(embeddings);
    return merge;
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    // The identity projection lets plain vectors use the same averaging helper that speaker
    // histories use.
    return speakerhistory::averageOfLeadingLength(embeddings,
                                                  [](const std::vector<float>& embedding) -> const std::vector<float>& {
                                                      return embedding;
                                                  });
}

}  // namespace sonalith
