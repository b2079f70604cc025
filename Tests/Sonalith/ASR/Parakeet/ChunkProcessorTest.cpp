/*
 * Checks how ChunkProcessor plans a recording. This covers the layout of one chunk (length,
 * stride, mel context, warm-up), the overlap in whole frames, and the chunk starts, either at
 * stride multiples or moved to quiet points. It also covers the jobs cut from those starts with
 * their read ranges and progress values. A frame here is 1280 samples, and the 2.0-second overlap
 * is 32000 samples. A last test turns a decoder hypothesis into token records.
 */
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using Decision = ChunkProcessor::ChunkStartDecision;
using Job = ChunkProcessor::ChunkJob;
using Layout = ChunkProcessor::ChunkLayout;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds a processor with a 2.0-second overlap, 1280 samples of mel context and the given warm-up
// frame count, over exactly the given samples.
ChunkProcessor processorOver(std::vector<float> samples, int warmupFrames = 0) {
    const auto count = static_cast<int64_t>(samples.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), count, 2.0, 1280, warmupFrames);
}

// All-zero audio of the given length, for tests where only the sample count or digital silence
// matters.
ChunkProcessor silentProcessor(int64_t totalSamples) {
    return processorOver(std::vector<float>(static_cast<size_t>(totalSamples), 0.0f));
}

// Settings for one chunkLayout call and the layout they must give; the four layout values are
// compared together.
struct LayoutCase {
    const char* name;
    bool melChunkContext;
    std::optional<AsrModelVersion> version;
    int warmupFrames;
    Layout expected;
};

class ChunkLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChunkLayoutTest, fitsOneWindowWithContextAndOverlap) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(processorOver({}, c.warmupFrames).chunkLayout(c.melChunkContext, c.version), c.expected);
}

// With mel context the chunk length and stride each shrink by the 1280 context samples, and the
// third value is 1280. In every row the first two differ by the 32000-sample overlap. Warm-up of 7
// frames becomes 8960 samples (7 × 1280), but only on v3 without mel context; v2, no version, or
// mel context leave it 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, ChunkLayoutTest,
    ::testing::Values(LayoutCase{"melContext", true, AsrModelVersion::v3, 0, {238080, 206080, 1280, 0}},
                      LayoutCase{"noMelContext", false, AsrModelVersion::v3, 0, {239360, 207360, 0, 0}},
                      LayoutCase{"warmupOnV3", false, AsrModelVersion::v3, 7, {239360, 207360, 0, 8960}},
                      LayoutCase{"warmupIgnoredOnV2", false, AsrModelVersion::v2, 7, {239360, 207360, 0, 0}},
                      LayoutCase{"warmupIgnoredWithoutVersion", false, std::nullopt, 7, {239360, 207360, 0, 0}},
                      LayoutCase{"warmupIgnoredWithMelContext", true, AsrModelVersion::v3, 7,
                                 {238080, 206080, 1280, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The overlap is the 32000 samples of 2.0 seconds, capped at half the chunk and rounded down to
// whole 1280-sample frames. Half of 64000 equals the cap. Half of 10000 is 5000, which holds three
// whole frames, so 3840. Half of 1000 is under one frame, so 0.
TEST(ChunkProcessorOverlapTest, isHalfTheChunkAtMostInWholeFrames) {
    const ChunkProcessor processor = silentProcessor(0);
    EXPECT_EQ(processor.overlapSamples(64000), 32000);
    EXPECT_EQ(processor.overlapSamples(239360), 32000);
    EXPECT_EQ(processor.overlapSamples(10000), 3840);
    EXPECT_EQ(processor.overlapSamples(1000), 0);
}

// Each negative setting throws invalid_argument naming the parameter and the value given; the
// messages are compared in full.
TEST(ChunkProcessorConstructionTest, rejectsSettingsThatCannotDescribeChunks) {
    auto source = std::make_shared<ArrayAudioSampleSource>(std::vector<float>{});
    EXPECT_THAT([&] { ChunkProcessor(source, 0, -1.0); },
                ThrowsMessage<std::invalid_argument>(StrEq("overlapSeconds must be finite and not negative (got -1.000000)")));
    EXPECT_THAT([&] { ChunkProcessor(source, 0, 2.0, -1); },
                ThrowsMessage<std::invalid_argument>(StrEq("melContextSamples must not be negative (got -1)")));
    EXPECT_THAT([&] { ChunkProcessor(source, 0, 2.0, 1280, -2); },
                ThrowsMessage<std::invalid_argument>(StrEq("noMelWarmupPrefixFrames must not be negative (got -2)")));
}

// Fills every ChunkJob field so whole jobs can be compared. emitAfter defaults to nullopt, as for
// chunks without warm-up.
Job job(int index, int64_t start, int64_t readStart, int64_t end, int context, bool isLast,
        std::optional<double> progress, std::optional<int> emitAfter = std::nullopt) {
    Job result;
    result.index = index;
    result.start = start;
    result.readStart = readStart;
    result.end = end;
    result.contextSamples = context;
    result.isLastChunk = isLast;
    result.emitTokensAfterGlobalFrame = emitAfter;
    result.progressAfterSubmit = progress;
    return result;
}

struct JobsCase {
    const char* name;
    int64_t totalSamples;
    std::vector<Job> expected;
};

class ChunkJobsTest : public ::testing::TestWithParam<JobsCase> {};

TEST_P(ChunkJobsTest, cutsTheRegularPlanWithMelContext) {
    const JobsCase& c = GetParam();
    const ChunkProcessor processor = silentProcessor(c.totalSamples);
    const Layout layout = processor.chunkLayout(true, AsrModelVersion::v3);
    EXPECT_THAT(processor.chunkJobs(layout, processor.regularChunkStarts(layout.strideSamples)),
                ElementsAreArray(c.expected));
}

// Each chunk after the first starts its read 1280 samples before its start to give mel context. A
// chunk ends 238080 samples after its start, or at the total. Every job but the last reports end /
// total as progress. A recording no longer than the stride gives one last job, and an empty one
// gives none.
INSTANTIATE_TEST_SUITE_P(
    Recordings, ChunkJobsTest,
    ::testing::Values(
        JobsCase{"oneSampleOverAWindow",
                 240001,
                 {job(0, 0, 0, 238080, 0, false, 238080.0 / 240001.0),
                  job(1, 206080, 204800, 240001, 1280, true, std::nullopt)}},
        JobsCase{"thirtySeconds",
                 480000,
                 {job(0, 0, 0, 238080, 0, false, 238080.0 / 480000.0),
                  job(1, 206080, 204800, 444160, 1280, false, 444160.0 / 480000.0),
                  job(2, 412160, 410880, 480000, 1280, true, std::nullopt)}},
        JobsCase{"noLongerThanTheStride", 206080, {job(0, 0, 0, 206080, 0, true, std::nullopt)}},
        JobsCase{"empty", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames count from readStart, not from start: 204800 / 1280 = 160, where start would give 161.
// The sample count is end − readStart, 240001 − 204800 = 35201, and the one context frame is 1280
// / 1280.
TEST(ChunkJobTest, decoderFramesCountFromTheFirstSampleRead) {
    // The second chunk of 240001 samples: one frame of mel context before sample 206080.
    const Job second = job(1, 206080, 204800, 240001, 1280, true, std::nullopt);
    EXPECT_EQ(second.sampleCount(), 35201);
    EXPECT_EQ(second.contextFrameAdjustment(), 1);
    EXPECT_EQ(second.globalFrameOffset(), 160);
    EXPECT_EQ(second.actualAudioFrames(), 28);
}

// Without mel context, a decision asking for warm-up reads 7 frames (8960 samples) before its
// start: 207360 − 8960 = 198400. Frames therefore count from 155, yet emitTokensAfterGlobalFrame
// is 162, the start's own frame 207360 / 1280.
TEST(ChunkJobsWarmupTest, aWarmupDecisionReadsItsPrefixAndEmitsOnlyAfterItsStart) {
    const ChunkProcessor processor = processorOver(std::vector<float>(300000, 0.0f), 7);
    const Layout layout = processor.chunkLayout(false, AsrModelVersion::v3);
    const std::vector<Job> jobs = processor.chunkJobs(layout, {{0, false}, {207360, true}});
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1], job(1, 207360, 198400, 300000, 0, true, std::nullopt, 162));
    EXPECT_EQ(jobs[1].globalFrameOffset(), 155);
}

// A plan holding only the first start still covers all 700000 samples. Later starts follow at
// stride steps, 206080 up to 618240 = 3 × 206080, and the fourth job is the last.
TEST(ChunkJobsPlanTest, continuesAtStrideIntervalsWhenThePlanEndsEarly) {
    const ChunkProcessor processor = silentProcessor(700000);
    const Layout layout = processor.chunkLayout(true, AsrModelVersion::v3);
    const std::vector<Job> jobs = processor.chunkJobs(layout, {{0, false}});
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[1].start, 206080);
    EXPECT_EQ(jobs[3].start, 618240);
    EXPECT_TRUE(jobs[3].isLastChunk);
}

// Starts are 0 and each stride multiple below the total, none asking for warm-up; with no samples
// there are none.
TEST(RegularChunkStartsTest, listsEveryMultipleOfTheStrideBelowTheTotal) {
    EXPECT_THAT(silentProcessor(480000).regularChunkStarts(206080),
                ElementsAre(Decision{0, false}, Decision{206080, false}, Decision{412160, false}));
    EXPECT_THAT(silentProcessor(0).regularChunkStarts(206080), ElementsAre());
}

// In digital silence the first moved start is 143360, 64000 samples before the regular 207360. The
// next is 143360 + 207360 = 350720, so each target counts from the moved start, not from a stride
// multiple.
TEST(SilenceAlignedChunkStartsTest, digitalSilenceTakesTheEarliestCandidateOfTheWideSearch) {
    const ChunkProcessor processor = silentProcessor(500000);
    EXPECT_THAT(processor.silenceAlignedChunkStarts(239360, 207360, false),
                ElementsAre(Decision{0, false}, Decision{143360, false}, Decision{350720, false}));
    // Two hundred quiet milliseconds follow every start, so no warm-up is asked for.
    EXPECT_THAT(processor.silenceAlignedChunkStarts(239360, 207360, true),
                ElementsAre(Decision{0, false}, Decision{143360, false}, Decision{350720, false}));
}

// A recording exactly one stride long gets only the start at 0.
TEST(SilenceAlignedChunkStartsTest, aRecordingNoLongerThanTheStrideHasOneChunk) {
    EXPECT_THAT(silentProcessor(207360).silenceAlignedChunkStarts(239360, 207360, true), ElementsAre(Decision{0, false}));
}

// A steady tone with one quiet gap of two frames around sample 200960 (frame 157).
std::vector<float> toneWithGap(size_t totalSamples) {
    // Zeros run from 199680 to 202240, 2560 samples covering frames 156 and 157. Everything else
    // is a steady 0.1, so no other point is quiet.
    std::vector<float> samples(totalSamples, 0.1f);
    std::fill(samples.begin() + 199680, samples.begin() + 202240, 0.0f);
    return samples;
}

// The second start moves from 207360 back to 200960, inside the gap. Only 1280 quiet samples
// follow it, fewer than the 3200 of 200 ms, so with warm-up allowed the decision asks for it.
TEST(SilenceAlignedChunkStartsTest, movesToAQuietGapAndAsksForWarmupWhenTheQuietIsShort) {
    const ChunkProcessor processor = processorOver(toneWithGap(300000));
    EXPECT_THAT(processor.silenceAlignedChunkStarts(239360, 207360, false),
                ElementsAre(Decision{0, false}, Decision{200960, false}));
    EXPECT_THAT(processor.silenceAlignedChunkStarts(239360, 207360, true),
                ElementsAre(Decision{0, false}, Decision{200960, true}));
}

// 207360 and 414720 are the first and second stride multiples, so both starts stay regular.
TEST(SilenceAlignedChunkStartsTest, keepsTheRegularStartWhenBothGuardPointsAreLoud) {
    const ChunkProcessor processor = processorOver(toneWithGap(480000));
    // Warm-up moved back to the gap would leave the regular boundary and the moved chunk's end
    // loud; the regular start wins. The second target finds no quiet point at all.
    EXPECT_THAT(processor.silenceAlignedChunkStarts(239360, 207360, true),
                ElementsAre(Decision{0, false}, Decision{207360, false}, Decision{414720, false}));
}

// The four hypothesis arrays are zipped by index into records. A second argument of 20 keeps the
// tokens at frames 10 and 12, while 0 keeps none. A duration array of another length gives
// duration 0 on every record; a timestamp array of another length throws ASRError.
TEST(ChunkTokenRecordsTest, zipsTheHypothesisArrays) {
    TdtHypothesis hypothesis;
    hypothesis.ySequence = {5, 6};
    hypothesis.timestamps = {10, 12};
    hypothesis.tokenConfidences = {0.5f, 0.75f};
    hypothesis.tokenDurations = {1, 2};
    EXPECT_THAT(ChunkProcessor::tokenRecords(hypothesis, 20),
                ElementsAre(ChunkProcessor::TokenRecord{5, 10, 0.5f, 1}, ChunkProcessor::TokenRecord{6, 12, 0.75f, 2}));
    EXPECT_THAT(ChunkProcessor::tokenRecords(hypothesis, 0), ElementsAre());

    hypothesis.tokenDurations = {1};
    EXPECT_THAT(ChunkProcessor::tokenRecords(hypothesis, 20),
                ElementsAre(ChunkProcessor::TokenRecord{5, 10, 0.5f, 0}, ChunkProcessor::TokenRecord{6, 12, 0.75f, 0}));

    hypothesis.timestamps = {10};
    EXPECT_THAT([&] { ChunkProcessor::tokenRecords(hypothesis, 20); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Token, timestamp, and confidence arrays are misaligned")));
}

}  // namespace
}  // namespace sonalith
