/*
 * Turns each incoming embedding into a speaker assignment and keeps the speaker list and its
 * numbering consistent. `assignSpeaker` validates and normalises the embedding, asks
 * `findClosestSpeaker` for the nearest stored voice print, and either hands the match to
 * `updateExistingSpeaker` or asks `createSpeaker` for a new speaker. New numbers come from
 * `takeNextSpeakerNumber`, which reads and advances `nextSpeakerId_` and `highestSpeakerId_`.
 * Seeding, reset and upsert also rewrite those two counters. Lookups go through `find`, whose
 * pointers into `speakers_` stay valid only until the next insertion or erasure.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <limits>

#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

namespace sonalith {
namespace {

// Starting best distance in the nearest-speaker search, and the distance reported when nothing is
// close enough.
constexpr float infinity = std::numeric_limits<float>::infinity();
// Ceiling for speaker numbers; `numberAfter` saturates here instead of overflowing.
constexpr std::int64_t largestNumber = std::numeric_limits<std::int64_t>::max();
// Weight handed to `updateMainEmbedding` whenever an assignment refreshes a voice print.
constexpr float refreshAlpha = 0.9F;

// Wall-clock time, so creation and update times can be compared with the `system_clock` cutoffs
// used when inactive speakers are removed.
SpeakerTimestamp now() { return std::chrono::system_clock::now(); }

// One above `number`; the largest number has none above it and stays.
std::int64_t numberAfter(std::int64_t number) { return number == largestNumber ? largestNumber : number + 1; }

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

// Linear search that returns the first speaker with this id. The pointer dangles after any
// push_back or erase on `speakers_`.
Speaker* SpeakerManager::find(const std::string& id) {
    const auto found = std::find_if(speakers_.begin(), speakers_.end(), [&](const Speaker& s) { return s.id() == id; });
    return found == speakers_.end() ? nullptr : &*found;
}

// Reuses the non-const search, which only reads, and hands the result back as const.
const Speaker* SpeakerManager::find(const std::string& id) const { return const_cast<SpeakerManager*>(this)->find(id); }

// Returns none and infinity for an empty database. The strict `<` keeps the earlier speaker on a
// tie, and a NaN distance is never chosen.
std::pair<std::optional<std::string>, float> SpeakerManager::findClosestSpeaker(
    std::span<const float> embedding) const {
    std::optional<std::string> bestId;
    float bestDistance = infinity;
    for (const Speaker& speaker : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            bestId = speaker.id();
        }
    }
    return {bestId, bestDistance};
}

// Worked case with limit 0.65: a closest distance of 0.4 updates that speaker; 0.7 or an empty
// database falls through to creation when the speech is long enough.
std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     std::optional<float> threshold) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // Matching uses the unit-length copy; the caller's span is left untouched.
    std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float limit = threshold.value_or(speakerThreshold);
    const auto [closestId, distance] = findClosestSpeaker(normalized);
    // Strict `<`, so a distance exactly at the limit is found by `findSpeaker` (`<=`) but is not
    // assigned here.
    if (closestId && distance < limit) {
        updateExistingSpeaker(*closestId, normalized, speechDuration, distance);
        // Re-reads the speaker so the returned copy shows the update just made.
        return getSpeaker(*closestId);
    }
    // Written as a negated `>=` so that a NaN duration is refused as well.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + decimalText(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }
    // `distance` is used only for the log line and is infinity when no speaker exists yet.
    return createSpeaker(std::move(normalized), speechDuration, distance);
}

std::optional<Speaker> SpeakerManager::createSpeaker(std::vector<float> embedding, float speechDuration,
                                                     float closestDistance) {
    // A voice print without direction can never be matched, so every such call would add
    // another speaker.
    const float sumOfSquares = VDSPOperations::sumOfSquares(embedding);
    // The negated form also refuses a NaN sum.
    if (!(sumOfSquares > speakerSampleFloor)) {
        logger_.warning("Embedding too weak to start a speaker (sum of squares " + decimalText(sumOfSquares) +
                        "); no speaker created");
        return std::nullopt;
    }
    // A number is taken only after the strength check, so a refused embedding consumes no number.
    const auto number = takeNextSpeakerNumber();
    if (!number) return std::nullopt;
    const std::string id = std::to_string(*number);
    // One instant serves for both `createdAt` and `updatedAt`, so a fresh speaker shows them
    // equal.
    const SpeakerTimestamp madeAt = now();
    Speaker speaker(SpeakerFields{.id = id,
                                  .name = "Speaker " + id,
                                  .currentEmbedding = embedding,
                                  .duration = speechDuration,
                                  .createdAt = madeAt,
                                  .updatedAt = madeAt});
    // The first history sample gets a random segment id and its own timestamp.
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), embedding, now()));
    // May reallocate, which invalidates any pointer obtained earlier from `find`.
    speakers_.push_back(std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + decimalText(closestDistance) + ")");
    return speakers_.back();
}

// The next number, moved past every stored numeric id so that a seeding which left the counter
// on a stored speaker cannot make a new speaker replace it.
std::optional<std::int64_t> SpeakerManager::takeNextSpeakerNumber() {
    // Example: the counter is 3 and stored ids are "3" then "5". "3" moves the number to 4 and "5"
    // moves it to 6, so 6 is returned and the counter becomes 7. The number only grows, so any id
    // skipped lies below the result.
    std::int64_t number = nextSpeakerId_;
    // The counter drops to or below the highest number given out only once `numberAfter` has
    // stopped at the largest number.
    bool isExhausted = number <= highestSpeakerId_;
    for (const Speaker& speaker : speakers_) {
        const auto stored = numericSpeakerId(speaker.id());
        if (!stored || *stored < number) continue;
        // A stored id at the largest number cannot be stepped past.
        isExhausted = isExhausted || *stored == largestNumber;
        number = numberAfter(*stored);
    }
    if (isExhausted) {
        logger_.error("Cannot create a new speaker: no speaker number is left after " + std::to_string(largestNumber));
        return std::nullopt;
    }
    // The counter moves one past the number taken, so the next call starts above it.
    nextSpeakerId_ = numberAfter(number);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    return number;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding,
                                           float duration, float distance) {
    // A missing id only logs; `assignSpeaker` then returns whatever `getSpeaker` finds.
    Speaker* speaker = find(speakerId);
    if (speaker == nullptr) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    // A match that is not close enough to refresh only adds the speech time and touches the update
    // time. The negated form sends a NaN distance here too.
    if (!(distance < embeddingThreshold)) {
        speaker->duration += duration;
        speaker->updatedAt = now();
        return;
    }
    // Returns before touching anything, so this segment's duration and time are not recorded.
    if (!(VDSPOperations::sumOfSquares(embedding) > speakerSampleFloor)) return;
    speaker->updateMainEmbedding(duration, embedding, UUID::random(), refreshAlpha);
}

std::pair<std::optional<std::string>, float> SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                                        std::optional<float> threshold) const {
    // The embedding is compared as given, without the normalisation `assignSpeaker` applies.
    const auto [closestId, distance] = findClosestSpeaker(embedding);
    if (closestId && distance <= threshold.value_or(speakerThreshold)) return {closestId, distance};
    return {std::nullopt, infinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<std::pair<std::string, float>> matches;
    for (const Speaker& speaker : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= limit) matches.emplace_back(speaker.id(), distance);
    }
    // The stable sort keeps database order among equal distances: distances 0.3, 0.2, 0.3 come out
    // as the second speaker, then the first, then the third.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // After this reset, a stored match in `takeKnownSpeaker` is either a kept permanent speaker or
    // an earlier entry of this same list.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // Only ids actually taken in and readable as numbers count. With none, numbering restarts at
    // 1.
    std::int64_t largestTaken = 0;
    for (const Speaker& known : speakers) {
        if (known.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + known.id() +
                            " - invalid embedding size: " + std::to_string(known.currentEmbedding.size()));
            continue;
        }
        if (!takeKnownSpeaker(known, mode, preserveIfPermanent)) continue;
        if (const auto number = numericSpeakerId(known.id())) largestTaken = std::max(largestTaken, *number);
        logger_.info("Initialized known speaker: " + known.id() + " with " +
                     std::to_string(known.rawEmbeddings.size()) + " raw embeddings");
    }
    // Counters follow the seeded ids alone and may go down. Example: seeding "2", "7" and "alice"
    // gives 8. A stored "12" kept by merge mode is still skipped later, because
    // `takeNextSpeakerNumber` jumps from 8 to 13.
    setCountersAfter(largestTaken);
    logger_.info("Initialized with " + std::to_string(speakers_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// Stores, overwrites or merges one known speaker as the mode says; false when it was skipped.
bool SpeakerManager::takeKnownSpeaker(const Speaker& known, SpeakerInitializationMode mode, bool preserveIfPermanent) {
    Speaker* existing = find(known.id());
    // An unseen id is appended at the end of database order.
    if (existing == nullptr) {
        speakers_.push_back(known);
        return true;
    }
    // Protection needs both a permanent stored speaker and the caller's request.
    const bool isProtected = existing->isPermanent && preserveIfPermanent;
    switch (mode) {
        case SpeakerInitializationMode::skip:
            logger_.warning("Speaker " + known.id() + " is already initialized. Skipping new speaker.");
            return false;
        case SpeakerInitializationMode::merge:
            if (isProtected) {
                logger_.warning("Failed to merge Speaker " + known.id() + " into Speaker " + existing->id() +
                                " because the existing speaker is permanent. Skipping");
                return false;
            }
            logger_.warning("Speaker " + known.id() + " is already initialized. Merging with old speaker.");
            // The merged speaker takes the known speaker's name.
            existing->mergeWith(known, known.name);
            return true;
        case SpeakerInitializationMode::overwrite:
        // Reset mode shares the overwrite path. A kept permanent speaker is protected here, so
        // only duplicates within the list itself are overwritten.
        case SpeakerInitializationMode::reset:
            if (isProtected) {
                logger_.warning("Failed to overwrite Speaker " + known.id() + " because it is permanent. Skipping");
                return false;
            }
            logger_.warning("Speaker " + known.id() + " is already initialized. Overwriting old speaker.");
            *existing = known;
            return true;
    }
    // Reached only for a mode value outside the listed cases.
    return false;
}

// Used by seeding and reset; the counter saturates at the largest number.
void SpeakerManager::setCountersAfter(std::int64_t largestNumber) {
    highestSpeakerId_ = largestNumber;
    nextSpeakerId_ = numberAfter(largestNumber);
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        std::erase_if(speakers_, [](const Speaker& speaker) { return !speaker.isPermanent; });
    } else {
        speakers_.clear();
    }
    // Numbering restarts after the largest numeric id among the kept permanent speakers, or at 1
    // when none remain.
    std::int64_t largestKept = 0;
    for (const Speaker& speaker : speakers_) {
        if (const auto number = numericSpeakerId(speaker.id())) largestKept = std::max(largestKept, *number);
    }
    setCountersAfter(largestKept);
    logger_.info("Speaker database reset");
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   std::vector<float> currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerTimestamp> createdAt, std::optional<SpeakerTimestamp> updatedAt,
                                   bool isPermanent) {
    // One instant fills whichever timestamps the caller left out.
    const SpeakerTimestamp upsertedAt = now();
    // On an update, `createdAt` is ignored, an absent name keeps the stored one, and permanence
    // can be raised but never cleared. The counters are left alone.
    if (Speaker* existing = find(id)) {
        existing->currentEmbedding = std::move(currentEmbedding);
        existing->duration = duration;
        existing->rawEmbeddings = std::move(rawEmbeddings);
        existing->updateCount = updateCount;
        existing->updatedAt = updatedAt.value_or(upsertedAt);
        if (name) existing->name = *name;
        if (isPermanent) existing->isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    // Without a name, the id itself becomes the name rather than "Speaker N".
    Speaker speaker(SpeakerFields{.id = id,
                                  .name = name.value_or(id),
                                  .currentEmbedding = std::move(currentEmbedding),
                                  .duration = duration,
                                  .createdAt = createdAt.value_or(upsertedAt),
                                  .updatedAt = updatedAt.value_or(upsertedAt)});
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    speaker.updateCount = updateCount;
    speaker.isPermanent = isPermanent;
    speakers_.push_back(std::move(speaker));
    // Inserting only raises the counters, never lowers them. Example: counter 4 and id "9" give
    // highest 9 and next 10.
    if (const auto number = numericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        nextSpeakerId_ = std::max(nextSpeakerId_, numberAfter(*number));
    }
    logger_.info("Inserted new speaker: " + id);
}

// Forwards every field of the given speaker, permanence included.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

}  // namespace sonalith
