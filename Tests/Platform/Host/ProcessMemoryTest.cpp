/*
 * Checks that statusFieldBytes reads a "Key:  N kB" line of status text as N·1024 bytes, only for
 * an exact key with a numeric value in kB. It also checks that residentMemoryBytes grows as pages
 * are touched and that the peak is at least the current figure.
 */
#include "Platform/Host/ProcessMemory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace sonalith::host {
namespace {

constexpr const char* statusText =
    "Name:\tSonalithHostTest\nVmPeak:\t  223344 kB\nVmHWM:\t    9000 kB\nVmRSS:\t    8192 kB\nVmRSSX:\t 1 kB\n"
    "Threads:\t1\nVmBad:\t 12 MB\nVmJunk:\t abc kB\n";

struct FieldCase {
    const char* key;
    std::optional<std::uint64_t> bytes;
};

class StatusFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(StatusFieldTest, readsKilobyteFields) {
    EXPECT_EQ(statusFieldBytes(statusText, GetParam().key), GetParam().bytes);
}

// VmRSS matches its own line, not VmRSSX; 8192 kB gives 8388608 bytes. Threads has no kB unit,
// VmBad is in MB and VmJunk is not a number, so all three give nullopt, as does the bare prefix
// Vm.
INSTANTIATE_TEST_SUITE_P(Keys, StatusFieldTest,
                         ::testing::Values(FieldCase{"VmRSS", 8192u * 1024}, FieldCase{"VmHWM", 9000u * 1024},
                                           FieldCase{"VmSwap", std::nullopt}, FieldCase{"Threads", std::nullopt},
                                           FieldCase{"VmBad", std::nullopt}, FieldCase{"VmJunk", std::nullopt},
                                           FieldCase{"Vm", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.key); });

TEST(ProcessMemoryTest, residentMemoryGrowsWithTouchedPages) {
    const auto before = residentMemoryBytes();
    ASSERT_TRUE(before.has_value());
    constexpr size_t size = 64 << 20;
    auto block = std::make_unique<char[]>(size);
    // Writing every byte makes each page resident; allocating alone need not.
    std::memset(block.get(), 1, size);
    const auto after = residentMemoryBytes();
    ASSERT_TRUE(after.has_value());
    // Half of the 64 MiB is the required growth, leaving room for other changes in the process's
    // memory.
    EXPECT_GT(*after, *before + size / 2);
    EXPECT_GE(peakResidentMemoryBytes().value_or(0), *after);
    EXPECT_EQ(block[size - 1], 1);
}

}  // namespace
}  // namespace sonalith::host
