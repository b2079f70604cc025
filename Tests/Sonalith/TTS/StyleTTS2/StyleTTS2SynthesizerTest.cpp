/*
 * Runs the full synthesizer against the small fixture model set. Known token counts must reproduce
 * the set's expected audio, and the last 50 samples of decoder output are cut. Inputs or stage
 * outputs that are wrong must fail with an error naming the stage. Each test builds its
 * synthesizer through the fixture helper: it places or writes the bundles, turns the hub offline,
 * loads a CPU-only store and hands it to the synthesizer as a shared pointer.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "StyleTTS2Fixture.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Ten frames of a reference whose mel is 0.5 everywhere.
const std::vector<float> kMel(800, 0.5f);

// Ids cycle through 40 to 69, so any length can be made from symbols in the table.
std::vector<int32_t> tokenIdsOfLength(size_t count) {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(static_cast<int32_t>(40 + i % 30));
    return ids;
}

class StyleTTS2SynthesizerTest : public testing::StyleTTS2RegistryTest {
protected:
    StyleTTS2Synthesizer synthesizer(const testsupport::StyleTTS2SetOptions& options = {}) {
        // Options that change the bundles need a freshly written set; the default set is copied
        // into place instead.
        if (options.durationPredictorExtraOutput || options.samplesPerValue != 150) {
            testsupport::writeStyleTTS2Models(modelFolder(), options);
        } else {
            placeModels();
        }
        // Offline means the load below must succeed from the files on disk without any fetch.
        ModelHub::setOfflineMode(true);
        auto store = std::make_shared<StyleTTS2ModelStore>(root(), ml::ComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return StyleTTS2Synthesizer(store);
    }
};

class StyleTTS2TokenCountTest : public StyleTTS2SynthesizerTest, public ::testing::WithParamInterface<size_t> {};

// Every count runs in its own bucket (57, 64, 64, 256) and gives the tiny set's known audio.
TEST_P(StyleTTS2TokenCountTest, speaksTheKnownSamples) {
    const std::vector<int32_t> ids = tokenIdsOfLength(GetParam());
    // The arguments are the ids, the reference mel, its 10 frames, alpha 0.3, beta 0.7 and seed
    // 42. The expected audio is derived from the ids, the mel value 0.5 and alpha.
    EXPECT_EQ(synthesizer().synthesize(ids, kMel, 10, 0.3f, 0.7f, 42), testsupport::styletts2ExpectedAudio(ids, 0.5f, 0.3f));
}

INSTANTIATE_TEST_SUITE_P(Counts, StyleTTS2TokenCountTest, ::testing::Values(3, 57, 58, 256),
                         [](const auto& info) { return "tokens" + std::to_string(info.param); });

TEST_F(StyleTTS2SynthesizerTest, theLast50SamplesAreTrimmed) {
    // One token of one frame: two decoder values, 25 samples each, is exactly 50 samples.
    EXPECT_TRUE(synthesizer({.samplesPerValue = 25}).synthesize({1}, kMel, 10, 0.3f, 0.7f, 1).empty());
    // Removing the folder forces the next call to write a set with the new sample count.
    fs::remove_all(modelFolder());
    const std::vector<float> two = synthesizer({.samplesPerValue = 26}).synthesize({1}, kMel, 10, 0.3f, 0.7f, 1);
    EXPECT_EQ(two, testsupport::styletts2ExpectedAudio({1}, 0.5f, 0.3f, 26));
    // With 26 samples per value: 2 * 26 = 52 samples, minus 50, leaves 2.
    EXPECT_EQ(two.size(), 2u);
}

class StyleTTS2BrokenOutput : public StyleTTS2SynthesizerTest,
                              public ::testing::WithParamInterface<testsupport::BrokenOutputCase> {};

TEST_P(StyleTTS2BrokenOutput, failsNamingTheStage) {
    {
        // The alteration is active only while the bundles are written, so the broken output is
        // baked into them on disk.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeStyleTTS2Models(modelFolder(), {});
    }
    ModelHub::setOfflineMode(true);
    auto store = std::make_shared<StyleTTS2ModelStore>(root(), ml::ComputeUnits::cpuOnly);
    store->loadIfNeeded();
    // Three tokens, so the text encoder must produce a multiple of n = 3 values.
    EXPECT_THAT([&] { (void)StyleTTS2Synthesizer(store).synthesize(tokenIdsOfLength(3), kMel, 10, 0.3f, 0.7f, 42); },
                ::testing::ThrowsMessage<StyleTTS2Error>(::testing::StrEq(GetParam().message)));
}

// Each case breaks one output (too short, the wrong dtype or empty) and expects the message naming
// that stage.
INSTANTIATE_TEST_SUITE_P(
    Table, StyleTTS2BrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "shortTextEncoding",
            {.name = "t_en", .length = 1},
            "StyleTTS2 text_encoder tensor shape mismatch: expected a multiple of n = 3, got count=1"},
        testsupport::BrokenOutputCase{
            "integerAudio",
            {.name = "audio", .dtype = "int32"},
            "StyleTTS2 decoder_upsample inference failed: model output \"audio\" is Int32, expected "
            "Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "emptyRefS",
            {.name = "ref_s", .length = 0},
            "StyleTTS2 ref_encoder inference failed: model output \"ref_s\" holds 0 values, expected "
            "at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StyleTTS2SynthesizerTest, idsOutsideEveryBucketOrNoneAtAllAreRefused) {
    const StyleTTS2Synthesizer loaded = synthesizer();
    // 257 tokens exceed the largest bucket, 256.
    EXPECT_THAT([&] { loaded.synthesize(tokenIdsOfLength(257), kMel, 10, 0.3f, 0.7f, 1); },
                ThrowsMessage<StyleTTS2Error>(StrEq("No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).")));
    // An empty id list fails the shape check for the tokens tensor, which needs n >= 1.
    EXPECT_THAT([&] { loaded.synthesize({}, kMel, 10, 0.3f, 0.7f, 1); },
                ThrowsMessage<StyleTTS2Error>(StrEq("StyleTTS2 tokens tensor shape mismatch: expected [1, n] with n >= 1, got [1, 0]")));
}

// One weight case: a test name, the alpha and beta to pass, and the expected error message.
struct BlendWeightCase {
    const char* name;
    float alpha;
    float beta;
    std::string message;
};

class StyleTTS2BlendWeightTest : public StyleTTS2SynthesizerTest, public ::testing::WithParamInterface<BlendWeightCase> {};

// A weight that is not finite made the whole style, and so every sample, not a number.
TEST_P(StyleTTS2BlendWeightTest, aWeightThatIsNotFiniteIsRefused) {
    // Each weight is checked before use, and the message names the weight and its value.
    EXPECT_THAT([&] { synthesizer().synthesize({1, 2}, kMel, 10, GetParam().alpha, GetParam().beta, 1); },
                ThrowsMessage<StyleTTS2Error>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Weights, StyleTTS2BlendWeightTest,
    ::testing::Values(BlendWeightCase{"alphaNaN", NAN, 0.7f, "StyleTTS2 invalid alpha: must be finite (got nan)"},
                      BlendWeightCase{"alphaInfinite", INFINITY, 0.7f, "StyleTTS2 invalid alpha: must be finite (got inf)"},
                      BlendWeightCase{"betaNegativeInfinite", 0.3f, -INFINITY,
                                      "StyleTTS2 invalid beta: must be finite (got -inf)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A blend reaching past the float range: the audio would have played as silence.
TEST_F(StyleTTS2SynthesizerTest, audioThatIsNotFiniteFailsTheCall) {
    // Reference mel values at the float maximum; with alpha -1 and beta 0 the result overflows.
    const std::vector<float> loudest(800, std::numeric_limits<float>::max());
    // The output is checked sample by sample, so the first non-finite sample, 0, is reported.
    EXPECT_THAT([&] { synthesizer().synthesize({1, 2}, loudest, 10, -1.0f, 0.0f, 1); },
                ThrowsMessage<StyleTTS2Error>(
                    StrEq("StyleTTS2 decoder_upsample inference failed: audio: sample 0 is not a finite number")));
}

TEST_F(StyleTTS2SynthesizerTest, aMelThatDoesNotFitItsFramesIsRefusedByStage) {
    // 800 values fit 10 frames of 80 bands, not 11, and the ref encoder's input check catches the
    // mismatch.
    EXPECT_THAT([&] { synthesizer().synthesize(tokenIdsOfLength(3), kMel, 11, 0.3f, 0.7f, 1); },
                ThrowsMessage<StyleTTS2Error>(StrEq("StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 11], got count=800")));
}

TEST_F(StyleTTS2SynthesizerTest, aStageWithTheWrongOutputCountFails) {
    // This set gives the duration predictor a third output, and its output count is checked
    // against the two expected.
    const StyleTTS2Synthesizer loaded = synthesizer({.durationPredictorExtraOutput = true});
    EXPECT_THAT([&] { loaded.synthesize(tokenIdsOfLength(3), kMel, 10, 0.3f, 0.7f, 1); },
                ThrowsMessage<StyleTTS2Error>(StrEq("StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3")));
}

}  // namespace
}  // namespace sonalith
