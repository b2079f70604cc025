/*
 * decode parses the JSON text, reads frame_duration_seconds as any number and the fifteen sizes as
 * integers by snake-case key. checkSizes then bounds each size and each derived tensor count
 * before any tensor is allocated. nFFT and headDim derive the FFT size and per-head width used by
 * those checks and the front end. encode writes camelCase keys, not the snake-case keys decode
 * reads.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

namespace sonalith {

namespace {

using Json = nlohmann::json;

// Caps of 2^20 for any single size and 2^26 elements for any one tensor.
constexpr std::int64_t kLargestSize = 1 << 20;
constexpr std::int64_t kLargestTensor = std::int64_t{1} << 26;

// A float such as 10.0 is not an integer to nlohmann::json, so it throws here too.
std::int64_t integerAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw LSEENDError::initializationFailed(std::string("LS-EEND config lacks \"") + key + "\"");
    if (!found->is_number_integer()) {
        throw LSEENDError::initializationFailed(std::string("LS-EEND config \"") + key + "\" is not an integer");
    }
    return found->get<std::int64_t>();
}

void requireSize(std::int64_t value, std::int64_t lowest, const char* key) {
    // Both bounds are inclusive: lowest ≤ value ≤ 2^20.
    if (value < lowest || value > kLargestSize) {
        throw LSEENDError::initializationFailed(std::string("LS-EEND config \"") + key + "\" is out of range (got " +
                                                std::to_string(value) + ")");
    }
}

// Sizes the state and the front end are made of, checked before anything is allocated.
void checkSizes(const LSEENDMetadata& m) {
    requireSize(m.chunkSize, 1, "chunk_size");
    requireSize(m.maxSpeakers, 1, "max_speakers");
    requireSize(m.sampleRate, 1, "sample_rate");
    requireSize(m.maxNspks, 1, "max_nspks");
    requireSize(m.hopLength, 1, "hop_length");
    requireSize(m.winLength, 1, "win_length");
    requireSize(m.nMels, 1, "n_mels");
    // Context, delay and layer counts may be zero; every other size needs at least 1.
    requireSize(m.contextSize, 0, "context_size");
    requireSize(m.subsampling, 1, "subsampling");
    requireSize(m.convDelay, 0, "conv_delay");
    requireSize(m.nUnits, 1, "n_units");
    requireSize(m.nHeads, 1, "n_heads");
    requireSize(m.encNLayers, 0, "enc_n_layers");
    requireSize(m.decNLayers, 0, "dec_n_layers");
    requireSize(m.convKernelSize, 1, "conv_kernel_size");
    // NaN and infinities fail isfinite and are rejected along with non-positive values.
    if (!std::isfinite(m.frameDurationSeconds) || m.frameDurationSeconds <= 0) {
        throw LSEENDError::initializationFailed("LS-EEND config \"frame_duration_seconds\" must be positive");
    }
    // Integer division: nUnits 256 over 4 heads gives 64, while 3 units over 4 heads gives 0 and
    // is rejected below.
    const std::int64_t head = m.headDim();
    // Each size alone is bounded, but five of them multiplied can pass 2^63 and wrap to a small count.
    const std::optional<std::int64_t> tensors[] = {
        checkedProduct({m.encNLayers, m.nHeads, head, head}), checkedProduct({m.encNLayers, m.convKernelSize, m.nUnits}),
        checkedProduct({m.nUnits, 2, m.convDelay}), checkedProduct({m.decNLayers, m.maxNspks, m.nHeads, head, head}),
        checkedProduct({m.melFrames(), m.nMels}), checkedProduct({m.chunkSize, m.maxSpeakers})};
    // An empty product, the overflow case, counts as too large just as a count over 2^26 does.
    for (const std::optional<std::int64_t>& count : tensors) {
        if (!count || *count > kLargestTensor) {
            throw LSEENDError::initializationFailed("LS-EEND config describes tensors too large to hold");
        }
    }
    if (head < 1 || m.melFrames() < 1) throw LSEENDError::initializationFailed("LS-EEND config describes an empty model input");
}

}  // namespace

LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    // Text that does not parse becomes a null value and fails the object test below.
    const Json object = tryReadJson(json).value_or(Json());
    if (!object.is_object()) {
        throw LSEENDError::initializationFailed("LS-EEND config is not a JSON object");
    }
    const auto duration = object.find("frame_duration_seconds");
    // Any JSON number passes, integers included; it is read as a float.
    if (duration == object.end() || !duration->is_number()) {
        throw LSEENDError::initializationFailed("LS-EEND config lacks \"frame_duration_seconds\"");
    }
    LSEENDMetadata m{.chunkSize = integerAt(object, "chunk_size"),
                     .frameDurationSeconds = duration->get<float>(),
                     .maxSpeakers = integerAt(object, "max_speakers"),
                     .sampleRate = integerAt(object, "sample_rate"),
                     .maxNspks = integerAt(object, "max_nspks"),
                     .hopLength = integerAt(object, "hop_length"),
                     .winLength = integerAt(object, "win_length"),
                     .nMels = integerAt(object, "n_mels"),
                     .contextSize = integerAt(object, "context_size"),
                     .subsampling = integerAt(object, "subsampling"),
                     .convDelay = integerAt(object, "conv_delay"),
                     .nUnits = integerAt(object, "n_units"),
                     .nHeads = integerAt(object, "n_heads"),
                     .encNLayers = integerAt(object, "enc_n_layers"),
                     .decNLayers = integerAt(object, "dec_n_layers"),
                     .convKernelSize = integerAt(object, "conv_kernel_size")};
    checkSizes(m);
    return m;
}

std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    // Doubles until reaching winLength: 400 gives 512, and 512 stays 512.
    std::int64_t size = 1;
    while (size < winLength) size *= 2;
    return size;
}

std::string LSEENDMetadata::encode() const {
    // ordered_json keeps the keys in the order written.
    nlohmann::ordered_json object{{"chunkSize", chunkSize},     {"frameDurationSeconds", frameDurationSeconds},
                {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
                {"maxNspks", maxNspks},       {"hopLength", hopLength},
                {"winLength", winLength},     {"nMels", nMels},
                {"contextSize", contextSize}, {"subsampling", subsampling},
                {"convDelay", convDelay},     {"nUnits", nUnits},
                {"nHeads", nHeads},           {"encNLayers", encNLayers},
                {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize}};
    return object.dump();
}

}  // namespace sonalith
