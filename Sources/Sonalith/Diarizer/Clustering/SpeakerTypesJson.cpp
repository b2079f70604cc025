/*
 * Converts RawEmbedding and Speaker to and from JSON objects through the recordjson field writer
 * and reader. One helper pair writes and reads a sample's three keys. The pair serves both a
 * standalone RawEmbedding and each element of a speaker's rawEmbeddings array. Reading assigns the
 * stored values directly, so they come back as written, not normalised, trimmed or recalculated.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"

#include <utility>

#include "Sonalith/Diarizer/Core/RecordJson.hpp"

namespace sonalith {
namespace {

void writeRawEmbedding(recordjson::FieldWriter& writer, const RawEmbedding& sample) {
    writer.uuid("segmentId", sample.segmentId);
    writer.floats("embedding", sample.embedding);
    writer.timestamp("timestamp", sample.timestamp);
}

// Read as stored: the constructor would normalise the embedding again.
RawEmbedding readRawEmbedding(const recordjson::FieldReader& reader) {
    RawEmbedding sample(reader.uuid("segmentId"), {}, reader.timestamp("timestamp"));
    // The stored vector is assigned after construction, so it is kept exactly as written.
    sample.embedding = reader.floats("embedding");
    return sample;
}

}  // namespace

std::string RawEmbedding::toJson() const {
    recordjson::FieldWriter writer("RawEmbedding");
    writeRawEmbedding(writer, *this);
    return writer.dump();
}

RawEmbedding RawEmbedding::fromJson(std::string_view json) {
    const auto object = recordjson::parseObject(json, "RawEmbedding");
    return readRawEmbedding(recordjson::FieldReader(object, "RawEmbedding"));
}

std::string Speaker::toJson() const {
    recordjson::FieldWriter writer("Speaker");
    writer.text("id", id_);
    writer.text("name", name);
    writer.floats("currentEmbedding", currentEmbedding);
    writer.floatNumber("duration", duration);
    writer.timestamp("createdAt", createdAt);
    writer.timestamp("updatedAt", updatedAt);
    writer.integer("updateCount", updateCount);
    // Each element writer is made from the parent for its index and filled with the sample's keys;
    // all of them are then moved into the array at once.
    std::vector<recordjson::FieldWriter> samples;
    samples.reserve(rawEmbeddings.size());
    for (size_t index = 0; index < rawEmbeddings.size(); ++index) {
        samples.push_back(writer.element("rawEmbeddings", index));
        writeRawEmbedding(samples.back(), rawEmbeddings[index]);
    }
    writer.objects("rawEmbeddings", std::move(samples));
    writer.boolean("isPermanent", isPermanent);
    return writer.dump();
}

Speaker Speaker::fromJson(std::string_view json) {
    const auto object = recordjson::parseObject(json, "Speaker");
    const recordjson::FieldReader reader(object, "Speaker");
    // The constructor is the only way to set the private id. Its clock read and defaults are
    // overwritten by the assignments that follow.
    Speaker speaker(SpeakerFields{.id = reader.text("id"), .name = reader.text("name")});
    // Assigned directly, skipping the normalisation that the constructor would apply.
    speaker.currentEmbedding = reader.floats("currentEmbedding");
    speaker.duration = reader.floatNumber("duration");
    speaker.createdAt = reader.timestamp("createdAt");
    speaker.updatedAt = reader.timestamp("updatedAt");
    speaker.updateCount = reader.integer("updateCount");
    // Samples are pushed straight in, skipping the 50-sample bound and the recalculation that
    // addRawEmbedding would apply.
    for (const recordjson::FieldReader& sample : reader.objects("rawEmbeddings")) {
        speaker.rawEmbeddings.push_back(readRawEmbedding(sample));
    }
    speaker.isPermanent = reader.boolean("isPermanent");
    return speaker;
}

}  // namespace sonalith
