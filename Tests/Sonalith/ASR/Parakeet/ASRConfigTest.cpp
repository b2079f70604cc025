/*
 * Checks the default TDT and ASR configuration presets against fixed values. It also checks that
 * the ASR configuration constructor passes each argument through, except that a parallel chunk
 * concurrency below 1 is stored as 1.
 */
#include "Sonalith/ASR/Parakeet/ASRConfig.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

TEST(TdtConfig, defaultPresetHasTheStandardValues) {
    const TdtConfig& preset = TdtConfig::defaultConfig();
    EXPECT_TRUE(preset.includeTokenDuration);
    EXPECT_EQ(preset.maxSymbolsPerStep, 10);
    EXPECT_EQ(preset.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(preset.blankId, 8192);
    EXPECT_EQ(preset.boundarySearchFrames, 20);
    EXPECT_EQ(preset.maxTokensPerChunk, 150);
    EXPECT_EQ(preset.consecutiveBlankLimit, 5);
}

TEST(ASRConfig, defaultPresetHasTheStandardValues) {
    const ASRConfig& preset = ASRConfig::defaultConfig();
    EXPECT_EQ(preset.sampleRate, 16000);
    EXPECT_EQ(preset.tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(preset.encoderHiddenSize, 1024);
    EXPECT_EQ(preset.parallelChunkConcurrency, 4);
    EXPECT_TRUE(preset.streamingEnabled);
    EXPECT_EQ(preset.streamingThreshold, 480000);
    EXPECT_TRUE(preset.melChunkContext);
    EXPECT_FALSE(preset.dualDecodeArbitration);
}

struct ConcurrencyCase {
    const char* name;
    int given;
    int stored;
};

class ASRConfigConcurrencyTest : public ::testing::TestWithParam<ConcurrencyCase> {};

TEST_P(ASRConfigConcurrencyTest, storesAtLeastOneWorker) {
    TdtConfig tdt;
    tdt.blankId = 1024;
    // The arguments are, in order: sample rate, TDT configuration, encoder hidden size,
    // concurrency, streaming enabled, streaming threshold, mel chunk context and dual decode
    // arbitration, as the assertions below match them.
    ASRConfig config(8000, tdt, 512, GetParam().given, false, 100, false, true);
    EXPECT_EQ(config.parallelChunkConcurrency, GetParam().stored);
    EXPECT_EQ(config.sampleRate, 8000);
    EXPECT_EQ(config.tdtConfig.blankId, 1024);
    EXPECT_EQ(config.encoderHiddenSize, 512);
    EXPECT_FALSE(config.streamingEnabled);
    EXPECT_EQ(config.streamingThreshold, 100);
    EXPECT_FALSE(config.melChunkContext);
    EXPECT_TRUE(config.dualDecodeArbitration);
}

// Zero and negative counts are raised to 1, and positive counts such as 7 are kept unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, ASRConfigConcurrencyTest,
                         ::testing::Values(ConcurrencyCase{"zero", 0, 1}, ConcurrencyCase{"negative", -3, 1},
                                           ConcurrencyCase{"one", 1, 1}, ConcurrencyCase{"seven", 7, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
