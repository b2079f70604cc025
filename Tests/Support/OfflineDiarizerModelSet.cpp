/*
 * Writes the offline diarizer's four model bundles and its PLDA parameter file, and makes
 * synthetic two-speaker audio whose results those bundles make predictable. The segmentation
 * bundle and the FBank bundle both cut the 160,000-sample window into 589 frames of 271 or 272
 * samples, using a running sum read at shared rounded boundaries. Segmentation scores each frame's
 * mean level against seven class centres. FBank compares each frame's zero-crossing count with
 * each tone's expected count. Embedding weights those tone closenesses onto two disjoint unit
 * directions, and PldaRho folds value pairs together and normalises the result.
 * `writeOfflineDiarizerSet` writes any subset of these parts into one folder.
 */
#include "Support/OfflineDiarizerModelSet.hpp"

#include "Support/Base64Text.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kWindow = static_cast<int32_t>(kOfflineWindowSamples);
constexpr int32_t kFrames = static_cast<int32_t>(kOfflineFrames);
constexpr int32_t kClasses = 7;
constexpr int32_t kEmbedding = 256;
// The width of the PLDA output: half of the 256 embedding values, since pairs are summed.
constexpr int32_t kRho = 128;
constexpr double kToneHz[2] = {250.0, 1000.0};
constexpr double kToneLevel[2] = {0.2, -0.2};  // each speaker's mean level
constexpr double kToneAmplitude = 0.3;           // above both levels, so every tone crosses zero
// Class centres: silence between the two speakers, so a frame straddling a speaker's edge reads as
// that speaker or silence, never as the other speaker. Classes 3 to 6 never win.
const std::vector<float> kClassCenters{0.0F, 0.2F, -0.2F, 0.6F, 0.8F, 1.0F, 1.2F};
constexpr float kToneWidth = 5.0F;  // crossings per frame at which a tone's feature reaches 0

// The (min, max) range of the flexible batch axis that every bundle input shares.
const std::pair<int64_t, int64_t> kBatch{1, 32};

// Sample 0 starts frame 0, and sample 160000 ends frame 589. For example, frame 1 starts at
// round(271.65) = 272 and frame 2 at round(543.29) = 543.
int32_t frameStart(int32_t frame) {
    return static_cast<int32_t>(std::lround(static_cast<double>(frame) * kWindow / kFrames));
}

// Holds 590 boundaries, from 0 to 160000, so frame f spans boundaries f and f + 1.
std::vector<int32_t> frameBoundaries() {
    std::vector<int32_t> boundaries;
    for (int32_t f = 0; f <= kFrames; ++f) boundaries.push_back(frameStart(f));
    return boundaries;
}

// Holds 589 lengths of 271 or 272 samples each, used to turn frame sums into means.
std::vector<float> frameLengths() {
    std::vector<float> lengths;
    for (int32_t f = 0; f < kFrames; ++f) lengths.push_back(static_cast<float>(frameStart(f + 1) - frameStart(f)));
    return lengths;
}

// Per frame of `perSample` ([?, 1, samples] with `padBefore` zeros still to come in front), the sum
// over the frame's samples, as "<prefix>_sums" [?, 1, 589]: a running sum read at the frame
// boundaries, so frames need not be a whole number of samples.
void addFrameSums(ModelBundleBuilder& b, const std::string& perSample, int32_t padBefore, const std::string& prefix) {
    // The padding shifts the running sum so that its value at boundary j covers exactly the values
    // before sample j. A pad of 1 fits per-sample audio. A pad of 2 fits crossings, which have one
    // fewer entry, and counts each crossing in the frame that holds its later sample. The total
    // length is then 160001 in both cases.
    b.constInts(prefix + "_boundaries", {kFrames + 1}, frameBoundaries())
        .op("pad", {{"x", perSample}, {"pad", b.ints({padBefore, 0})}, {"mode", b.string("constant")},
                    {"constant_val", b.floatScalar(0.0F)}},
            {{prefix + "_padded", "fp32", {-1, 1, kWindow + 1}}})
        .op("cumsum", {{"x", prefix + "_padded"}, {"axis", b.intScalar(2)}}, {{prefix + "_running", "fp32", {-1, 1, kWindow + 1}}})
        .op("gather", {{"x", prefix + "_running"}, {"indices", prefix + "_boundaries"}, {"axis", b.intScalar(2)}},
            {{prefix + "_at", "fp32", {-1, 1, kFrames + 1}}})
        .op("slice_by_size", {{"x", prefix + "_at"}, {"begin", b.ints({0, 0, 1})}, {"size", b.ints({-1, -1, kFrames})}},
            {{prefix + "_ends", "fp32", {-1, 1, kFrames}}})
        .op("slice_by_size", {{"x", prefix + "_at"}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({-1, -1, kFrames})}},
            {{prefix + "_starts", "fp32", {-1, 1, kFrames}}})
        .op("sub", {{"x", prefix + "_ends"}, {"y", prefix + "_starts"}}, {{prefix + "_sums", "fp32", {-1, 1, kFrames}}});
}

void batchedAudioInput(ModelBundleBuilder& b) {
    b.input("audio", "fp32", {-1, 1, kWindow}).inputRange("audio", {kBatch, {1, 1}, {kWindow, kWindow}});
}

// Copies the floats' bytes in host order, giving 4 bytes per value.
std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());  // the test machines are little-endian
    return bytes;
}

}  // namespace

// Frame mean = sum / length, broadcast against the 7 centres as −(mean − centre)². For example, a
// frame half speaker 0 and half silence has a mean of about 0.1. Classes 0 and 1 then both score
// −0.01 while class 2 scores −0.09, so the other speaker never wins.
void addOfflineLevelScores(ModelBundleBuilder& b, const std::string& audio, const std::string& scores) {
    addFrameSums(b, audio, 1, "level");
    b.constFloats("frame_lengths", "fp32", {kFrames}, frameLengths())
        .constFloats("centers", "fp32", {kClasses}, kClassCenters)
        .op("real_div", {{"x", "level_sums"}, {"y", "frame_lengths"}}, {{"levels", "fp32", {-1, 1, kFrames}}})
        .op("reshape", {{"x", "levels"}, {"shape", b.ints({-1, kFrames, 1})}}, {{"level_column", "fp32", {-1, kFrames, 1}}})
        .op("sub", {{"x", "level_column"}, {"y", "centers"}}, {{"distance", "fp32", {-1, kFrames, kClasses}}})
        .op("mul", {{"x", "distance"}, {"y", "distance"}}, {{"squared", "fp32", {-1, kFrames, kClasses}}})
        .op("mul", {{"x", "squared"}, {"y", b.floatScalar(-1.0F)}}, {{scores, "fp32", {-1, kFrames, kClasses}}});
}

fs::path writeOfflineSegmentationBundle(const fs::path& folder) {
    ModelBundleBuilder b;
    batchedAudioInput(b);
    addOfflineLevelScores(b, "audio", "segments");
    b.output("segments");
    fs::create_directories(folder);
    return b.write(folder / "Segmentation.mlmodelc");
}

// Each tone's expected crossings per frame are 2 × hz × 10 / 589, which is about 8.49 for 250 Hz
// and 33.96 for 1000 Hz.
fs::path writeOfflineFBankBundle(const fs::path& folder) {
    std::vector<float> toneCrossings;
    for (const double hz : kToneHz) toneCrossings.push_back(static_cast<float>(2.0 * hz * kOfflineFrameSeconds));
    ModelBundleBuilder b;
    batchedAudioInput(b);
    // Neighbouring signs that flip from −1 to 1 differ by 2, and halving that counts one crossing.
    // A step between 0 and ±1, as at a silence edge, counts one half.
    b.op("sign", {{"x", "audio"}}, {{"signs", "fp32", {-1, 1, kWindow}}})
        .op("slice_by_size", {{"x", "signs"}, {"begin", b.ints({0, 0, 1})}, {"size", b.ints({-1, -1, -1})}},
            {{"later", "fp32", {-1, 1, kWindow - 1}}})
        .op("slice_by_size", {{"x", "signs"}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({-1, -1, kWindow - 1})}},
            {{"earlier", "fp32", {-1, 1, kWindow - 1}}})
        .op("sub", {{"x", "later"}, {"y", "earlier"}}, {{"sign_steps", "fp32", {-1, 1, kWindow - 1}}})
        .op("abs", {{"x", "sign_steps"}}, {{"sign_changes", "fp32", {-1, 1, kWindow - 1}}})
        .op("mul", {{"x", "sign_changes"}, {"y", b.floatScalar(0.5F)}}, {{"crossing", "fp32", {-1, 1, kWindow - 1}}});
    addFrameSums(b, "crossing", 2, "crossings");
    // Closeness = relu(1 − |count − expected| / 5). A silent frame has 0 crossings, which is more
    // than 5 away from both tones, so both features are 0.
    b.constFloats("tone_crossings", "fp32", {2}, toneCrossings)
        .op("reshape", {{"x", "crossings_sums"}, {"shape", b.ints({-1, kFrames, 1})}}, {{"crossing_column", "fp32", {-1, kFrames, 1}}})
        .op("sub", {{"x", "crossing_column"}, {"y", "tone_crossings"}}, {{"tone_offsets", "fp32", {-1, kFrames, 2}}})
        .op("abs", {{"x", "tone_offsets"}}, {{"tone_distances", "fp32", {-1, kFrames, 2}}})
        .op("mul", {{"x", "tone_distances"}, {"y", b.floatScalar(1.0F / kToneWidth)}}, {{"tone_scaled", "fp32", {-1, kFrames, 2}}})
        .op("sub", {{"x", b.floatScalar(1.0F)}, {"y", "tone_scaled"}}, {{"tone_closeness", "fp32", {-1, kFrames, 2}}})
        .op("relu", {{"x", "tone_closeness"}}, {{"fbank_features", "fp32", {-1, kFrames, 2}}})
        .output("fbank_features");
    fs::create_directories(folder);
    return b.write(folder / "FBank.mlmodelc");
}

// Row 0 of `directions` is 1/√128 on columns 0 to 127, and row 1 is 1/√128 on columns 128 to 255.
// Each row therefore has unit length. The weights row multiplied by the features gives each tone's
// weighted total, and the directions map those totals into 256 values.
fs::path writeOfflineEmbeddingBundle(const fs::path& folder) {
    std::vector<float> directions(2 * kEmbedding, 0.0F);
    const auto spread = static_cast<float>(1.0 / std::sqrt(kEmbedding / 2.0));
    for (int32_t i = 0; i < kEmbedding / 2; ++i) {
        directions[static_cast<size_t>(i)] = spread;
        directions[static_cast<size_t>(kEmbedding + kEmbedding / 2 + i)] = spread;
    }
    ModelBundleBuilder b;
    b.input("fbank_features", "fp32", {-1, kFrames, 2})
        .inputRange("fbank_features", {kBatch, {kFrames, kFrames}, {2, 2}})
        .input("weights", "fp32", {-1, kFrames})
        .inputRange("weights", {kBatch, {kFrames, kFrames}})
        .constFloats("directions", "fp32", {2, kEmbedding}, directions, ModelBundleBuilder::BlobStorage::weightFile)
        .op("expand_dims", {{"x", "weights"}, {"axes", b.ints({1})}}, {{"weight_row", "fp32", {-1, 1, kFrames}}})
        .op("matmul", {{"x", "weight_row"}, {"y", "fbank_features"}, {"transpose_x", b.boolScalar(false)}, {"transpose_y", b.boolScalar(false)}},
            {{"tone_totals", "fp32", {-1, 1, 2}}})
        .op("reshape", {{"x", "tone_totals"}, {"shape", b.ints({-1, 2})}}, {{"tones", "fp32", {-1, 2}}})
        .op("matmul", {{"x", "tones"}, {"y", "directions"}, {"transpose_x", b.boolScalar(false)}, {"transpose_y", b.boolScalar(false)}},
            {{"embedding", "fp32", {-1, kEmbedding}}})
        .output("embedding");
    fs::create_directories(folder);
    return b.write(folder / "Embedding.mlmodelc");
}

// Embedding value i goes to rho column i / 2, so values 0 and 1 go to 0, and 254 and 255 go to
// 127. The 1e-6 keeps a zero embedding at zero rather than dividing by zero. For example, a
// speaker-0 embedding folds to 64 equal values, and each one ends at √128 / 8 = √2.
fs::path writeOfflinePldaRhoBundle(const fs::path& folder) {
    std::vector<float> pairs(static_cast<size_t>(kEmbedding * kRho), 0.0F);
    for (int32_t i = 0; i < kEmbedding; ++i) pairs[static_cast<size_t>(i * kRho + i / 2)] = 1.0F;
    ModelBundleBuilder b;
    b.input("embeddings", "fp32", {-1, kEmbedding})
        .inputRange("embeddings", {kBatch, {kEmbedding, kEmbedding}})
        .constFloats("pairs", "fp32", {kEmbedding, kRho}, pairs, ModelBundleBuilder::BlobStorage::weightFile)
        .op("matmul", {{"x", "embeddings"}, {"y", "pairs"}, {"transpose_x", b.boolScalar(false)}, {"transpose_y", b.boolScalar(false)}},
            {{"projected", "fp32", {-1, kRho}}})
        .op("reduce_l2_norm", {{"x", "projected"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(true)}},
            {{"length", "fp32", {-1, 1}}})
        .op("add", {{"x", "length"}, {"y", b.floatScalar(1e-6F)}}, {{"safe_length", "fp32", {-1, 1}}})
        .op("real_div", {{"x", "projected"}, {"y", "safe_length"}}, {{"unit", "fp32", {-1, kRho}}})
        .op("mul", {{"x", "unit"}, {"y", b.floatScalar(static_cast<float>(std::sqrt(kRho)))}}, {{"rho", "fp32", {-1, kRho}}})
        .output("rho");
    fs::create_directories(folder);
    return b.write(folder / "PldaRho.mlmodelc");
}

// The Base64 text is cut into 76-character lines, each one, including the last, followed by an
// escaped newline inside the JSON string.
void writeOfflinePsiFile(const fs::path& folder) {
    std::string encoded = base64Encode(floatBytes(std::vector<float>(kRho, 1.0F)));
    std::string wrapped;
    for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\\n";
    fs::create_directories(folder);
    writeFile(folder / "plda-parameters.json",
              R"({"tensors": {"psi": {"shape": [128], "dtype": "float32", "data_base64": ")" + wrapped + R"("}}})");
}

// The folder is created even when every option is off. Each flag adds one file.
void writeOfflineDiarizerSet(const fs::path& repositoryFolder, const OfflineDiarizerSetOptions& options) {
    fs::create_directories(repositoryFolder);
    if (options.segmentation) writeOfflineSegmentationBundle(repositoryFolder);
    if (options.fbank) writeOfflineFBankBundle(repositoryFolder);
    if (options.embedding) writeOfflineEmbeddingBundle(repositoryFolder);
    if (options.pldaRho) writeOfflinePldaRhoBundle(repositoryFolder);
    if (options.psi) writeOfflinePsiFile(repositoryFolder);
}

std::vector<float> offlineTwoSpeakerAudio(double seconds, const std::vector<OfflineSpeakerTurn>& turns) {
    const auto total = static_cast<int64_t>(std::llround(seconds * kOfflineSampleRate));
    std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(total, 0)), 0.0F);
    for (const OfflineSpeakerTurn& turn : turns) {
        const auto begin = std::clamp<int64_t>(std::llround(turn.beginSeconds * kOfflineSampleRate), 0, total);
        const auto end = std::clamp<int64_t>(std::llround(turn.endSeconds * kOfflineSampleRate), begin, total);
        const double step = 2.0 * std::numbers::pi * kToneHz[turn.speaker] / kOfflineSampleRate;
        for (int64_t i = begin; i < end; ++i) {
            audio[static_cast<size_t>(i)] = static_cast<float>(kToneLevel[turn.speaker] + kToneAmplitude * std::sin(step * static_cast<double>(i - begin) + 0.5));
        }
    }
    return audio;
}

// Silence lies between 0 and 0.5 s, between 13.5 and 15 s, and after 28 s. At 7 s and 21 s the
// speaker changes with no gap.
std::vector<OfflineSpeakerTurn> offlineDemoTurns() {
    return {{0.5, 7.0, 0}, {7.0, 13.5, 1}, {15.0, 21.0, 0}, {21.0, 28.0, 1}};
}

}  // namespace sonalith::testsupport
