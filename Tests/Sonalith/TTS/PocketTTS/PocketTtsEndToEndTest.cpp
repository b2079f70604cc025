/*
 * Runs the whole Pocket TTS path once for each model placement. The manager fetches its pack from
 * the local registry into an empty base folder, then synthesizes "Hello there." with the alba
 * voice. Sampled output is compared against audio computed independently from the token ids by the
 * support helpers. The fixture provides the registry and the folder, and each PlacementCase picks
 * the placement and precision handed to the manager. When withSessions is set, two streaming
 * sessions with one seed must also produce identical samples.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "PocketTtsFixture.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using testsupport::pocketTtsAlbaAccumulator;
using testsupport::pocketTtsExpectedAudio;

// "        Hello there." is 8 markers, "▁Hello", "▁there" and ".": 11 tokens, so end of speech
// comes at step 11 and the chunk (framesAfterEos 3) ends with frame 15.
const std::vector<int64_t> helloThereIds{1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4};
constexpr int64_t helloThereFrames = 16;

// One parameter row: its name becomes the test-name suffix, placement and precision go to the
// manager, and withSessions adds the seeded-session comparison.
struct PlacementCase {
    const char* name;
    PocketTtsModelPlacement placement;
    PocketTtsPrecision precision;
    bool withSessions;  // the int8 build differs only in its flow step
};

class PocketTtsEndToEndTest : public testing::PocketTtsRegistryTest, public ::testing::WithParamInterface<PlacementCase> {};

// Streams the sentence through a new session with the given seed and returns the concatenated
// samples. It checks that frames arrive numbered from 0 upward, all in utterance 0, and that
// exactly helloThereFrames of them arrive.
std::vector<float> sessionSamples(PocketTtsManager& manager, uint64_t seed) {
    const auto session = manager.makeSession(std::nullopt, 0.7f, seed);
    session->enqueue("Hello there.");
    // Calling finish before reading lets the frame stream end after the last frame, which the
    // while loop relies on to stop.
    session->finish();
    std::vector<float> samples;
    int64_t index = 0;
    while (auto frame = session->frames().next()) {
        EXPECT_EQ(frame->frameIndex, index++);
        EXPECT_EQ(frame->utteranceIndex, 0);
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    }
    EXPECT_EQ(index, helloThereFrames);
    return samples;
}

// From an empty base folder: the pack comes from the registry, then "Hello there." in alba.
TEST_P(PocketTtsEndToEndTest, speaksHelloThereInAlbaFromAFreshCache) {
    PocketTtsManager manager(PocketTtsLanguage::english, {.directory = base(), .precision = GetParam().precision,
                                                           .placement = GetParam().placement});
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    const auto result = manager.synthesizeDetailed("Hello there.", "alba", 0.0f, false);
    EXPECT_EQ(result.frameCount, helloThereFrames);
    // Encoded bytes are a 44-byte header plus 3840 bytes per frame, that is 1920 samples at two
    // bytes each: 44 + 3840 × 16 = 61484.
    EXPECT_EQ(result.audio.size(), 44u + 3840u * helloThereFrames);
    const auto expected = pocketTtsExpectedAudio(pocketTtsAlbaAccumulator(helloThereIds), helloThereFrames);
    // 1920 samples per frame over 16 frames gives 30720 samples.
    ASSERT_EQ(result.samples.size(), 1920u * helloThereFrames);
    for (size_t frame = 0; frame < expected.size(); ++frame) {
        // Every 61st sample of each frame is checked (0, 61, …, 1891: 32 per frame), enough to
        // catch a shifted or wrong frame without comparing all 30720.
        for (size_t n = 0; n < 1920; n += 61) {
            ASSERT_NEAR(result.samples[frame * 1920 + n], expected[frame][n], 1e-5) << "frame " << frame << " sample " << n;
        }
    }
    if (GetParam().withSessions) {
        EXPECT_EQ(sessionSamples(manager, 99), sessionSamples(manager, 99)) << "sessions of one seed agree";
    }
}

// The naming lambda returns each case's name field, so the instantiated tests end in gpuFp16,
// gpuInt8, ane and aneState.
INSTANTIATE_TEST_SUITE_P(
    Placements, PocketTtsEndToEndTest,
    ::testing::Values(PlacementCase{"gpuFp16", PocketTtsModelPlacement::gpu, PocketTtsPrecision::fp16, true},
                      PlacementCase{"gpuInt8", PocketTtsModelPlacement::gpu, PocketTtsPrecision::int8, false},
                      PlacementCase{"ane", PocketTtsModelPlacement::ane, PocketTtsPrecision::fp16, true},
                      PlacementCase{"aneState", PocketTtsModelPlacement::aneState, PocketTtsPrecision::fp16, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
