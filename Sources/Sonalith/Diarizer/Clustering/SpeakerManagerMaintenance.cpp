/*
 * Answers queries over the speaker list and curates it: permanence flags, merging, pair proposals
 * and removal. Lookups go through the private `find`. Every deletion goes through `eraseSpeaker`,
 * which erases by id. Bulk removals iterate over a copy of the list, so erasing inside the loop
 * never disturbs the iteration.
 */
#include <algorithm>
#include <cmath>

#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"

namespace sonalith {

bool SpeakerManager::hasSpeaker(const std::string& id) const { return find(id) != nullptr; }

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    ids.reserve(speakers_.size());
    for (const Speaker& speaker : speakers_) ids.push_back(speaker.id());
    // Sorting drops database order; callers wanting it use `getSpeakerList`.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> ids = findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::map<std::string, Speaker> all;
    // `emplace` keeps the first speaker should two share an id.
    for (const Speaker& speaker : speakers_) all.emplace(speaker.id(), speaker);
    return all;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const Speaker* speaker = find(id);
    return speaker == nullptr ? std::nullopt : std::optional<Speaker>(*speaker);
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& condition) const {
    std::vector<std::string> ids;
    for (const Speaker& speaker : speakers_) {
        // The condition sees a temporary copy, so no reference it keeps points into the stored
        // list.
        if (condition(Speaker(speaker))) ids.push_back(speaker.id());
    }
    return ids;
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    Speaker* speaker = find(id);
    if (speaker == nullptr) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    speaker->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    Speaker* speaker = find(id);
    if (speaker == nullptr) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    speaker->isPermanent = false;
}

// Clears every flag without logging.
void SpeakerManager::resetPermanentFlags() {
    for (Speaker& speaker : speakers_) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Checked first, because merging a speaker into itself and then erasing that id would delete
    // it.
    if (sourceId == destinationId) return;
    const Speaker* source = find(sourceId);
    Speaker* destination = find(destinationId);
    if (source == nullptr || destination == nullptr) return;
    if (stopIfPermanent && source->isPermanent) return;
    // Both pointers are used before the erase below shifts the list and leaves them stale.
    destination->mergeWith(*source, mergedName);
    eraseSpeaker(sourceId);
}

std::vector<MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                             bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<MergeablePair> pairs;
    for (size_t i = 0; i < speakers_.size(); ++i) {
        for (size_t j = i + 1; j < speakers_.size(); ++j) {
            const Speaker& a = speakers_[i];
            const Speaker& b = speakers_[j];
            // Logs once for every skipped pair.
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            // The negated form also skips a NaN distance.
            if (!(SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit)) continue;
            // The later speaker merges into the earlier one unless the later one is permanent.
            // Example: "1" and "2" both ordinary give {2→1}. A permanent "2" gives {1→2}, and a
            // permanent "1" stays the destination of {2→1}.
            pairs.push_back(b.isPermanent ? MergeablePair{a.id(), b.id()} : MergeablePair{b.id(), a.id()});
        }
    }
    return pairs;
}

// Removes every entry with this id.
void SpeakerManager::eraseSpeaker(const std::string& id) {
    std::erase_if(speakers_, [&](const Speaker& speaker) { return speaker.id() == id; });
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const Speaker* speaker = find(id);
    // Permanence is tested before existence, so a protected speaker logs the permanence warning.
    if (keepIfPermanent && speaker != nullptr && speaker->isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (speaker == nullptr) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    eraseSpeaker(id);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerTimestamp since, bool keepIfPermanent) {
    // A copy, because erasing from `speakers_` while iterating it would invalidate the loop.
    const std::vector<Speaker> snapshot = speakers_;
    for (const Speaker& speaker : snapshot) {
        // Strictly before the cutoff: a speaker updated exactly at the cutoff stays.
        if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) continue;
        eraseSpeaker(speaker.id());
        logger_.info("Removing speaker " + speaker.id() + " due to inactivity");
    }
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // A NaN age removes nothing.
    if (std::isnan(seconds)) return;
    // Ages beyond a century and a half reach past what an instant can hold; they all mean "ever".
    constexpr double longestAgeSeconds = 5e9;
    // A negative age puts the cutoff in the future, which removes the speakers updated before that
    // moment. Example: 1e12 seconds is clamped to 5e9.
    const double age = std::clamp(seconds, -longestAgeSeconds, longestAgeSeconds);
    // Converts to the clock's own tick so it can be subtracted from `now()`.
    const auto ageDuration = std::chrono::duration_cast<SpeakerTimestamp::duration>(std::chrono::duration<double>(age));
    removeSpeakersInactive(std::chrono::system_clock::now() - ageDuration, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& condition, bool keepIfPermanent) {
    const std::vector<Speaker> snapshot = speakers_;
    for (const Speaker& speaker : snapshot) {
        // The condition runs before the permanence test, so it is called for permanent speakers
        // too.
        if (!condition(speaker) || (keepIfPermanent && speaker.isPermanent)) continue;
        eraseSpeaker(speaker.id());
        logger_.info("Removing speaker " + speaker.id() + " based on predicate");
    }
}

}  // namespace sonalith
