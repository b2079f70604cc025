#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// A pair that `findMergeablePairs` proposes: merge `speakerToMerge` into `destination`.
struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;

    bool operator==(const MergeablePair&) const = default;
};

struct SpeakerStats {
    std::int64_t totalSpeakers = 0;
    float totalDuration = 0;      // seconds
    float averageConfidence = 0;  // mean update count ÷ 10, at most 1
    std::int64_t speakersWithHistory = 0;
};

// The streaming diarizer's speaker database. Each 256-value embedding is assigned to the nearest
// stored speaker when it lies closer than the speaker threshold (refreshing that speaker's voice
// print when it is also closer than the embedding threshold), or starts a new speaker numbered
// 1, 2, 3 ... and named "Speaker N" when the speech lasted long enough. Callers can seed the
// database with known speakers, reset it, insert speakers and curate them.
//
// Speakers are kept in insertion order ("database order"), which settles ties. A plain value:
// copies are independent. Not thread-safe: one owner calls it at a time. Nothing throws; refusals
// leave the database unchanged and log under "SpeakerManager". Numbers are never handed out twice
// between one reset or seeding and the next, and a new speaker never replaces a stored one.
class SpeakerManager {
public:
    static constexpr size_t embeddingSize = 256;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    float speakerThreshold;           // cosine distance below which an embedding is assigned
    float embeddingThreshold;         // cosine distance below which an assignment refreshes the voice print
    float minSpeechDuration;          // seconds of speech that may start a new speaker
    float minEmbeddingUpdateDuration; // seconds; kept for callers, consulted nowhere

    // ---- Assignment, seeding, insertion ----

    // The speaker the embedding was assigned to or created as, as stored afterwards; none when the
    // embedding is not 256 values long, or matches no speaker and cannot start one (speech shorter
    // than `minSpeechDuration`, an embedding with no usable direction, or no number left).
    // `threshold` replaces `speakerThreshold` for this call.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                         std::optional<float> threshold = std::nullopt);

    // The nearest speaker when its distance is at most the threshold; otherwise none and infinity.
    std::pair<std::optional<std::string>, float> findSpeaker(std::span<const float> embedding,
                                                            std::optional<float> threshold = std::nullopt) const;

    // Every speaker at most the threshold away, nearest first, ties in database order.
    std::vector<std::pair<std::string, float>> findMatchingSpeakers(
        std::span<const float> embedding, std::optional<float> threshold = std::nullopt) const;

    // Stores each known speaker with a 256-value embedding as given; `mode` says what happens to a
    // stored id, and `preserveIfPermanent` protects stored permanent speakers. The next number
    // becomes one above the largest numeric id taken in.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);

    // Empties the database, or keeps only its permanent speakers; numbering restarts after the
    // largest numeric id kept.
    void reset(bool keepIfPermanent);

    // Overwrites the stored speaker's embedding (as given), duration, history, count and update
    // time (given or now), its name when one is given, and makes it permanent when asked; or
    // inserts a new speaker with the embedding normalised. A numeric id raises the numbering.
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       std::vector<float> currentEmbedding, float duration, std::vector<RawEmbedding> rawEmbeddings,
                       std::int64_t updateCount, std::optional<SpeakerTimestamp> createdAt,
                       std::optional<SpeakerTimestamp> updatedAt, bool isPermanent);
    void upsertSpeaker(const Speaker& speaker);

    // ---- Queries ----

    bool hasSpeaker(const std::string& id) const;
    size_t speakerCount() const { return speakers_.size(); }
    std::vector<std::string> speakerIds() const;           // ascending byte order: "10" before "2"
    std::vector<std::string> permanentSpeakerIds() const;  // the same order
    std::map<std::string, Speaker> getAllSpeakers() const;
    std::vector<Speaker> getSpeakerList() const { return speakers_; }  // database order
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    // Ids of the speakers the condition holds for, in database order. The condition must not
    // change the manager.
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& condition) const;

    // ---- Permanence, merging, removal ----

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();

    // The destination absorbs the source, which is then removed. Nothing happens, silently, for
    // equal ids, an id not stored, or a permanent source while `stopIfPermanent` is true.
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName, bool stopIfPermanent);

    // Every pair (in database order) closer than the threshold; a permanent speaker is always the
    // destination when its partner is not. Changes nothing.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> threshold, bool excludeIfBothPermanent) const;

    void removeSpeaker(const std::string& id, bool keepIfPermanent);
    // Removes the speakers updated strictly before the cutoff (or more than `seconds` ago).
    void removeSpeakersInactive(SpeakerTimestamp since, bool keepIfPermanent);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent);
    // The condition is called once for every speaker, permanent ones too.
    void removeSpeakers(const std::function<bool(const Speaker&)>& condition, bool keepIfPermanent);
    void removeSpeakers(const std::function<bool(const Speaker&)>& condition) { removeSpeakers(condition, true); }

    // ---- Reassignment and statistics ----

    // Moves the first sample with this segment id from one speaker's history to the back of the
    // other's, touching nothing else; false (and nothing changed) when a speaker or the sample is
    // missing or both ids are the same.
    bool reassignSegment(const UUID& segmentId, const std::string& fromId, const std::string& toId);
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    SpeakerStats getGlobalSpeakerStats() const;

private:
    Speaker* find(const std::string& id);
    const Speaker* find(const std::string& id) const;
    std::pair<std::optional<std::string>, float> findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding, float duration,
                               float distance);
    std::optional<Speaker> createSpeaker(std::vector<float> embedding, float speechDuration, float closestDistance);
    std::optional<std::int64_t> takeNextSpeakerNumber();
    bool takeKnownSpeaker(const Speaker& known, SpeakerInitializationMode mode, bool preserveIfPermanent);
    void setCountersAfter(std::int64_t largestNumber);
    void eraseSpeaker(const std::string& id);

    AppLogger logger_;
    std::vector<Speaker> speakers_;  // database order, one per id
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonalith
