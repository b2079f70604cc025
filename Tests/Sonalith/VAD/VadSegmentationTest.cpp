/*
 * Checks how VadManager turns per-chunk speech probabilities into padded speech segments. The
 * VadDecider table builds one VadResult per probability, treats each as one 4,096-sample chunk at
 * 16,000 Hz, and compares segmentSpeech's output with expected sample ranges converted to seconds.
 * Separate tests cover empty input, speech running to the int64 upper end, the negative threshold,
 * and settings being checked again at call time. The model-backed fixture requires
 * segmentSpeechAudio to return exactly the samples of each planned segment.
 */
#include "Sonalith/VAD/VadManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/VAD/VadError.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/VadModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace sonalith {
namespace {

using testsupport::vadClip;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Samples each probability stands for; the expected ranges are multiples of it, moved by the
// 1,600-sample default padding.
constexpr int64_t kChunk = 4096;

// Expands (count, value) runs into a flat list, so {{2, 0.9f}, {1, 0.1f}} gives 0.9, 0.9, 0.1; a
// zero count adds nothing.
std::vector<float> repeated(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> values;
    for (const auto& [count, probability] : runs) values.insert(values.end(), static_cast<size_t>(count), probability);
    return values;
}

// Wraps each probability in a VadResult whose other fields keep their default values.
std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    for (float probability : probabilities) results.push_back(VadResult{.probability = probability});
    return results;
}

// Converts expected sample ranges to seconds at 16,000 Hz, the form segmentSpeech returns, so
// 9,792 becomes 0.612.
std::vector<VadSegment> segmentsOf(const std::vector<std::pair<int64_t, int64_t>>& sampleRanges) {
    std::vector<VadSegment> segments;
    for (const auto& [start, end] : sampleRanges) segments.push_back({start / 16000.0, end / 16000.0});
    return segments;
}

// One table row: chunk probabilities, the settings the config is built from, and the padded ranges
// expected.
struct DeciderCase {
    const char* name;
    std::vector<float> probabilities;
    VadSegmentationSettings settings;
    std::vector<std::pair<int64_t, int64_t>> expected;  // padded sample ranges

    // Prints only the name, so a failing row is reported by its name and not as a byte dump.
    friend void PrintTo(const DeciderCase& row, std::ostream* out) { *out << row.name; }
};

// The bool-and-config constructor gives a manager without a model, which is enough for deciding on
// given results.
class VadDecider : public ::testing::TestWithParam<DeciderCase> {
protected:
    VadManager manager{true, VadConfig{}};  // segmentation of given results needs no model
};

// Default settings and threshold 0.85 (negative 0.7); the audio is the chunks' length.
TEST_P(VadDecider, padsAndSplitsRegions) {
    const DeciderCase& row = GetParam();
    // The audio length is exactly chunks × 4,096, so a region still open on the last chunk ends
    // there, as in regionOpenedOnLastChunk: 2 × 4,096 = 8,192.
    const int64_t total = static_cast<int64_t>(row.probabilities.size()) * kChunk;
    // The narrow-gap row shows padding limited by neighbours: the silent chunk spans 81,920 to
    // 86,016, narrower than two paddings of 4,800, so both regions meet at its middle, 83,968.
    EXPECT_THAT(manager.segmentSpeech(resultsOf(row.probabilities), total, VadSegmentationConfig(row.settings)),
                ElementsAreArray(segmentsOf(row.expected)));
}

// Worked numbers: a start moves back 1,600 and an end forward 1,600, clamped to 0 and the audio
// length. One chunk of 4,096 samples passes the 2,400 minimum but not 0.3 s (4,800). Sixty chunks
// exceed the 216,704-sample maximum and are cut at 53 × 4,096 = 217,088, where both halves meet.
// The quiet split ends at 40,960 + 1,600 = 42,560 and resumes at 49,152 − 1,600 = 47,552. The
// latest split gives 90,112 + 1,600 and 94,208 − 1,600. Zero minimum silence ends at 12,288 +
// 1,600 and resumes at 16,384 − 1,600.
INSTANTIATE_TEST_SUITE_P(
    Table, VadDecider,
    ::testing::Values(
        // Silence pending from 8,192 reaches 12,288 >= 12,000 at chunk 5: the region ends at 8,192.
        DeciderCase{"regionEndsAfterMinimumSilence", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 9792}}},
        DeciderCase{"valuesBetweenThresholdsKeepTheRegionOpen", {0.9f, 0.8f, 0.75f, 0.71f, 0.84f, 0.72f}, {},
                    {{0, 24576}}},
        DeciderCase{"regionOpenedOnLastChunk", {0.1f, 0.9f}, {}, {{2496, 8192}}},
        DeciderCase{"oneChunkOfSpeechIsKept", {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 5696}}},
        DeciderCase{"shorterThanMinimumSpeechIsDropped", {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
                    {.minSpeechDuration = 0.3}, {}},
        // Cut at chunk 53 with no silence recorded; the split chunk is speech and opens the next
        // region, so nothing of the continuous speech is lost.
        DeciderCase{"continuousSpeechIsCutWithoutLosingTheSplitChunk", repeated({{60, 0.9f}}), {},
                    {{0, 217088}, {217088, 245760}}},
        // Candidates (40,960, 8,192, 0.2) and (90,112, 12,288, 0.5): the quiet one wins though shorter.
        DeciderCase{"splitPrefersTheQuietSilence", repeated({{10, 0.9f}, {2, 0.2f}, {10, 0.9f}, {3, 0.5f}, {40, 0.9f}}),
                    {}, {{0, 42560}, {47552, 266240}}},
        DeciderCase{"noQuietCandidateTakesTheLongest", repeated({{10, 0.9f}, {2, 0.5f}, {10, 0.9f}, {1, 0.5f}, {40, 0.9f}}),
                    {}, {{0, 42560}, {47552, 258048}}},
        DeciderCase{"noQuietCandidateTakesTheLatestWhenAsked",
                    repeated({{10, 0.9f}, {2, 0.5f}, {10, 0.9f}, {1, 0.5f}, {40, 0.9f}}),
                    {.useMaxPossibleSilenceAtMaxSpeech = false}, {{0, 91712}, {92608, 258048}}},
        // Padding 4,800 (maximum 210,304): the one-chunk gap is shared, 2,048 to each side.
        DeciderCase{"narrowGapIsSharedByItsNeighbours", repeated({{20, 0.9f}, {1, 0.1f}, {40, 0.9f}}),
                    {.speechPadding = 0.3}, {{0, 83968}, {83968, 249856}}},
        // The silence recorded on the split chunk itself ends there: speech goes on from it.
        DeciderCase{"splitOnTheChunkWhereSpeechReturns", repeated({{50, 0.9f}, {3, 0.2f}, {7, 0.9f}}), {},
                    {{0, 206400}, {215488, 245760}}},
        DeciderCase{"withoutLimitNothingIsSplit", repeated({{60, 0.9f}}),
                    {.maxSpeechDuration = std::numeric_limits<double>::infinity()}, {{0, 245760}}},
        // A split on a silent chunk starts counting the silence there.
        DeciderCase{"splitOnASilentChunkCountsSilenceFromIt",
                    repeated({{10, 0.9f}, {2, 0.2f}, {41, 0.9f}, {4, 0.1f}, {3, 0.9f}}), {},
                    {{0, 42560}, {47552, 218688}, {231872, 245760}}},
        DeciderCase{"zeroMinimumSilenceEndsOnTheFirstSilentChunk", repeated({{3, 0.9f}, {1, 0.1f}, {2, 0.9f}}),
                    {.minSilenceDuration = 0}, {{0, 13888}, {14784, 24576}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero audio length or an empty result list gives no segments, even when the results hold
// speech.
TEST(VadSegmentation, nothingWithoutAudioOrResults) {
    VadManager manager(true, VadConfig{});
    EXPECT_TRUE(manager.segmentSpeech(resultsOf({0.9f, 0.9f}), 0).empty());
    EXPECT_TRUE(manager.segmentSpeech(std::vector<VadResult>{}, 8192).empty());
}

TEST(VadSegmentation, speechRunningToTheLargestSamplePositionStaysOneRegion) {
    VadManager manager(true, VadConfig{});
    // Speech opened at chunk 1 starts at 4,096 − 1,600 = 2,496 and must end exactly at int64 max,
    // with no overflow when padding is added there.
    const int64_t largest = std::numeric_limits<int64_t>::max();
    EXPECT_THAT(manager.segmentSpeech(resultsOf({0.1f, 0.9f}), largest),
                ElementsAreArray(segmentsOf({{kChunk - 1600, largest}})));
}

TEST(VadSegmentation, negativeThresholdSetsThePositiveOne) {
    // negativeThreshold 0.5 with offset 0.15: a chunk at 0.7 is speech though the default is 0.85.
    VadManager manager(true, VadConfig{});
    // A start one chunk in, less padding (2,496), running to the audio end, 3 × 4,096 = 12,288,
    // because the speech never stops.
    EXPECT_THAT(manager.segmentSpeech(resultsOf({0.1f, 0.7f, 0.7f}), 3 * kChunk,
                                      VadSegmentationConfig({.negativeThreshold = 0.5f})),
                ElementsAreArray(segmentsOf({{2496, 12288}})));
}

// The config is built valid and then edited, so the NaN and negative values can only be caught by
// the check each call makes. The audio call reports the bad setting rather than the missing model,
// so settings are checked first.
TEST(VadSegmentation, settingsChangedAfterBuildingAreCheckedAgain) {
    VadManager manager(true, VadConfig{});
    VadSegmentationConfig config;
    config.speechPadding = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THAT([&] { manager.segmentSpeech(resultsOf({0.9f}), kChunk, config); },
                ThrowsMessage<VadError>(StrEq("speechPadding must be a finite number of seconds from 0 to 1e+09 (got nan)")));
    // Reset to defaults, so only minSpeechDuration is wrong for the second call.
    config = VadSegmentationConfig();
    config.minSpeechDuration = -0.5;
    EXPECT_THAT([&] { manager.segmentSpeechAudio(vadClip({0.9f}), config); },
                ThrowsMessage<VadError>(StrEq("minSpeechDuration must be a finite number of seconds from 0 to 1e+09 (got -0.5)")));
}

// folder is declared before manager, so the bundle directory exists when the model loads and
// outlives the manager.
class VadSegmentationOnModel : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory folder;
    VadManager manager{VadConfig{}, ml::Model::load(testsupport::writeVadBundle(folder.path()))};
};

TEST_F(VadSegmentationOnModel, audioSlicesAreExactlyThePlannedSpeech) {
    // Two regions with a wide gap, the second running into a ragged end of 1,001 samples, and a
    // marker in every sample so a shifted or shortened slice shows.
    std::vector<float> clip = vadClip(repeated({{1, 0.1f}, {3, 0.9f}, {6, 0.1f}, {2, 0.95f}}));
    // The extra 1,001 samples leave a last chunk shorter than 4,096, so the second region must end
    // at the true audio length 50,153 and not at a chunk boundary.
    clip.insert(clip.end(), 1001, 0.95f);
    // Adds (i mod 7) millionths to each sample, so a slice taken from a wrong offset differs in
    // these markers.
    for (size_t i = 0; i < clip.size(); ++i) clip[i] += static_cast<float>(i % 7) * 1e-6f;
    // Copies samples [start, end) of the marked clip.
    const auto slice = [&](int64_t start, int64_t end) {
        return std::vector<float>(clip.begin() + start, clip.begin() + end);
    };
    // Speech chunks 1 to 3 span 4,096 to 16,384, padded to 2,496 and 17,984. The second region
    // starts at 40,960, is padded back to 39,360, and runs to the end.
    const std::vector<std::vector<float>> expected{slice(2496, 17984), slice(39360, 50153)};

    EXPECT_EQ(manager.segmentSpeechAudio(clip), expected);
    // The timing call on the same clip must report exactly the ranges the audio slices were cut
    // from.
    EXPECT_THAT(manager.segmentSpeech(clip), ElementsAreArray(segmentsOf({{2496, 17984}, {39360, 50153}})));
}

TEST(VadSegmentationWithoutModel, audioNeedsTheModel) {
    VadManager manager(true, VadConfig{});
    // Without a model, audio segmentation throws notInitialized.
    EXPECT_THAT([&] { manager.segmentSpeechAudio(vadClip({0.9f})); },
                ThrowsMessage<VadError>(StrEq("VAD system not initialized")));
    // An empty clip returns no segments rather than failing for the missing model.
    EXPECT_TRUE(manager.segmentSpeech(std::vector<float>{}).empty());
}

}  // namespace
}  // namespace sonalith
