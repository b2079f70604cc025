/*
 * Checks the one-line host summary and the memory figures. summary joins the OS name and version
 * with arch, chip, active/total cores, memory in powers of 1024, and a rosetta flag. The chip
 * falls back from the processor brand to the hardware model, then to UnknownChip. The no-argument
 * summary describes the running host in the same layout. A reporter's logIfNeeded returns true at
 * most once, even when first called from several threads.
 */
#include "Sonalith/Shared/SystemInfo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sonalith {
namespace {

using ::testing::MatchesRegex;

host::HostFacts sampleFacts() {
    host::HostFacts facts;
    facts.operatingSystemName = "Debian GNU/Linux";
    facts.operatingSystemVersion = "Version 12 (bookworm) (Kernel 6.1.0-18-amd64)";
    facts.architecture = "x86_64";
    facts.processorBrand = "AMD EPYC 7B13";
    facts.hardwareModel = "Google Compute Engine";
    facts.activeProcessors = 8;
    facts.totalProcessors = 10;
    // 16 << 30 bytes is 16 × 1024³, printed as 16 GB.
    facts.physicalMemoryBytes = 16ull << 30;
    return facts;
}

TEST(SystemInfoTest, summaryOfKnownFacts) {
    EXPECT_EQ(SystemInfo::summary(sampleFacts()),
              "Debian GNU/Linux Version 12 (bookworm) (Kernel 6.1.0-18-amd64), arch=x86_64, chip=AMD EPYC 7B13, "
              "cores=8/10, mem=16 GB, rosetta=false");
}

TEST(SystemInfoTest, chipFallsBackToHardwareModelThenUnknown) {
    host::HostFacts facts = sampleFacts();
    facts.processorBrand.reset();
    // Without a processor brand, the hardware model fills the chip field. Without either, the
    // field reads UnknownChip.
    EXPECT_THAT(SystemInfo::summary(facts), ::testing::HasSubstr(", chip=Google Compute Engine, "));
    facts.hardwareModel.reset();
    EXPECT_THAT(SystemInfo::summary(facts), ::testing::HasSubstr(", chip=UnknownChip, "));
}

TEST(SystemInfoTest, translatedProcessSaysSo) {
    host::HostFacts facts = sampleFacts();
    facts.isTranslated = true;
    EXPECT_THAT(SystemInfo::summary(facts), ::testing::EndsWith(", rosetta=true"));
}

TEST(SystemInfoTest, hostLineOfThisMachineHasTheFixedLayout) {
    // The live host varies, so only the layout is matched. The OS part has no commas, the line is
    // a single line, and it does not contain "macOS".
    const std::string line = SystemInfo::summary();
    EXPECT_THAT(line, MatchesRegex("[^,]+, arch=[A-Za-z0-9_]+, chip=.+, cores=[0-9]+/[0-9]+, "
                                   "mem=[0-9.]+ (bytes|KB|MB|GB|TB), rosetta=(true|false)"));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("macOS")));
}

struct ByteCountCase {
    std::uint64_t bytes;
    const char* text;
};

class MemoryByteCountTest : public ::testing::TestWithParam<ByteCountCase> {};

TEST_P(MemoryByteCountTest, formatsInPowersOf1024) {
    EXPECT_EQ(SystemInfo::memoryByteCountText(GetParam().bytes), GetParam().text);
}

// Counts below 1024 print in bytes, with the singular form for 1. 1536 × 1024 is 1.5 × 1024²,
// shown as 1.5 MB. (7 << 30)/4 is 1.75 × 1024³, shown as 1.75 GB. Whole values print with no
// decimals.
INSTANTIATE_TEST_SUITE_P(Counts, MemoryByteCountTest,
                         ::testing::Values(ByteCountCase{0, "0 bytes"}, ByteCountCase{1, "1 byte"},
                                           ByteCountCase{1023, "1023 bytes"}, ByteCountCase{1024, "1 KB"},
                                           ByteCountCase{1536 * 1024, "1.5 MB"}, ByteCountCase{16ull << 30, "16 GB"},
                                           ByteCountCase{(7ull << 30) / 4, "1.75 GB"},
                                           ByteCountCase{2ull << 40, "2 TB"}),
                         [](const auto& info) { return "bytes" + std::to_string(info.param.bytes); });

TEST(SystemInfoTest, residentMemoryIsMeasuredAndBelowItsPeak) {
    const auto resident = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    // Both readings are optional. Here they must be present, with the peak at least the current
    // figure.
    ASSERT_TRUE(resident.has_value());
    ASSERT_TRUE(peak.has_value());
    EXPECT_GT(*resident, 0u);
    EXPECT_GE(*peak, *resident);
}

// Eight threads race on the first logIfNeeded, and exactly one gets true. A later call with a
// different logger also gets false, so the once-only state belongs to the reporter, not to the
// logger.
TEST(SystemInfoReporterTest, concurrentFirstLoadsLogTheLineOnce) {
    SystemInfoReporter reporter;
    const AppLogger firstLogger("ModelHub");
    std::atomic<int> logged{0};
    std::vector<std::thread> loaders;
    for (int index = 0; index < 8; ++index) {
        loaders.emplace_back([&] {
            if (reporter.logIfNeeded(firstLogger)) ++logged;
        });
    }
    for (auto& loader : loaders) loader.join();
    EXPECT_EQ(logged.load(), 1);
    EXPECT_FALSE(reporter.logIfNeeded(AppLogger("AsrModels")));
}

TEST(SystemInfoReporterTest, sharedReporterIsOnePerProcess) {
    // shared returns the same reporter on every call. After logOnce, that reporter has nothing
    // left to log.
    EXPECT_EQ(&SystemInfoReporter::shared(), &SystemInfoReporter::shared());
    SystemInfo::logOnce(AppLogger("ModelHub"));
    EXPECT_FALSE(SystemInfoReporter::shared().logIfNeeded(AppLogger("AsrModels")));
}

}  // namespace
}  // namespace sonalith
