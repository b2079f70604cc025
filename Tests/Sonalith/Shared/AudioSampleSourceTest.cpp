/*
 * Checks that each of three sample-source kinds clips a copy request to the samples it holds,
 * refuses a NaN it is asked to copy, and, for the disk kind, keeps serving data after cleanup. The
 * parameterized fixture builds one source per kind in SetUp over the ten samples 0 to 9. The array
 * and borrowed kinds take the fixture's vector, while the disk kind writes the same floats as raw
 * bytes to a temporary file that TearDown deletes. Every copy lands in a 12-float destination
 * pre-filled with a marker, so the slots left unchanged show exactly where the source wrote.
 */
#include "Sonalith/Shared/AudioSampleSource.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Sonalith/Shared/AudioSourceError.hpp"
#include "Sonalith/Shared/DiskBackedAudioSampleSource.hpp"
#include "Support/TestFiles.hpp"

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The marker lies outside the sample values 0 to 9, so a slot that still holds it was never
// written by copySamples.
constexpr float untouched = -99.0F;

// One copy request: the name used in the generated test name, the source offset and count, and the
// whole destination expected afterwards.
struct CopyCase {
    const char* name;
    int64_t offset;
    int64_t count;
    std::vector<float> expected;  // the destination afterwards, 12 values
};

enum class SourceKind { array, borrowed, diskBacked };

class AudioSampleSourceCopyTest : public ::testing::TestWithParam<std::tuple<SourceKind, CopyCase>> {
protected:
    // samples_ is a fixture member, so the vector handed to the borrowed kind stays alive for as
    // long as the source does.
    void SetUp() override {
        for (int i = 0; i < 10; ++i) {
            samples_.push_back(static_cast<float>(i));
        }
        if (std::get<0>(GetParam()) == SourceKind::array) {
            source_ = std::make_unique<ArrayAudioSampleSource>(samples_);
            return;
        }
        if (std::get<0>(GetParam()) == SourceKind::borrowed) {
            source_ = std::make_unique<BorrowedAudioSampleSource>(samples_);
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "samples-XXXXXX").string();
        // mkstemp replaces the XXXXXX in place and creates the file, so pattern becomes the real
        // path. The descriptor is closed because the file is rewritten by path just below.
        const int descriptor = mkstemp(pattern.data());
        ASSERT_GE(descriptor, 0);
        ::close(descriptor);
        // path_ is set only for the disk kind, so TearDown deletes a file only when one was made.
        path_ = pattern;
        // The file holds the floats' raw in-memory bytes, 4 per sample, so 10 samples make 40
        // bytes.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples_.data()), static_cast<std::streamsize>(samples_.size() * 4));
        source_ = std::make_unique<DiskBackedAudioSampleSource>(path_);
    }
    void TearDown() override {
        if (!path_.empty()) {
            std::filesystem::remove(path_);
        }
    }

    std::vector<float> samples_;
    std::filesystem::path path_;
    std::unique_ptr<AudioSampleSource> source_;
};

TEST_P(AudioSampleSourceCopyTest, copiesOnlyTheSamplesThatExist) {
    const CopyCase& c = std::get<1>(GetParam());
    // All three kinds must report the same 10 samples before the copy is compared.
    ASSERT_EQ(source_->sampleCount(), 10);
    std::vector<float> destination(12, untouched);
    source_->copySamples(destination.data(), c.offset, c.count);
    EXPECT_EQ(destination, c.expected);
}

// The short alias keeps the expected rows below readable.
const float u = untouched;

INSTANTIATE_TEST_SUITE_P(
    Copies, AudioSampleSourceCopyTest,
    ::testing::Combine(
        ::testing::Values(SourceKind::array, SourceKind::borrowed, SourceKind::diskBacked),
        ::testing::Values(CopyCase{"negativeOffsetStartsAtZero", -5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, u, u}},
                          CopyCase{"middle", 3, 2, {3, 4, u, u, u, u, u, u, u, u, u, u}},
                          CopyCase{"runsPastTheEnd", 7, 5, {7, 8, 9, u, u, u, u, u, u, u, u, u}},
                          CopyCase{"offsetAtTheEnd", 10, 3, {u, u, u, u, u, u, u, u, u, u, u, u}},
                          CopyCase{"zeroCount", 0, 0, {u, u, u, u, u, u, u, u, u, u, u, u}},
                          CopyCase{"negativeCount", 2, -1, {u, u, u, u, u, u, u, u, u, u, u, u}})),
    [](const auto& info) {
        const SourceKind kind = std::get<0>(info.param);
        // The prefix keeps the generated names unique across the three kinds that share each
        // CopyCase name.
        const char* prefix = kind == SourceKind::array ? "array_" : kind == SourceKind::borrowed ? "borrowed_" : "disk_";
        return std::string(prefix) + std::get<1>(info.param).name;
    });

// A source is where a recording comes into the engine, so every kind refuses a NaN it is asked
// to copy, naming it by its index in the source.
class AudioSampleSourceNonFiniteTest : public ::testing::TestWithParam<SourceKind> {
protected:
    // The NaN sits at source index 6, which the test below expects the error message to name.
    void SetUp() override {
        std::vector<float> samples{0, 1, 2, 3, 4, 5, std::numeric_limits<float>::quiet_NaN(), 7, 8, 9};
        switch (GetParam()) {
            case SourceKind::array: source_ = std::make_unique<ArrayAudioSampleSource>(samples); return;
            case SourceKind::borrowed:
                // kept_ takes a copy because the local vector dies when SetUp returns, while the
                // borrowed source still reads from it.
                kept_ = samples;
                source_ = std::make_unique<BorrowedAudioSampleSource>(kept_);
                return;
            case SourceKind::diskBacked: break;
        }
        std::ofstream(file_.path() / "samples.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
        source_ = std::make_unique<DiskBackedAudioSampleSource>(file_.path() / "samples.raw");
    }

    testsupport::TemporaryDirectory file_;
    std::vector<float> kept_;
    std::unique_ptr<AudioSampleSource> source_;
};

TEST_P(AudioSampleSourceNonFiniteTest, refusesACopyHoldingANaNNamingItsIndex) {
    std::vector<float> destination(12, untouched);
    // The range 0 to 5 stops before the NaN, so this copy succeeds. The range 4 to 8 takes in
    // index 6, and the error gives that source index rather than its destination slot, which is 2.
    source_->copySamples(destination.data(), 0, 6);
    EXPECT_EQ(destination[5], 5.0F);
    EXPECT_THAT([&] { source_->copySamples(destination.data(), 4, 5); },
                ThrowsMessage<AudioSourceError>(StrEq("Invalid audio: sample 6 is not a finite number")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AudioSampleSourceNonFiniteTest,
                         ::testing::Values(SourceKind::array, SourceKind::borrowed, SourceKind::diskBacked),
                         [](const auto& info) {
                             return std::string(info.param == SourceKind::array      ? "array"
                                                : info.param == SourceKind::borrowed ? "borrowed"
                                                                                     : "disk");
                         });

// The file holds two floats (8 bytes) and then 2 stray bytes. sampleCount counts only whole 4-byte
// samples, so 10 bytes give 2 samples.
TEST(DiskBackedAudioSampleSourceTest, ignoresATrailingPartialSampleAndSurvivesCleanupInCopies) {
    std::string pattern = (std::filesystem::temp_directory_path() / "samples-XXXXXX").string();
    const int descriptor = mkstemp(pattern.data());
    ASSERT_GE(descriptor, 0);
    const float values[2] = {0.5F, -0.25F};
    ASSERT_EQ(::write(descriptor, values, sizeof(values)), 8);
    ASSERT_EQ(::write(descriptor, "xy", 2), 2);
    ::close(descriptor);

    const DiskBackedAudioSampleSource source{std::filesystem::path(pattern)};
    EXPECT_EQ(source.sampleCount(), 2);
    // The copy is made before cleanup deletes the file, yet it still returns both values
    // afterwards.
    const DiskBackedAudioSampleSource copy = source;
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(pattern));
    source.cleanup();  // already gone: nothing happens

    float destination[2] = {};
    copy.copySamples(destination, 0, 2);
    EXPECT_EQ(destination[0], 0.5F);
    EXPECT_EQ(destination[1], -0.25F);
}

}  // namespace
}  // namespace sonalith
