/*
 * Tests the progress reporting used while downloading. A ProgressReporter built from a handler and
 * a weight hands out a byte callback that turns bytes written into a weighted fraction with a
 * downloading phase. forwardOnly wraps a handler so that reports moving backwards are dropped. A
 * last check pins the default registry timeout.
 */
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonalith {
namespace {

TEST(ProgressReporterTest, withoutHandlerNoCallback) {
    // A default-constructed reporter has no handler, so the byte callback it hands out is empty
    // and converts to false.
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 1000, 0, 2));
}

struct BytesCase {
    const char* name;
    double weight;
    std::int64_t base;
    std::int64_t total;
    int fileIndex;
    int totalFiles;
    std::int64_t written;
    std::optional<DownloadProgress> expected;
};

class LiveBytesTest : public ::testing::TestWithParam<BytesCase> {};

// Each case builds the byte callback, calls it once with the written count, and then checks either
// that nothing was reported or the fraction and phase of the single report.
TEST_P(LiveBytesTest, reportsWeightedFraction) {
    const auto& c = GetParam();
    std::vector<DownloadProgress> seen;
    const auto callback = ProgressReporter{[&](const DownloadProgress& p) { seen.push_back(p); }, c.weight}
                              .liveBytesCallback(c.base, c.total, c.fileIndex, c.totalFiles);
    callback(c.written, -1);
    if (!c.expected) {
        EXPECT_TRUE(seen.empty());
        return;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0].fractionCompleted, c.expected->fractionCompleted);
    EXPECT_EQ(seen[0].phase, c.expected->phase);
}

// Worked cases: quarter is 250 of 1000 bytes, 0.25 times weight 0.5 = 0.125. cappedBeforeWeight
// writes 2000 of 1000, capped at 1.0 before weighting, so 0.5. baseCounts adds the 500 earlier
// bytes, (500+250)/1000 = 0.75. A zero byte total reports nothing. With zero files the report is
// the whole weight 0.5, though only 1 of 10 bytes came.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveBytesTest,
    ::testing::Values(
        BytesCase{"quarter", 0.5, 0, 1000, 0, 2, 250, DownloadProgress{0.125, DownloadPhase::downloading(0, 2)}},
        BytesCase{"cappedBeforeWeight", 0.5, 0, 1000, 0, 2, 2000, DownloadProgress{0.5, DownloadPhase::downloading(0, 2)}},
        BytesCase{"baseCounts", 1.0, 500, 1000, 1, 2, 250, DownloadProgress{0.75, DownloadPhase::downloading(1, 2)}},
        BytesCase{"noTotalBytes", 0.5, 0, 0, 0, 2, 10, std::nullopt},
        BytesCase{"noFiles", 0.5, 0, 10, 0, 0, 1, DownloadProgress{0.5, DownloadPhase::downloading(0, 0)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForwardOnlyTest, dropsReportsThatGoBack) {
    std::vector<DownloadProgress> seen;
    const auto handler = forwardOnly([&](const DownloadProgress& p) { seen.push_back(p); });
    handler({0.0, DownloadPhase::listing()});
    handler({0.3, DownloadPhase::downloading(0, 2)});
    handler({0.1, DownloadPhase::downloading(0, 2)});  // a file restarted from byte 0
    handler({0.6, DownloadPhase::compiling("a")});
    handler({0.0, DownloadPhase::listing()});            // a second attempt starts over
    handler({0.7, DownloadPhase::downloading(1, 2)});    // an earlier phase
    handler({1.0, DownloadPhase::compiling("")});
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    // Wrapping an empty handler is expected to give an empty handler back.
    EXPECT_FALSE(forwardOnly({}));
}

TEST(DownloadConfigTest, registryTimeoutIs1800Seconds) { EXPECT_EQ(DownloadConfig::defaultConfig().timeout, 1800.0); }

}  // namespace
}  // namespace sonalith
