/*
 * Moves single history samples between speakers and summarises the whole database.
 * `reassignSegment` edits only the two histories involved and leaves embeddings, durations and
 * times as they were. `getGlobalSpeakerStats` reads the list, logs the totals and returns them.
 */
#include <algorithm>

#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

namespace sonalith {

bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& fromId, const std::string& toId) {
    Speaker* source = find(fromId);
    Speaker* target = find(toId);
    // Missing speakers are reported before the same-id check.
    if (source == nullptr || target == nullptr) {
        logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    // Moving a sample to the speaker that holds it would only duplicate it.
    if (fromId == toId) {
        logger_.warning("Cannot reassign segment " + segmentId.uuidString() + " from speaker " + fromId + " to itself");
        return false;
    }
    auto& history = source->rawEmbeddings;
    // Only the first sample with this segment id moves; later duplicates stay put.
    const auto found = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& sample) { return sample.segmentId == segmentId; });
    if (found == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
        return false;
    }
    // Copied before it is erased. This is valid only because the two histories differ, which the
    // same-id check above guarantees.
    target->rawEmbeddings.push_back(*found);
    history.erase(found);
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
    return true;
}

SpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    // An empty database returns zeros and avoids dividing by zero below.
    if (speakers_.empty()) return {};
    SpeakerStats stats;
    stats.totalSpeakers = static_cast<std::int64_t>(speakers_.size());
    // Summed in double so large counts add without int64 overflow.
    double updateCountSum = 0;
    for (const Speaker& speaker : speakers_) {
        stats.totalDuration += speaker.duration;
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
        updateCountSum += static_cast<double>(speaker.updateCount);
    }
    // Example: update counts 4, 12 and 20 give 36 ÷ 3 ÷ 10 = 1.2. The log shows 1.2 and the
    // returned value is clamped to 1.
    const float average =
        static_cast<float>(updateCountSum) / static_cast<float>(stats.totalSpeakers) / 10.0F;
    logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
                 ", Duration: " + fixedDecimalText(stats.totalDuration, 1) + "s, Avg confidence: " + fixedDecimalText(average, 2) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(average, 1.0F);
    return stats;
}

}  // namespace sonalith
