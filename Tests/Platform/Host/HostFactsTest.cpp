/*
 * Checks the host facts. usableProcessorCount follows the thread's affinity mask.
 * processorBrandFromCpuInfo takes the first "model name" value, or nothing when it is absent or
 * blank. parseOsRelease reads NAME and VERSION, falls back to VERSION_ID, and strips quotes and
 * escapes while skipping comment lines. isTranslatedArchitecture compares instruction-set
 * families. currentHostFacts gives plausible values for the running machine.
 */
#include "Platform/Host/HostFacts.hpp"

#include <gtest/gtest.h>

#include <sched.h>

namespace sonalith::host {
namespace {

// taskset and cpusets narrow the processors a program may use below those online; threads sized
// to the machine would then queue for the few it has.
TEST(HostFactsTest, usableProcessorsFollowTheAffinityMask) {
    cpu_set_t saved;
    // The mask is saved first so it can be put back after narrowing.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(usableProcessorCount(), CPU_COUNT(&saved));
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keeps only the first processor the saved mask allows, so the narrowed mask has exactly one.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int narrowed = usableProcessorCount();
    // Restored before the check, so later tests in this process run on the full mask again.
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(narrowed, 1);
}

TEST(HostFactsTest, processorBrandIsTheFirstModelNameLine) {
    const char* cpuInfo =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
        "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n\n"
        "processor\t: 1\nmodel name\t: Other\n";
    EXPECT_EQ(processorBrandFromCpuInfo(cpuInfo), "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
}

TEST(HostFactsTest, processorBrandAbsentOrBlankIsNothing) {
    // Many Arm kernels describe the cores without a "model name" line.
    EXPECT_EQ(processorBrandFromCpuInfo("processor\t: 0\nCPU implementer\t: 0x41\nmodel\t: 1\n"), std::nullopt);
    // Only spaces after the colon count as blank, not as a brand.
    EXPECT_EQ(processorBrandFromCpuInfo("model name\t:   \n"), std::nullopt);
    EXPECT_EQ(processorBrandFromCpuInfo(""), std::nullopt);
}

struct OsReleaseCase {
    const char* name;
    const char* text;
    const char* osName;
    const char* version;
};

class OsReleaseTest : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsReleaseTest, readsNameAndVersion) {
    const OsRelease release = parseOsRelease(GetParam().text);
    EXPECT_EQ(release.name, GetParam().osName);
    EXPECT_EQ(release.version, GetParam().version);
}

// In singleQuotesAndEscapes, the single quotes are stripped and \" becomes ", and the line
// starting with # is skipped, so the version is empty; in versionIdOnly, VERSION is missing and
// VERSION_ID stands in.
INSTANTIATE_TEST_SUITE_P(
    Files, OsReleaseTest,
    ::testing::Values(
        OsReleaseCase{"debian",
                      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                      "VERSION=\"12 (bookworm)\"\nID=debian\n",
                      "Debian GNU/Linux", "12 (bookworm)"},
        OsReleaseCase{"versionIdOnly", "NAME=Arch\nVERSION_ID=rolling\n", "Arch", "rolling"},
        OsReleaseCase{"singleQuotesAndEscapes", "NAME='My \\\"Linux\\\"'\n# VERSION=old\n", "My \"Linux\"", ""},
        OsReleaseCase{"empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostFactsTest, translationMeansAnotherInstructionSetFamily) {
    EXPECT_FALSE(isTranslatedArchitecture("x86_64", "x86_64"));
    // i686 and x86_64 count as one family, so this is not translation.
    EXPECT_FALSE(isTranslatedArchitecture("i686", "x86_64"));
    EXPECT_FALSE(isTranslatedArchitecture("aarch64", "aarch64"));
    EXPECT_TRUE(isTranslatedArchitecture("x86_64", "aarch64"));
    EXPECT_TRUE(isTranslatedArchitecture("aarch64", "x86_64"));
    // An empty architecture string is never taken as translation.
    EXPECT_FALSE(isTranslatedArchitecture("", "x86_64"));
}

TEST(HostFactsTest, factsOfThisMachine) {
    const HostFacts facts = currentHostFacts();
    EXPECT_FALSE(facts.operatingSystemName.empty());
    EXPECT_FALSE(facts.architecture.empty());
    EXPECT_GE(facts.totalProcessors, facts.activeProcessors);
    EXPECT_GT(facts.activeProcessors, 0);
    EXPECT_GT(facts.physicalMemoryBytes, 0u);
    EXPECT_FALSE(facts.isTranslated);
}

}  // namespace
}  // namespace sonalith::host
