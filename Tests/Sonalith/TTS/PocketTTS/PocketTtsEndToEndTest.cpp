#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::pocketTtsAlbaAccumulator;
using testsupport::pocketTtsExpectedAudio;

// "        Hello there." is 8 markers, "▁Hello", "▁there" and ".": 11 tokens, so end of speech
// comes at step 11 and the chunk (framesAfterEos 3) ends with frame 15.
const std::vector<int64_t> helloThereIds{1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4};
constexpr int64_t helloThereFrames = 16;

struct PlacementCase {
    const char* name;
    PocketTtsModelPlacement placement;
    PocketTtsPrecision precision;
};

class PocketTtsEndToEndTest : public ::testing::TestWithParam<PlacementCase> {
protected:
    PocketTtsEndToEndTest() {
        testsupport::writePocketTtsLanguagePack(directory.path() / "Models" / "pocket-tts" / "v2.1" / "english");
    }

    std::unique_ptr<PocketTtsManager> readyManager() {
        auto manager = std::make_unique<PocketTtsManager>(
            PocketTtsLanguage::english,
            PocketTtsManager::Options{.directory = directory.path(), .precision = GetParam().precision,
                                      .placement = GetParam().placement});
        manager->initialize();
        return manager;
    }

    testsupport::TemporaryDirectory directory;
};

TEST_P(PocketTtsEndToEndTest, speaksHelloThereInAlba) {
    const auto manager = readyManager();
    const auto result = manager->synthesizeDetailed("Hello there.", "alba", 0.0f, false);
    EXPECT_EQ(result.frameCount, helloThereFrames);
    EXPECT_EQ(result.audio.size(), 44u + 3840u * helloThereFrames);
    EXPECT_FALSE(result.eosStep.has_value());
    const auto expected = pocketTtsExpectedAudio(pocketTtsAlbaAccumulator(helloThereIds), helloThereFrames);
    ASSERT_EQ(result.samples.size(), 1920u * helloThereFrames);
    for (size_t frame = 0; frame < expected.size(); ++frame) {
        for (size_t n = 0; n < 1920; n += 97) {
            ASSERT_NEAR(result.samples[frame * 1920 + n], expected[frame][n], 1e-5) << "frame " << frame << " sample " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Placements, PocketTtsEndToEndTest,
    ::testing::Values(PlacementCase{"gpuFp16", PocketTtsModelPlacement::gpu, PocketTtsPrecision::fp16},
                      PlacementCase{"gpuInt8", PocketTtsModelPlacement::gpu, PocketTtsPrecision::int8},
                      PlacementCase{"ane", PocketTtsModelPlacement::ane, PocketTtsPrecision::fp16},
                      PlacementCase{"aneState", PocketTtsModelPlacement::aneState, PocketTtsPrecision::fp16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
