/*
 * Runs the diarizer manager end to end on small generated model bundles written to a temporary
 * folder. Audio is made of turns, each placing a numbered voice on a class over a run of one
 * chunk's frames. Segments, embeddings, progress reports and the speaker database are compared
 * with values worked out by hand from frame counts. Other cases cover refused settings, missing
 * models, enrolment through `extractSpeakerEmbedding`, altered model outputs and non-finite
 * samples. `SetUp` writes the bundles before each test, and `manager()` loads whatever the folder
 * then holds, with console output captured.
 */
#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <limits>

#include "Platform/ModelRuntime/BatchPrediction.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/TestFiles.hpp"

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::diarizerAudio;
using testsupport::diarizerFrameSample;
using testsupport::DiarizerTurn;
using testsupport::TemporaryDirectory;

// One chunk in samples. Second-chunk segments start at 10 s, so at 16 kHz a chunk spans 10 s.
constexpr std::int64_t chunk = testsupport::kDiarizerWindowSamples;
// Seconds per model frame: 270 samples at 16 kHz.
constexpr double frameStep = 0.016875;

// A stretch of `frames` frames of one chunk, from frame `first` on.
DiarizerTurn turn(std::int64_t chunkStart, std::int64_t first, std::int64_t frames, int powersetClass, int voice) {
    // Turns chunk-relative frame numbers into absolute sample positions. The end is exclusive, so
    // `frames` frames are covered.
    return {diarizerFrameSample(chunkStart, first), diarizerFrameSample(chunkStart, first + frames), powersetClass, voice};
}

// What a segment looks like in a test: speaker, start and end in seconds, quality.
struct Seen {
    std::string speakerId;
    double start;
    double end;
    float quality;
};

// Keeps only what a segment matcher compares: speaker, start, end and quality.
std::vector<Seen> seen(const DiarizationResult& result) {
    std::vector<Seen> out;
    for (const auto& s : result.segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
    return out;
}

// Matches within 1e-5 on start, end and quality, so frame sums like 300 · frameStep need not be
// exact.
MATCHER_P4(SegmentIs, speakerId, start, end, quality, "") {
    return arg.speakerId == speakerId && std::abs(arg.start - start) < 1e-5 && std::abs(arg.end - end) < 1e-5 &&
           std::abs(arg.quality - quality) < 1e-5F;
}

// A manager on the tiny pair (or on a pair written by the test), with the log kept off the console.
class DiarizerManagerTest : public ::testing::Test {
protected:
    // Tests that need different bundles rewrite `folder` after this, before calling `manager()`.
    void SetUp() override { testsupport::writeDiarizerBundles(folder.path()); }

    // Loads the models fresh from `folder` on each call, so every manager starts with an empty
    // speaker database.
    std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaultConfig()) {
        auto made = std::make_unique<DiarizerManager>(config);
        quietly([&] { made->initialize(models()); });
        return made;
    }

    DiarizerModels models() {
        DiarizerModels loaded;
        quietly([&] {
            loaded = DiarizerModels::load(folder.path() / testsupport::kDiarizerSegmentationBundle,
                                          folder.path() / testsupport::kDiarizerEmbeddingBundle);
        });
        return loaded;
    }

    // Runs `action` with standard output and error captured, keeping the log off the console.
    template <typename Action>
    static void quietly(Action&& action) {
        testing::captureStandardStreams(std::forward<Action>(action));
    }

    TemporaryDirectory folder;
};

// 400,000 samples make three chunks, starting at 0, 160,000 and 320,000. Voice 3 is heard first
// and gets id "1", voice 4 gets "2". In chunk 1 the slots are swapped, yet the ids follow the
// voices.
TEST_F(DiarizerManagerTest, twentyFiveSecondsGiveSegmentsIdsAndProgress) {
    // Voice 3 then voice 4 in chunk 0; voice 4 on slot 0 and voice 3 on slot 2 in chunk 1; voice 3
    // in the 5 s third chunk.
    const auto audio = diarizerAudio(400000, {turn(0, 0, 300, 1, 3), turn(0, 300, 289, 2, 4),
                                              turn(chunk, 0, 200, 1, 4), turn(chunk, 300, 201, 3, 3),
                                              turn(2 * chunk, 0, 250, 1, 3)});
    auto diarizer = manager();
    std::vector<double> progress;
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(audio, 16000, 0, [&](double f) { progress.push_back(f); }); });
    // After each chunk, progress is the next chunk's start over the total, capped at 1: 0.4, 0.8,
    // then 1.0. A final 1.0 follows.
    EXPECT_THAT(progress, ElementsAre(0.4, 0.8, 1.0, 1.0));
    EXPECT_THAT(seen(result), ElementsAre(SegmentIs("1", 0.0, 300 * frameStep, 1.0F),
                                          SegmentIs("2", 300 * frameStep, 589 * frameStep, 1.0F),
                                          SegmentIs("2", 10.0, 10 + 200 * frameStep, 1.0F),
                                          SegmentIs("1", 10 + 300 * frameStep, 10 + 501 * frameStep, 1.0F),
                                          SegmentIs("1", 20.0, 20 + 250 * frameStep, 1.0F)));
    // Each embedding is the voice heard through its mask: 300 frames of voice 3.
    std::vector<float> expected(256, 0.0F);
    // Voice v shows at index v − 1, and its value counts the frames heard through the mask: 300.
    expected[2] = 300.0F;
    EXPECT_EQ(result.segments[0].embedding, expected);
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());

    // A second recording, voices swapped between slots: the stored ids come back, none is added.
    const auto again = diarizerAudio(chunk, {turn(0, 0, 100, 2, 3), turn(0, 200, 100, 1, 4)});
    quietly([&] { result = diarizer->performCompleteDiarization(again, 16000, 100.0); });
    EXPECT_THAT(seen(result), ElementsAre(SegmentIs("1", 100.0, 100 + 100 * frameStep, 1.0F),
                                          SegmentIs("2", 100 + 200 * frameStep, 100 + 300 * frameStep, 1.0F)));
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 2U);
}

// Chunk k carries voice 3 + k mod 4 on frames 0–249 and voice 10 + k mod 3 on frames 300–499, the
// second on class 2 or 3 by parity. Debug mode puts the database in the result for comparison.
TEST_F(DiarizerManagerTest, chunksAnalysedSideBySideMatchOneChunkAtATime) {
    // Enough chunks for at least two groups side by side on the model pool: one call over them all
    // must give what one call per chunk gives, speaker ids and database included.
    const auto chunks = static_cast<std::int64_t>(2 * ml::predictionThreads() + 1);
    std::vector<DiarizerTurn> turns;
    for (std::int64_t k = 0; k < chunks; ++k) {
        turns.push_back(turn(k * chunk, 0, 250, 1, static_cast<int>(3 + k % 4)));
        turns.push_back(turn(k * chunk, 300, 200, k % 2 == 0 ? 2 : 3, static_cast<int>(10 + k % 3)));
    }
    const auto audio = diarizerAudio(chunks * chunk, turns);
    DiarizerConfig config;
    config.debugMode = true;
    auto together = manager(config);
    std::vector<double> progress;
    DiarizationResult all;
    quietly([&] { all = together->performCompleteDiarization(audio, 16000, 0, [&](double f) { progress.push_back(f); }); });

    auto oneByOne = manager(config);
    std::vector<TimedSpeakerSegment> expected;
    DiarizationResult single;
    for (std::int64_t k = 0; k < chunks; ++k) {
        const auto part = std::span(audio).subspan(static_cast<size_t>(k * chunk), static_cast<size_t>(chunk));
        // Passing 10·k as `atTime` gives each chunk's segments the same times they have in the
        // single long run.
        quietly([&] { single = oneByOne->performCompleteDiarization(part, 16000, static_cast<double>(10 * k)); });
        expected.insert(expected.end(), single.segments.begin(), single.segments.end());
    }
    ASSERT_EQ(all.segments.size(), expected.size());
    ASSERT_EQ(all.segments.size(), static_cast<size_t>(2 * chunks));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(all.segments[i].speakerId, expected[i].speakerId) << i;
        EXPECT_EQ(all.segments[i].startTimeSeconds, expected[i].startTimeSeconds) << i;
        EXPECT_EQ(all.segments[i].endTimeSeconds, expected[i].endTimeSeconds) << i;
        EXPECT_EQ(all.segments[i].embedding, expected[i].embedding) << i;
    }
    // `single` holds the database after the last per-chunk call, by which point that manager has
    // seen every chunk.
    EXPECT_EQ(all.speakerDatabase, single.speakerDatabase);
    // One report per chunk, (k + 1)/chunks, plus the final 1.0.
    ASSERT_EQ(progress.size(), static_cast<size_t>(chunks + 1));
    for (std::int64_t k = 0; k < chunks; ++k) {
        EXPECT_DOUBLE_EQ(progress[static_cast<size_t>(k)], static_cast<double>(k + 1) / static_cast<double>(chunks));
    }
    EXPECT_EQ(progress.back(), 1.0);
}

// Before `initialize`, both entry points throw without calling the progress callback. After
// `cleanup`, the manager is unavailable again and diarisation throws, though
// `embeddingExtractor()` still returns non-null.
TEST_F(DiarizerManagerTest, withoutModelsNothingRuns) {
    DiarizerManager fresh;
    int calls = 0;
    EXPECT_FALSE(fresh.isAvailable());
    EXPECT_EQ(fresh.segmentationModel(), nullptr);
    EXPECT_THAT([&] { (void)fresh.performCompleteDiarization(std::vector<float>(16000), 16000, 0, [&](double) { ++calls; }); },
                ThrowsMessage<DiarizerError>(StrEq("Diarization system not initialized. Call initialize() first.")));
    EXPECT_THROW((void)fresh.extractSpeakerEmbedding(std::vector<float>(16000, 0.1F)), DiarizerError);
    EXPECT_EQ(calls, 0);

    auto diarizer = manager();
    EXPECT_TRUE(diarizer->isAvailable());
    quietly([&] { diarizer->cleanup(); });
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_NE(diarizer->embeddingExtractor(), nullptr);
    EXPECT_THROW((void)diarizer->performCompleteDiarization(std::vector<float>(16000)), DiarizerError);
}

// Empty input gives no segments and exactly one progress report, 1.0.
TEST_F(DiarizerManagerTest, emptyAudioReportsDoneOnce) {
    auto diarizer = manager();
    std::vector<double> progress;
    const auto result = diarizer->performCompleteDiarization({}, 16000, 0, [&](double f) { progress.push_back(f); });
    EXPECT_THAT(progress, ElementsAre(1.0));
    EXPECT_TRUE(result.segments.empty());
}

// One refused configuration: chunk and overlap in seconds, the sample rate, and the message after
// the "Processing failed: " prefix.
struct RefusedSettings {
    const char* name;
    float chunkDuration;
    float chunkOverlap;
    std::int64_t sampleRate;
    const char* message;
};
void PrintTo(const RefusedSettings& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class DiarizerSettingsTest : public DiarizerManagerTest, public ::testing::WithParamInterface<RefusedSettings> {};

// Every refusal comes before the first chunk, so the progress callback is never called.
TEST_P(DiarizerSettingsTest, refusedBeforeAnyChunk) {
    const RefusedSettings& c = GetParam();
    DiarizerConfig config;
    config.chunkDuration = c.chunkDuration;
    config.chunkOverlap = c.chunkOverlap;
    auto diarizer = manager(config);
    int calls = 0;
    EXPECT_THAT([&] { (void)diarizer->performCompleteDiarization(std::vector<float>(48000, 0.1F), c.sampleRate, 0,
                                                                  [&](double) { ++calls; }); },
                ThrowsMessage<DiarizerError>(StrEq(std::string("Processing failed: ") + c.message)));
    EXPECT_EQ(calls, 0);
}

constexpr float infinity = std::numeric_limits<float>::infinity();

// Durations round to whole seconds before becoming samples. 10.5 s rounds to 11 s, which is
// 176,000 samples, above the 160,000 window. 10 s at 48 kHz is 480,000 samples, and 0.4 s rounds
// to 0. A 9.6 s overlap rounds to 10 s and leaves 0, while 5 − 7 s leaves −32,000 samples.
INSTANTIATE_TEST_SUITE_P(
    Refused, DiarizerSettingsTest,
    ::testing::Values(
        RefusedSettings{"zeroRate", 10, 0, 0, "sampleRate must be positive (got 0)"},
        RefusedSettings{"negativeRate", 10, 0, -16000, "sampleRate must be positive (got -16000)"},
        RefusedSettings{"infiniteChunk", infinity, 0, 16000,
                        "chunkDuration must be a finite number of seconds that fits the audio (got inf)"},
        RefusedSettings{"notANumberOverlap", 10, std::nanf(""), 16000,
                        "chunkOverlap must be a finite number of seconds that fits the audio (got nan)"},
        RefusedSettings{"hugeChunk", 1e30F, 0, 16000,
                        "chunkDuration must be a finite number of seconds that fits the audio (got 1e+30)"},
        // 10.5 s rounds to 11 s: a window the segmentation model would cut.
        RefusedSettings{"roundsAboveTheWindow", 10.5F, 0, 16000,
                        "chunkDuration must give 1 to 160000 samples, the segmentation window (got 176000.0 samples "
                        "for 10.5 s)"},
        RefusedSettings{"rateAboveSixteenKilohertz", 10, 0, 48000,
                        "chunkDuration must give 1 to 160000 samples, the segmentation window (got 480000.0 samples "
                        "for 10.0 s)"},
        RefusedSettings{"roundsToNothing", 0.4F, 0, 16000,
                        "chunkDuration must give 1 to 160000 samples, the segmentation window (got 0.0 samples for "
                        "0.4 s)"},
        RefusedSettings{"overlapAsLongAsTheChunk", 10, 9.6F, 16000,
                        "chunkDuration minus chunkOverlap must be positive (got 0.0 samples)"},
        RefusedSettings{"overlapLongerThanTheChunk", 5, 7, 16000,
                        "chunkDuration minus chunkOverlap must be positive (got -32000.0 samples)"}),
    [](const auto& info) { return std::string(info.param.name); });

// 288,000 samples with an 8 s step give chunks at 0, 128,000 and 256,000. Voice 5 covers 100
// frames from sample 128,000, inside both chunk 0 and chunk 1.
TEST_F(DiarizerManagerTest, chunkSettingsRoundToWholeSeconds) {
    // 10.4 s gives 10 s chunks; a 2 s overlap makes them start every 8 s, so speech in the overlap
    // is reported by both chunks.
    DiarizerConfig config;
    config.chunkDuration = 10.4F;
    config.chunkOverlap = 2.0F;
    auto diarizer = manager(config);
    // The sample where the second chunk starts: 8 s × 16,000.
    const std::int64_t second = 128000;  // 8 s
    const auto audio = diarizerAudio(second + chunk, {{second, second + 100 * 270, 1, 5}});
    std::vector<double> progress;
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(audio, 16000, 0, [&](double f) { progress.push_back(f); }); });
    // 288,000 samples: chunks at 0, 128,000 and 256,000.
    EXPECT_THAT(progress, ElementsAre(128000.0 / 288000, 256000.0 / 288000, 1.0, 1.0));
    // Chunk 0 sees frames from 128,000 / 270 = 474.07 on (its frame 475 at 8.015625 s); chunk 1 from its start.
    EXPECT_THAT(seen(result), ElementsAre(SegmentIs("1", 475 * frameStep, 575 * frameStep, 100.0F / 100 * 1.0F),
                                          SegmentIs("1", 8.0, 8 + 100 * frameStep, 1.0F)));
}

// Class 1 marks slot 0 alone, class 4 both slots, and class 2 slot 1 alone. Slot 1's segment runs
// 200–350, 150 frames, but its embedding counts only the 100 frames of voice 7.
TEST_F(DiarizerManagerTest, overlappedFramesLeaveTheMasksButStayActive) {
    // Slot 0 alone for 200 frames, then with slot 1 (class 4) for 50: its mask keeps 200 frames,
    // its activity and its segment count all 250.
    auto diarizer = manager();
    const auto audio = diarizerAudio(chunk, {turn(0, 0, 200, 1, 6), turn(0, 200, 50, 4, 6), turn(0, 250, 100, 2, 7)});
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(audio); });
    EXPECT_THAT(seen(result), ElementsAre(SegmentIs("1", 0.0, 250 * frameStep, 1.0F),
                                          SegmentIs("2", 200 * frameStep, 350 * frameStep, 150.0F / 150)));
    EXPECT_EQ(result.segments[0].embedding[5], 200.0F);
    EXPECT_EQ(result.segments[1].embedding[6], 100.0F);  // its 50 overlapped frames are masked out too
}

// One turn of 240 frames on class 5 gives no segment and stores no speaker.
TEST_F(DiarizerManagerTest, speechHeardOnlyInOverlapStartsNoSpeaker) {
    // Slots 0 and 2 are active together for 4 s: both masks are empty, so neither has an
    // embedding to match or store.
    auto diarizer = manager();
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(diarizerAudio(chunk, {turn(0, 0, 240, 5, 18)})); });
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 0U);
}

// The config is changed after the first manager is made. Each manager keeps the minimum it was
// given: 0.1 s or 0.5 s.
TEST_F(DiarizerManagerTest, activityAndDurationThresholds) {
    DiarizerConfig config;
    config.minSpeechDuration = 0.1F;
    auto diarizer = manager(config);
    // Slot 0: exactly 10 active frames (no speaker). Slot 1: 11 frames. Slot 2: runs of 30 and 5
    // frames, then 30 more: the 5-frame run is too short, the others each score 65 / 30.
    config.minSpeechDuration = 0.5F;
    auto strict = manager(config);
    const auto audio = diarizerAudio(chunk, {turn(0, 0, 10, 1, 8), turn(0, 20, 11, 2, 9), turn(0, 100, 30, 3, 10),
                                             turn(0, 140, 5, 3, 10), turn(0, 200, 30, 3, 10)});
    DiarizationResult loose;
    DiarizationResult tight;
    quietly([&] {
        loose = diarizer->performCompleteDiarization(audio);
        tight = strict->performCompleteDiarization(audio);
    });
    // 11 frames last ≈ 0.186 s, kept at 0.1 s. The 5-frame run, ≈ 0.084 s, falls below even that.
    // Each 30-frame run, ≈ 0.506 s, survives both minimums. Quality 65/30 is the slot's 65 active
    // frames over a 30-frame segment.
    EXPECT_THAT(seen(loose), ElementsAre(SegmentIs("1", 20 * frameStep, 31 * frameStep, 1.0F),
                                         SegmentIs("2", 100 * frameStep, 130 * frameStep, 65.0F / 30),
                                         SegmentIs("2", 200 * frameStep, 230 * frameStep, 65.0F / 30)));
    // Under 0.5 s slot 1 yields no segment, so voice 10 is the first speaker and takes id "1".
    EXPECT_THAT(seen(tight), ElementsAre(SegmentIs("1", 100 * frameStep, 130 * frameStep, 65.0F / 30),
                                         SegmentIs("1", 200 * frameStep, 230 * frameStep, 65.0F / 30)));
}

TEST_F(DiarizerManagerTest, shortLastChunkIsZeroPadded) {
    // Chunk 0 has speech after its first 3 s; the 3 s last chunk must not hear it again. With
    // `atTime` 10 the last chunk starts at 20 s, so its frame 100 lies at 21.6875 s.
    auto diarizer = manager();
    // The last chunk holds 48,000 samples (3 s), padded out to the window. Voice 11 runs over
    // chunk 0's frames 200–499, and voice 12 over chunk 1's frames 100–169.
    const auto audio = diarizerAudio(chunk + 48000, {turn(0, 200, 300, 1, 11), turn(chunk, 100, 70, 2, 12)});
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(audio, 16000, 10.0); });
    EXPECT_THAT(seen(result), ElementsAre(SegmentIs("1", 10 + 200 * frameStep, 10 + 500 * frameStep, 1.0F),
                                          SegmentIs("2", 21.6875, 20 + 170 * frameStep, 1.0F)));
}

// A run ends on the first frame that reads past it; past a chunk's audio that frame reads the
// padding, up to one frame step (16.875 ms) after the audio ends.
struct AudioEndCase {
    const char* name;
    std::int64_t samples;  // of one voice, from the first sample to the last
    float chunkDuration;
    double atTime;
    std::vector<Seen> segments;
};
void PrintTo(const AudioEndCase& c, std::ostream* out) { *out << c.name; }

class DiarizerAudioEndTest : public DiarizerManagerTest, public ::testing::WithParamInterface<AudioEndCase> {};

// One voice on class 1 fills the whole recording. Each expected segment ends where its chunk's
// audio ends, shifted by `atTime`.
TEST_P(DiarizerAudioEndTest, noSegmentRunsPastTheAudioOfItsChunk) {
    DiarizerConfig config;
    config.chunkDuration = GetParam().chunkDuration;
    auto diarizer = manager(config);
    DiarizationResult result;
    quietly([&] {
        result = diarizer->performCompleteDiarization(diarizerAudio(GetParam().samples, {{0, GetParam().samples, 1, 14}}),
                                                      16000, GetParam().atTime);
    });
    std::vector<::testing::Matcher<Seen>> expected;
    for (const Seen& s : GetParam().segments) expected.push_back(SegmentIs(s.speakerId, s.start, s.end, s.quality));
    EXPECT_THAT(seen(result), ElementsAreArray(expected));
}

// 56,000 samples is 3.5 s, so with `atTime` 2 the segment spans 2.0–5.5. 15,950 samples is just
// under 1 s. 128,000 samples in 4 s chunks give two chunks that end at 4.0 and 8.0.
INSTANTIATE_TEST_SUITE_P(
    Ends, DiarizerAudioEndTest,
    ::testing::Values(
        // Frame 207 reads sample 55,890, frame 208 (3.51 s) the padding.
        AudioEndCase{"recordingOfThreeAndAHalfSeconds", 56000, 10, 2.0, {{"1", 2.0, 5.5, 1.0F}}},
        // 60 frames (1.0125 s) that the end of the recording cuts below `minSpeechDuration` (1 s).
        AudioEndCase{"cutBelowTheShortestSegment", 15950, 10, 0, {}},
        // Each 4 s chunk's run ends on its frame 238, at 4.016 s, in the chunk's padding.
        AudioEndCase{"endOfEachChunk", 128000, 4, 0, {{"1", 0.0, 4.0, 1.0F}, {"1", 4.0, 8.0, 1.0F}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The database maps each id to its normalised embedding: voice 13 becomes a 1.0 at index 12. Audio
// loading time is exactly 0 while the other timings are positive. Chunk embeddings stay unset even
// in debug mode.
TEST_F(DiarizerManagerTest, debugModeReportsDatabaseAndTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    auto diarizer = manager(config);
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(diarizerAudio(chunk, {turn(0, 0, 100, 1, 13)})); });
    ASSERT_TRUE(result.speakerDatabase.has_value());
    std::vector<float> unit(256, 0.0F);
    unit[12] = 1.0F;
    EXPECT_EQ(result.speakerDatabase->at("1"), unit);
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    EXPECT_GT(result.timings->modelCompilationSeconds, 0.0);
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

// Enrolling 3 s of voice 14 gives its full 589-frame count at index 13. Seeded as known speaker
// "alice", that embedding claims voice 14 in a later recording.
TEST_F(DiarizerManagerTest, enrolledVoiceIsFoundByItsName) {
    auto diarizer = manager();
    std::vector<float> enrolled;
    quietly([&] { enrolled = diarizer->extractSpeakerEmbedding(diarizerAudio(48000, {{0, 48000, 1, 14}})); });
    std::vector<float> expected(256, 0.0F);
    expected[13] = 589.0F;  // the 3 s clip repeated to 10 s, heard through a full mask
    EXPECT_EQ(enrolled, expected);
    diarizer->initializeKnownSpeakers({Speaker(SpeakerFields{.id = "alice", .currentEmbedding = enrolled})});
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(diarizerAudio(chunk, {turn(0, 0, 100, 3, 14)})); });
    EXPECT_THAT(seen(result), ElementsAre(SegmentIs("alice", 0.0, 100 * frameStep, 1.0F)));
}

// A probe embedding bundle, built with 47,950, echoes its input. The clip is a ramp with period
// 1,000 offset by 0.5, so no sample is zero. The first 100 outputs read as full-mask ones. The
// next 156 follow the clip from sample 47,950 and wrap past 47,999 to its start, so the 3 s clip
// was repeated, not zero-padded.
TEST_F(DiarizerManagerTest, enrolmentHearsTheRepeatedClipThroughAFullMask) {
    TemporaryDirectory probe;
    testsupport::writeDiarizerSegmentationBundle(probe.path());
    testsupport::writeDiarizerEmbeddingProbe(probe.path(), 47950);
    DiarizerManager diarizer;
    quietly([&] {
        diarizer.initialize(DiarizerModels::load(probe.path() / testsupport::kDiarizerSegmentationBundle,
                                                 probe.path() / testsupport::kDiarizerEmbeddingBundle));
    });
    std::vector<float> clip(48000);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<float>(i % 1000) / 1000.0F + 0.5F;
    const auto heard = diarizer.extractSpeakerEmbedding(clip);
    for (int f = 0; f < 100; ++f) EXPECT_EQ(heard[static_cast<size_t>(f)], 1.0F) << f;
    for (int i = 0; i < 156; ++i) EXPECT_EQ(heard[static_cast<size_t>(100 + i)], clip[static_cast<size_t>((47950 + i) % 48000)]) << i;
}

// Empty audio and silence are refused with different messages. Then bundles with the embedding
// output renamed, only 9 frames, or the segments output renamed each make enrolment fail.
TEST_F(DiarizerManagerTest, enrolmentFailures) {
    auto diarizer = manager();
    EXPECT_THAT([&] { (void)diarizer->extractSpeakerEmbedding({}); },
                ThrowsMessage<DiarizerError>(StrEq("Invalid audio data provided.")));
    // Silence: no voice, so no embedding.
    EXPECT_THAT([&] { (void)diarizer->extractSpeakerEmbedding(std::vector<float>(16000, 0.0F)); },
                ThrowsMessage<DiarizerError>(StrEq("Failed to extract speaker embedding from audio.")));

    // Writes altered bundles into a test's own folder and builds a default-config manager from
    // them, leaving the fixture's folder as it was.
    const auto managerOn = [&](const testsupport::DiarizerBundleOptions& options, const TemporaryDirectory& at) {
        testsupport::writeDiarizerBundles(at.path(), options);
        auto made = std::make_unique<DiarizerManager>();
        quietly([&] {
            made->initialize(DiarizerModels::load(at.path() / testsupport::kDiarizerSegmentationBundle,
                                                  at.path() / testsupport::kDiarizerEmbeddingBundle));
        });
        return made;
    };
    const auto voice = diarizerAudio(48000, {{0, 48000, 1, 15}});
    TemporaryDirectory noEmbedding;
    EXPECT_THAT([&] { (void)managerOn({.embeddingOutput = "vector"}, noEmbedding)->extractSpeakerEmbedding(voice); },
                ThrowsMessage<DiarizerError>(StrEq("Failed to extract speaker embedding from audio.")));
    TemporaryDirectory fewFrames;  // 9 frames: a full mask below the activity threshold of 10
    EXPECT_THAT([&] { (void)managerOn({.frames = 9}, fewFrames)->extractSpeakerEmbedding(voice); },
                ThrowsMessage<DiarizerError>(StrEq("Failed to extract speaker embedding from audio.")));
    TemporaryDirectory noSegments;
    EXPECT_THAT([&] { (void)managerOn({.segmentsOutput = "logits"}, noSegments)->extractSpeakerEmbedding(voice); },
                ThrowsMessage<DiarizerError>(
                    StrEq("Processing failed: Cannot determine segmentation frame count from model output shape")));
}

class DiarizerBrokenOutput : public DiarizerManagerTest,
                             public ::testing::WithParamInterface<testsupport::BrokenOutputCase> {};

// The alteration holds only while the folder is rewritten, and `manager()` loads the altered
// bundles after that. The failure is caught inside `quietly` and rethrown outside, so the matcher
// sees it with the streams restored.
TEST_P(DiarizerBrokenOutput, failsTheRecordingInsteadOfReadingIt) {
    {
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeDiarizerBundles(folder.path());
    }
    auto diarizer = manager();
    const auto audio = diarizerAudio(160000, {turn(0, 0, 300, 1, 3)});
    std::exception_ptr failure;
    quietly([&] {
        try {
            (void)diarizer->performCompleteDiarization(audio, 16000, 0);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    EXPECT_THAT([&] { if (failure) std::rethrow_exception(failure); },
                ThrowsMessage<DiarizerError>(StrEq(GetParam().message)));
}

// Each case alters one output's data type or length. The expected message reports the shape or
// count and the type actually found.
INSTANTIATE_TEST_SUITE_P(
    Table, DiarizerBrokenOutput,
    ::testing::Values(testsupport::BrokenOutputCase{"integerSegments",
                                                    {.name = "segments", .dtype = "int32"},
                                                    "Processing failed: Segmentation output \"segments\" must be "
                                                    "Float32 [1, frames, 7] (got Int32 [1, 589, 7])"},
                      testsupport::BrokenOutputCase{
                          "shortEmbedding",
                          {.name = "embedding", .length = 50, .axis = 1},
                          "Processing failed: Embedding output must hold at least 256 Float32 values (got 150 "
                          "Float32)"},
                      testsupport::BrokenOutputCase{
                          "halfEmbedding",
                          {.name = "embedding", .dtype = "fp16"},
                          "Processing failed: Embedding output must hold at least 256 Float32 values (got 768 "
                          "Float16)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A clustering threshold of 0.5 gives the speaker manager thresholds of 0.6 and 0.4. Speakers
// persist across recordings, so voices 16 and 17 get "1" and "2". Assigning a fresh
// `SpeakerManager` empties the database, so voice 17 is "1" again.
TEST_F(DiarizerManagerTest, databaseOutlivesRecordingsUntilReplaced) {
    DiarizerConfig config;
    config.clusteringThreshold = 0.5F;
    auto diarizer = manager(config);
    EXPECT_FLOAT_EQ(diarizer->speakerManager().speakerThreshold, 0.6F);
    EXPECT_FLOAT_EQ(diarizer->speakerManager().embeddingThreshold, 0.4F);
    const auto audio = diarizerAudio(chunk, {turn(0, 0, 100, 1, 16)});
    quietly([&] { (void)diarizer->performCompleteDiarization(audio); });
    quietly([&] { (void)diarizer->performCompleteDiarization(diarizerAudio(chunk, {turn(0, 0, 100, 1, 17)})); });
    EXPECT_EQ(diarizer->speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
    diarizer->speakerManager() = SpeakerManager(0.6F, 0.4F, 1.0F, 2.0F);
    DiarizationResult result;
    quietly([&] { result = diarizer->performCompleteDiarization(diarizerAudio(chunk, {turn(0, 0, 100, 1, 17)})); });
    EXPECT_EQ(result.segments.at(0).speakerId, "1");
}

// NaN at 16001 and infinity at 16002: both entry points name only the first bad index, with the
// same message.
TEST_F(DiarizerManagerTest, nonFiniteSamplesAreRefusedNamingTheFirst) {
    auto diarizer = manager();
    std::vector<float> audio(48000, 0.1f);
    audio[16001] = testsupport::kNaNFloat;
    audio[16002] = testsupport::kInfinityFloat;
    const auto refusal = StrEq("Invalid audio data provided: sample 16001 is not a finite number.");
    EXPECT_THAT([&] { diarizer->performCompleteDiarization(audio); }, ThrowsMessage<DiarizerError>(refusal));
    EXPECT_THAT([&] { diarizer->extractSpeakerEmbedding(audio); }, ThrowsMessage<DiarizerError>(refusal));
}

}  // namespace
}  // namespace sonalith
