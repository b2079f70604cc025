/*
 * Checks EmbeddingExtractor::getEmbeddings against model bundles written at test time. Most of
 * them echo their inputs back as the "embedding" output, so a test can see which mask values and
 * audio samples each row received. Cases cover short audio and its mask repeated to fill the
 * window, and a full window passed unchanged. They also cover masks under the threshold and a
 * missing output yielding zero vectors, refusals for unequal masks and outputs under 256 values,
 * and models that answer for one row only. A final case checks that masks embedded in a batch
 * match masks embedded one at a time.
 */
#include "Sonalith/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::ModelBundleBuilder;
using testsupport::TemporaryDirectory;

// Mask length per row in frames, which is also the width of the mask part of each echoed row.
constexpr int32_t frames = 100;
// The probe reads samples 47,950 to 48,105: 50 before and 106 after sample 48,000, the end of a 3
// s clip at 16 kHz.
constexpr int32_t waveformProbeStart = 47950;

// An embedding bundle that echoes what it received: row r of "embedding" is mask row r
// (100 values) followed by waveform row r from sample 47,950 on (156 values), so a test sees
// the mask repetition and the audio repetition around the end of a 3 s clip.
std::shared_ptr<const ml::Model> probeModel(const std::filesystem::path& folder, const char* outputName = "embedding") {
    // 100 mask values plus 156 samples make a 256-value row, the smallest output the extractor
    // accepts.
    constexpr int32_t waveformValues = 156;
    ModelBundleBuilder builder;
    // Three waveform rows of 160,000 samples and three mask rows; output row r pairs mask row r
    // with a slice of waveform row r.
    builder.input("waveform", "fp32", {3, 160000})
        .input("mask", "fp32", {3, frames})
        .op("slice_by_size",
            {{"x", "waveform"}, {"begin", builder.ints({0, waveformProbeStart})}, {"size", builder.ints({3, waveformValues})}},
            {{"heard", "fp32", {3, waveformValues}}})
        .op("concat", {{"values", "(mask, heard)"}, {"axis", builder.intScalar(1)}, {"interleave", builder.boolScalar(false)}},
            {{outputName, "fp32", {3, frames + waveformValues}}})
        .output(outputName);
    return ml::Model::load(builder.write(folder / "wespeaker_v2.mlmodelc"));
}

std::vector<float> ramp(size_t count) {
    std::vector<float> values(count);
    // Values repeat every 1,000 samples and stay within [0, 0.999], so any sample index maps to a
    // known value.
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 1000) / 1000.0F;
    return values;
}

std::vector<float> maskOf(float value) { return std::vector<float>(frames, value); }

std::unique_ptr<EmbeddingExtractor> extractor(std::shared_ptr<const ml::Model> model) {
    return std::make_unique<EmbeddingExtractor>(std::move(model));
}

TEST(EmbeddingExtractorTest, shortAudioAndItsCoveredMaskFramesAreRepeated) {
    TemporaryDirectory folder;
    const auto clip = ramp(48000);  // 3 s: covers (100 × 48,000 + 80,000) ÷ 160,000 = 30 frames
    std::vector<float> mask(frames);
    // Frames from 30 on hold 1000 + f, so any of them leaking into the model input would show in
    // the echo.
    for (int32_t f = 0; f < frames; ++f) mask[f] = static_cast<float>(f < 30 ? f : 1000 + f);
    const auto embeddings = extractor(probeModel(folder.path()))->getEmbeddings(clip, {mask}, 10.0F);
    ASSERT_EQ(embeddings.size(), 1U);
    const auto& heard = embeddings[0];
    ASSERT_EQ(heard.size(), 256U);
    // Only mask frames 0–29 reach the model, repeated over all 100; for example, frame 45 reads 45
    // % 30 = 15.
    for (int32_t f = 0; f < frames; ++f) EXPECT_EQ(heard[f], static_cast<float>(f % 30)) << f;
    // Audio wraps at the clip's end: output 60 is sample (47,950 + 60) % 48,000 = 10.
    for (int32_t i = 0; i < 156; ++i) EXPECT_EQ(heard[frames + i], clip[(waveformProbeStart + i) % 48000]) << i;
}

TEST(EmbeddingExtractorTest, fullWindowIsTakenAsItIs) {
    TemporaryDirectory folder;
    const auto window = ramp(160000);
    std::vector<float> mask(frames);
    for (int32_t f = 0; f < frames; ++f) mask[f] = static_cast<float>(f);
    // 160,000 samples fill the window, so neither the audio nor the mask is repeated.
    const auto heard = extractor(probeModel(folder.path()))->getEmbeddings(window, {mask}, 0.0F)[0];
    for (int32_t f = 0; f < frames; ++f) EXPECT_EQ(heard[f], static_cast<float>(f));
    EXPECT_EQ(heard[frames], window[waveformProbeStart]);
}

TEST(EmbeddingExtractorTest, weakMasksGiveZerosAndTheThresholdItselfIsEnough) {
    TemporaryDirectory folder;
    const auto embeddingExtractor = extractor(probeModel(folder.path()));
    // No masks give no embeddings.
    EXPECT_TRUE(embeddingExtractor->getEmbeddings(ramp(160000), {}, 10.0F).empty());
    // Both masks are flat: 100 × 0.095 = 9.5 falls short of 10, while 100 × 0.1 = 10 meets it
    // exactly.
    const auto embeddings = embeddingExtractor->getEmbeddings(ramp(160000), {maskOf(0.095F), maskOf(0.1F)}, 10.0F);
    ASSERT_EQ(embeddings.size(), 2U);
    // The refused mask gets 256 zeros; the accepted one echoes its first mask value 0.1, which
    // shows the model ran for it.
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0F));
    EXPECT_EQ(embeddings[1][0], 0.1F);
}

TEST(EmbeddingExtractorTest, missingEmbeddingOutputGivesZeros) {
    TemporaryDirectory folder;
    // The bundle names its output "vector", so nothing called "embedding" comes back and the mask
    // gets the usual 256 zeros.
    const auto embeddings = extractor(probeModel(folder.path(), "vector"))->getEmbeddings(ramp(1000), {maskOf(1)}, 1.0F);
    EXPECT_EQ(embeddings, std::vector<std::vector<float>>{std::vector<float>(256, 0.0F)});
}

TEST(EmbeddingExtractorTest, refusesUnequalMasksAndShortEmbeddings) {
    TemporaryDirectory folder;
    // A 100-frame mask and a 2-frame mask are refused, with both lengths in the message.
    EXPECT_THAT([&] { (void)extractor(probeModel(folder.path()))->getEmbeddings(ramp(10), {maskOf(1), {1, 1}}, 0.0F); },
                ThrowsMessage<DiarizerError>(StrEq("Processing failed: Speaker masks must have equal lengths (got 100 "
                                                   "and 2 frames)")));
    // An "embedding" of one mask row only: 100 values.
    ModelBundleBuilder builder;
    // This bundle outputs one row of 100 mask values, under the 256 the extractor needs.
    builder.input("waveform", "fp32", {3, 160000})
        .input("mask", "fp32", {3, frames})
        .op("slice_by_size", {{"x", "mask"}, {"begin", builder.ints({0, 0})}, {"size", builder.ints({1, frames})}},
            {{"embedding", "fp32", {1, frames}}})
        .output("embedding");
    TemporaryDirectory other;
    const auto shortModel = ml::Model::load(builder.write(other.path() / "wespeaker_v2.mlmodelc"));
    EXPECT_THAT([&] { (void)extractor(shortModel)->getEmbeddings(ramp(10), {maskOf(1)}, 0.0F); },
                ThrowsMessage<DiarizerError>(StrEq(
                    "Processing failed: Embedding output must hold at least 256 Float32 values (got 100 Float32)")));
}

TEST(EmbeddingExtractorTest, masksAModelLeavesOutAreAskedForAgain) {
    // This probe answers for row 0 only ("embedding" [1, 356]), so each mask needs a prediction
    // of its own, with the mask in row 0.
    TemporaryDirectory folder;
    ModelBundleBuilder builder;
    builder.input("waveform", "fp32", {3, 160000})
        .input("mask", "fp32", {3, frames})
        .op("slice_by_size", {{"x", "mask"}, {"begin", builder.ints({0, 0})}, {"size", builder.ints({1, frames})}},
            {{"first_mask", "fp32", {1, frames}}})
        .op("slice_by_size",
            {{"x", "waveform"}, {"begin", builder.ints({0, waveformProbeStart})}, {"size", builder.ints({1, 156})}},
            {{"heard", "fp32", {1, 156}}})
        .op("concat", {{"values", "(first_mask, heard)"}, {"axis", builder.intScalar(1)}, {"interleave", builder.boolScalar(false)}},
            {{"embedding", "fp32", {1, frames + 156}}})
        .output("embedding");
    const auto model = ml::Model::load(builder.write(folder.path() / "wespeaker_v2.mlmodelc"));
    const auto window = ramp(160000);
    // Masks at levels 1, 0, 2 and 3 meet threshold 1; the zero mask at index 1 is skipped and gets
    // zeros.
    const auto embeddings = extractor(model)->getEmbeddings(window, {maskOf(1), maskOf(0), maskOf(2), maskOf(3)}, 1.0F);
    ASSERT_EQ(embeddings.size(), 4U);
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0F));
    for (const size_t m : {0U, 2U, 3U}) {
        // Each accepted mask sat in row 0 of its own prediction, so its echo holds that mask's
        // level across all 100 frames, followed by the unrepeated window sample.
        EXPECT_EQ(embeddings[m][0], m == 0 ? 1.0F : static_cast<float>(m)) << m;
        EXPECT_EQ(embeddings[m][frames - 1], embeddings[m][0]) << m;
        EXPECT_EQ(embeddings[m][frames], window[waveformProbeStart]) << m;
    }
}

// Masks over three voices of the tiny embedding model: slot s hears voice s + 3 through its own
// stretch of frames, and slot 1 through a part of slot 0's stretch as well.
std::vector<std::vector<float>> threeVoiceMasks() {
    std::vector<std::vector<float>> masks(3, std::vector<float>(testsupport::kDiarizerFrames, 0.0F));
    for (size_t f = 0; f < 200; ++f) masks[0][f] = 1.0F;
    for (size_t f = 150; f < 400; ++f) masks[1][f] = 0.5F;
    for (size_t f = 400; f < 589; ++f) masks[2][f] = 1.0F;
    return masks;
}

TEST(EmbeddingExtractorTest, masksEmbeddedTogetherGetWhatEachGetsAlone) {
    TemporaryDirectory folder;
    testsupport::writeDiarizerEmbeddingBundle(folder.path());
    const auto model = ml::Model::load(folder.path() / testsupport::kDiarizerEmbeddingBundle);
    const auto sample = [](std::int64_t frame) { return testsupport::diarizerFrameSample(0, frame); };
    // Two inputs: a window with three voices in turn, and a 70,000-sample clip of a single voice.
    for (const auto& audio : {testsupport::diarizerAudio(testsupport::kDiarizerWindowSamples,
                                                         {{sample(0), sample(200), 1, 3}, {sample(200), sample(400), 1, 4},
                                                          {sample(400), sample(589), 1, 5}}),
                              testsupport::diarizerAudio(70000, {{0, 70000, 1, 9}})}) {
        const auto masks = threeVoiceMasks();
        const auto embeddingExtractor = extractor(model);
        const auto together = embeddingExtractor->getEmbeddings(audio, masks, 1.0F);
        ASSERT_EQ(together.size(), 3U);
        for (size_t s = 0; s < masks.size(); ++s) {
            // Each row of the three-mask batch has to equal a call with that mask alone, so masks
            // in one batch don't affect one another.
            EXPECT_EQ(together[s], embeddingExtractor->getEmbeddings(audio, {masks[s]}, 1.0F).front()) << s;
        }
    }
}

}  // namespace
}  // namespace sonalith
