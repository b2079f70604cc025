#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/Shared/UUID.hpp"

namespace sonalith {

// Wall-clock instants of the speaker records, to the nanosecond.
using SpeakerTimestamp = std::chrono::system_clock::time_point;

// How seeding the speaker database with known speakers treats the database and an id already
// stored: `reset` clears the database first; `merge`, `overwrite` and `skip` say what becomes of
// a known speaker whose id is stored.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// Samples above this sum of squares (an L2 length above 0.1) count as speaker samples.
inline constexpr float speakerSampleFloor = 0.01F;
// Samples one speaker keeps.
inline constexpr size_t speakerHistoryCapacity = 50;

// The value of an id that reads as a base-10 signed 64-bit integer: an optional "+" or "-", then
// one or more ASCII digits and nothing else, within range. None for any other text.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// One stored embedding sample of a speaker.
struct RawEmbedding {
    // Stores the embedding L2-normalised, the rest unchanged.
    RawEmbedding(UUID segmentId, std::span<const float> embedding, SpeakerTimestamp timestamp);

    UUID segmentId;  // the segment or update that produced the sample
    std::vector<float> embedding;
    SpeakerTimestamp timestamp;

    // Keys "segmentId" (the UUID text), "embedding" and "timestamp" (integer nanoseconds since
    // 1970-01-01 UTC). Reading takes the values unchanged and needs every key. Both throw
    // `DiarizationCodingError`.
    std::string toJson() const;
    static RawEmbedding fromJson(std::string_view json);
};

struct SendableSpeaker;

// What a new speaker is made from; absent values are filled in as `Speaker(SpeakerFields)` says.
struct SpeakerFields {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    std::optional<SpeakerTimestamp> createdAt;
    std::optional<SpeakerTimestamp> updatedAt;
    bool isPermanent = false;
};

// One speaker of the speaker database: an identified voice with a main embedding (its voice
// print), the speech time attributed to it and a bounded history of the samples the voice print
// is the average of. Two speakers are equal when their ids are equal, whatever else differs.
//
// A plain value: copies are independent. Operations never fail; unusable samples (sum of squares
// not above `speakerSampleFloor`) are ignored.
class Speaker {
public:
    // Reads the clock once: id given or a fresh UUID text; name given or the id; the embedding
    // L2-normalised; creation and update times given or now; update count 1; empty history.
    explicit Speaker(SpeakerFields fields = {});

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;  // stored normalised by every operation that writes it
    float duration = 0;                    // seconds of speech
    SpeakerTimestamp createdAt;
    SpeakerTimestamp updatedAt;            // last recalculation, update or merge
    std::int64_t updateCount = 1;          // updates absorbed
    std::vector<RawEmbedding> rawEmbeddings;  // oldest first while it only grows at the back
    bool isPermanent = false;              // honoured by the database's seeding, reset and maintenance

    // Keeps the normalised embedding as a sample (dropping the front one when the history is full),
    // recalculates the voice print from the history, then blends it as α·print + (1 − α)·sample and
    // normalises; adds `duration`, counts the update and sets the update time. An unusable
    // embedding changes nothing.
    void updateMainEmbedding(float duration, std::span<const float> embedding, const UUID& segmentId, float alpha);

    // Appends a usable sample, first dropping the front one when the history holds 50, and
    // recalculates the voice print.
    void addRawEmbedding(const RawEmbedding& sample);

    // The voice print becomes the normalised average of the samples as long as the first one;
    // others are left out. Nothing changes, the update time included, without a first sample.
    void recalculateMainEmbedding();

    // Removes the first sample from the front with this segment id and recalculates; none, and
    // nothing changed, when no sample has it.
    std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);

    // Absorbs `other`: its samples after this one's (above 50 in all, the 50 newest, newest first),
    // its duration and update count added; `keepName` replaces the name when given; recalculates
    // and sets the update time. The id, creation time and permanence stay.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    bool operator==(const Speaker& other) const { return id_ == other.id_; }

    // Keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
    // "rawEmbeddings" (objects as `RawEmbedding::toJson` writes them) and "isPermanent", in this
    // order; instants as integer nanoseconds. Reading needs every key and takes every value
    // unchanged (no normalisation, no history bound). Both throw `DiarizationCodingError`.
    std::string toJson() const;
    static Speaker fromJson(std::string_view json);

private:
    std::string id_;
};

// An immutable summary of a speaker for callers. Equal when both id and name are equal.
struct SendableSpeaker {
    // The id is the speaker's id read by `numericSpeakerId`, or else the absolute value of a
    // 64-bit hash of the id text (the same for the same text within one run; the one hash whose
    // absolute value does not fit gives the largest 64-bit value).
    explicit SendableSpeaker(const Speaker& speaker);
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt);

    std::int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    SpeakerTimestamp createdAt;
    SpeakerTimestamp updatedAt;

    // The name when it is not empty; otherwise "Speaker #" followed by the id.
    std::string label() const;

    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::Speaker> {
    size_t operator()(const sonalith::Speaker& speaker) const noexcept { return std::hash<std::string>{}(speaker.id()); }
};

template <>
struct std::hash<sonalith::SendableSpeaker> {
    size_t operator()(const sonalith::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
