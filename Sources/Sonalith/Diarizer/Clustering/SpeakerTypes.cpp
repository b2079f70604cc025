/*
 * Implements the speaker record: a voice print kept normalised, a sample history that additions
 * and merges bound to 50, and the summary handed to callers. Sample additions, removals and merges
 * change the history and then call recalculateMainEmbedding. That call replaces the print and the
 * update time only when the history has a first sample. updateMainEmbedding goes through that path
 * and then blends once more towards the new sample. Summaries take a numeric id from the speaker's
 * id text, parsed when it is a decimal integer and hashed otherwise.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "Sonalith/Diarizer/Clustering/SpeakerHistory.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"
#include "Sonalith/Shared/StringUtils.hpp"

namespace sonalith {
namespace {

SpeakerTimestamp now() { return std::chrono::system_clock::now(); }

// A NaN sum fails the comparison, so it counts as unusable.
bool isUsableSample(std::span<const float> embedding) {
    return VDSPOperations::sumOfSquares(embedding) > speakerSampleFloor;
}

// "12" gives 12 and "-7" gives -7, so numeric ids keep their sign; other text is hashed and made
// non-negative.
std::int64_t summaryId(const std::string& id) {
    if (const auto numeric = numericSpeakerId(id)) return *numeric;
    const auto hash = static_cast<std::int64_t>(StringUtils::textHash(id));
    // Negating the smallest int64 would overflow, so that one hash maps to the largest value
    // instead.
    if (hash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return hash < 0 ? -hash : hash;
}

}  // namespace

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    std::string_view digits = id;
    const bool isNegative = !digits.empty() && digits.front() == '-';
    // std::from_chars rejects a leading '+', so it is stripped; a '-' is left for from_chars to
    // read.
    if (!digits.empty() && (digits.front() == '+' || isNegative)) digits.remove_prefix(1);
    // "+-5" leaves "-5", which fails the digit scan, and "-" leaves nothing; both give none.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // The minus sign stays in what is read, so the most negative value reads without overflow.
    const char* begin = isNegative ? digits.data() - 1 : digits.data();
    const char* end = digits.data() + digits.size();
    std::int64_t value = 0;
    const auto result = std::from_chars(begin, end, value);
    // An out-of-range value such as 9223372036854775808 sets an error code and gives none.
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

RawEmbedding::RawEmbedding(UUID segmentId, std::span<const float> embedding, SpeakerTimestamp timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

Speaker::Speaker(SpeakerFields fields) {
    // One clock read serves both missing timestamps, so a new speaker's creation and update times
    // match.
    const SpeakerTimestamp madeAt = now();
    id_ = fields.id ? std::move(*fields.id) : UUID::random().uuidString();
    // The default name is the id itself, unlike SpeakerCreationParams, which puts "Speaker " in
    // front of it.
    name = fields.name ? std::move(*fields.name) : id_;
    currentEmbedding = VDSPOperations::l2Normalize(fields.currentEmbedding);
    duration = fields.duration;
    createdAt = fields.createdAt.value_or(madeAt);
    updatedAt = fields.updatedAt.value_or(madeAt);
    isPermanent = fields.isPermanent;
}

void Speaker::addRawEmbedding(const RawEmbedding& sample) {
    if (!isUsableSample(sample.embedding)) return;
    // Only one front sample is dropped, which holds the history at 50 while it grows one sample at
    // a time.
    if (rawEmbeddings.size() >= speakerHistoryCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(sample);
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    auto average = speakerhistory::averageOfLeadingLength(
        rawEmbeddings, [](const RawEmbedding& sample) -> const std::vector<float>& { return sample.embedding; });
    // With no samples, the print and the update time stay as they were.
    if (!average) return;
    currentEmbedding = std::move(*average);
    updatedAt = now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& sample) { return sample.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // Copied before erase, because erase invalidates found.
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::updateMainEmbedding(float addedDuration, std::span<const float> embedding, const UUID& segmentId,
                                  float alpha) {
    if (!isUsableSample(embedding)) return;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, normalized, now()));
    // The history's average was just recalculated with the new sample in it; the blend then
    // leans towards that sample once more.
    if (currentEmbedding.size() == normalized.size()) {
        // Runs only when the recalculated print matches the sample's length. The average takes the
        // first sample's length, so a history that started with a different length skips the
        // blend. With alpha 0.8, the print weighs 0.8 and the sample 0.2.
        for (size_t i = 0; i < normalized.size(); ++i) {
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
        }
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    // Duration and count grow only for usable samples, since an unusable one returned above.
    duration += addedDuration;
    updatedAt = now();
    updateCount = saturatingAdd(updateCount, 1);
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    // This speaker's samples come before other's; newestFirstWithin then orders them and trims
    // them to 50.
    rawEmbeddings = speakerhistory::newestFirstWithin(std::move(combined), speakerHistoryCapacity);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    // Set explicitly because recalculation leaves the update time alone when the merged history is
    // empty.
    updatedAt = now();
    updateCount = saturatingAdd(updateCount, other.updateCount);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

// Delegates, so the summary copies the name, duration, print and times, and converts the id
// through summaryId.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(summaryId(speaker.id()), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// An empty name with id 12 gives "Speaker #12".
std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace sonalith
