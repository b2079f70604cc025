/*
 * Checks the offline embedding extractor against a tiny model set that is written to disk and
 * loaded once per suite. Segmentation output, either from the real processor or from hand-built
 * frame masks, goes into extractEmbeddings. It returns one TimedEmbedding per accepted speaker
 * slot of each window, holding a 256-value embedding and a 128-value PLDA projection. The
 * fixture's extract helper wraps each run in a log recorder and a standard-stream capture, so
 * tests can assert on debug lines and on the single profiling line written to standard error.
 * Later tests build small pass-through or summing models to check feature-name refusals, shape
 * resolution, batch limits and span embedding.
 */
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::ModelBundleBuilder;
using testsupport::TemporaryDirectory;

using testsupport::kOfflineFrames;

// The tiny set, written and loaded once for every test here.
class TinyOfflineSet : public ::testing::Test {
protected:
    // The folder is heap-allocated and kept until TearDownTestSuite. The four models are loaded
    // from the bundles written into it and shared by every test in the suite.
    static void SetUpTestSuite() {
        folder_ = new TemporaryDirectory();
        testsupport::writeOfflineDiarizerSet(folder_->path());
        const auto load = [](const char* name) { return std::shared_ptr<const ml::Model>(ml::Model::load(folder_->path() / name)); };
        segmentation_ = load("Segmentation.mlmodelc");
        fbank_ = load("FBank.mlmodelc");
        embedding_ = load("Embedding.mlmodelc");
        plda_ = load("PldaRho.mlmodelc");
    }
    // The shared models are released before the folder that holds their bundles is deleted.
    static void TearDownTestSuite() {
        segmentation_.reset();
        fbank_.reset();
        embedding_.reset();
        plda_.reset();
        delete folder_;
    }

    // Every instance uses the suite's FBank, embedding and PLDA models. The PLDA transform gets
    // 128 phi parameters, all 1.0.
    static OfflineEmbeddingExtractor extractor(const OfflineDiarizerConfig& config = {}) {
        return OfflineEmbeddingExtractor(fbank_, embedding_, PLDATransform(plda_, std::vector<double>(128, 1.0)), config);
    }

    // Runs the extractor over `segmentation`, keeping its debug lines and standard error.
    static std::vector<TimedEmbedding> extract(const OfflineDiarizerConfig& config, const std::vector<float>& audio,
                                               const SegmentationOutput& segmentation, std::vector<std::string>* lines = nullptr,
                                               std::string* standardError = nullptr) {
        // The recorder is created before the run so it catches the "OfflineEmbedding" lines
        // written during extraction. Standard error is captured separately, because the profiling
        // summary goes there.
        const OfflineEmbeddingExtractor instance = extractor(config);
        std::vector<TimedEmbedding> records;
        testing::LogRecorder log("OfflineEmbedding");
        const auto streams = testing::captureStandardStreams([&] { records = instance.extractEmbeddings(audio, segmentation); });
        if (lines) *lines = log.lines();
        if (standardError) *standardError = streams.standardError;
        return records;
    }

    // Inline static members, so the suite-level setup and teardown can reach them without
    // out-of-class definitions.
    static inline TemporaryDirectory* folder_ = nullptr;
    static inline std::shared_ptr<const ml::Model> segmentation_, fbank_, embedding_, plda_;
};

// One window's frames × 3 slots, each slot active (1) on the given frame ranges [begin, end).
using SlotFrames = std::vector<std::pair<int64_t, int64_t>>;
// Builds one window as frames rows by 3 slots, starting at 0. Every range must lie inside [0,
// frames), since rows are indexed directly. Example: {{{0, 150}}, {{130, 150}}} marks slot 0 on
// frames 0–149 and slot 1 on 130–149, and leaves slot 2 silent.
std::vector<std::vector<float>> windowMask(const std::vector<SlotFrames>& slots, int64_t frames = kOfflineFrames) {
    std::vector<std::vector<float>> rows(static_cast<size_t>(frames), std::vector<float>(3, 0.0F));
    for (size_t s = 0; s < slots.size(); ++s) {
        for (const auto& [begin, end] : slots[s]) {
            for (int64_t f = begin; f < end; ++f) rows[static_cast<size_t>(f)][s] = 1.0F;
        }
    }
    return rows;
}

// numFrames is taken from the first window, and an empty list gives 0 chunks and 0 frames. Passing
// a frameDuration of 0.0 makes the extractor derive the duration from the window.
SegmentationOutput segmentationOf(std::vector<std::vector<std::vector<float>>> windows, std::vector<double> offsets,
                                  double frameDuration = testsupport::kOfflineFrameSeconds) {
    SegmentationOutput output;
    output.numChunks = static_cast<int64_t>(windows.size());
    output.numFrames = windows.empty() ? 0 : static_cast<int64_t>(windows.front().size());
    output.speakerWeights = std::move(windows);
    output.chunkOffsets = std::move(offsets);
    output.frameDuration = frameDuration;
    return output;
}

// Sets frames [0, activeEnd) to 1, then clears each zeroed range. Example: (150, {{130, 150}})
// gives 130 ones followed by zeros up to kOfflineFrames.
std::vector<float> frameMaskValues(int64_t activeEnd, std::vector<std::pair<int64_t, int64_t>> zeroed) {
    std::vector<float> values(static_cast<size_t>(kOfflineFrames), 0.0F);
    for (int64_t f = 0; f < activeEnd; ++f) values[static_cast<size_t>(f)] = 1.0F;
    for (const auto& [begin, end] : zeroed) {
        for (int64_t f = begin; f < end; ++f) values[static_cast<size_t>(f)] = 0.0F;
    }
    return values;
}

// rfind with position 0 only matches at the start, so this is a prefix test. It returns the first
// matching line, or an empty string when none matches.
std::string lineStarting(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines) {
        if (line.rfind(start, 0) == 0) return line;
    }
    return "";
}

// Real segmentation of the two-speaker demo must yield 24 records. The loop requires (chunk,
// speaker) pairs to rise strictly, so no pair repeats and records come window by window, slot by
// slot.
TEST_F(TinyOfflineSet, twoSpeakerRecordingGivesOneRecordPerSpeakerSlotOfEachWindow) {
    const std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(testsupport::kOfflineDemoSeconds, testsupport::offlineDemoTurns());
    SegmentationOutput segmentation;
    (void)testing::captureStandardStreams([&] {
        segmentation = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *segmentation_, OfflineDiarizerConfig{});
    });
    const std::vector<TimedEmbedding> records = extract({}, audio, segmentation);
    ASSERT_EQ(records.size(), 24U);
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_LT(std::pair(records[i - 1].chunkIndex, records[i - 1].speakerIndex), std::pair(records[i].chunkIndex, records[i].speakerIndex));
    }
    // Window 0: speaker 0 from 0.5 s to 7 s in slot 0, speaker 1 from 7 s in slot 1.
    const TimedEmbedding& first = records[0];
    EXPECT_EQ(first.chunkIndex, 0);
    EXPECT_EQ(first.speakerIndex, 0);
    EXPECT_NEAR(first.startTime, 0.5, testsupport::kOfflineFrameSeconds);
    EXPECT_NEAR(first.endTime, 7.0, testsupport::kOfflineFrameSeconds);
    // startTime is not stored separately; it is exactly startFrame times the frame duration.
    EXPECT_DOUBLE_EQ(first.startTime, static_cast<double>(first.startFrame) * testsupport::kOfflineFrameSeconds);
    EXPECT_EQ(first.frameWeights.size(), static_cast<size_t>(kOfflineFrames));
    EXPECT_EQ(records[1].speakerIndex, 1);
    EXPECT_NEAR(records[1].startTime, 7.0, testsupport::kOfflineFrameSeconds);
    EXPECT_NEAR(records[1].endTime, 10.0, 1e-9);
    // Each speaker's tone fills its own half of the embedding and its own half of rho (length √128).
    for (const TimedEmbedding& record : {records[0], records[1]}) {
        const size_t own = static_cast<size_t>(record.speakerIndex) * 128, other = 128 - own;
        ASSERT_EQ(record.embedding256.size(), 256U);
        EXPECT_GT(record.embedding256[own], 1.0F);
        EXPECT_EQ(record.embedding256[own + 127], record.embedding256[own]);
        EXPECT_EQ(record.embedding256[other], 0.0F);
        ASSERT_EQ(record.rho128.size(), 128U);
        EXPECT_NEAR(record.rho128[own / 2], std::sqrt(2.0), 1e-5);
        EXPECT_EQ(record.rho128[other / 2], 0.0);
    }
}

TEST_F(TinyOfflineSet, embeddingsMadeSideBySideEqualThoseMadeOneWindowAtATime) {
    // A batch of 32 windows runs all its embeddings side by side; a batch size of 1 runs one
    // window's at a time. Every record must get the same embedding and projection either way.
    const std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(testsupport::kOfflineDemoSeconds, testsupport::offlineDemoTurns());
    SegmentationOutput segmentation;
    (void)testing::captureStandardStreams([&] {
        segmentation = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *segmentation_, OfflineDiarizerConfig{});
    });
    OfflineDiarizerConfig oneAtATime;
    oneAtATime.embedding.batchSize = 1;
    // Default settings batch 32 windows together; oneAtATime forces one window per batch over the
    // same segmentation.
    const std::vector<TimedEmbedding> together = extract({}, audio, segmentation);
    const std::vector<TimedEmbedding> alone = extract(oneAtATime, audio, segmentation);
    ASSERT_EQ(together.size(), alone.size());
    for (size_t i = 0; i < together.size(); ++i) {
        EXPECT_EQ(together[i].chunkIndex, alone[i].chunkIndex) << i;
        EXPECT_EQ(together[i].speakerIndex, alone[i].speakerIndex) << i;
        EXPECT_EQ(together[i].embedding256, alone[i].embedding256) << i;
        EXPECT_EQ(together[i].rho128, alone[i].rho128) << i;
    }
    // The first two records must differ, so the equality checks above cannot pass merely because
    // every embedding is the same.
    EXPECT_NE(together[0].embedding256, together[1].embedding256);
}

// One mask-rule case run on a single silent window. summary is the expected debug line without its
// "DEBUG " prefix.
struct MaskCase {
    const char* name;
    double minSegmentDurationSeconds;
    std::vector<SlotFrames> slots;
    std::vector<float> expectedWeights;  // slot 0's record; empty: no record at all
    std::string summary;
};

class MaskRules : public TinyOfflineSet, public ::testing::WithParamInterface<MaskCase> {};

// Only the first line starting with "DEBUG Embedding" is compared, so other debug output does not
// affect the case.
TEST_P(MaskRules, slotNeedsAFifthOfTheWindowOutsideOverlap) {
    OfflineDiarizerConfig config;
    config.embedding.minSegmentDurationSeconds = GetParam().minSegmentDurationSeconds;
    const std::vector<float> silence(testsupport::kOfflineWindowSamples, 0.0F);
    std::vector<std::string> lines;
    const auto records = extract(config, silence, segmentationOf({windowMask(GetParam().slots)}, {0.0}), &lines);
    if (GetParam().expectedWeights.empty()) {
        EXPECT_TRUE(records.empty());
    } else {
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].speakerIndex, 0);
        EXPECT_EQ(records[0].frameWeights, GetParam().expectedWeights);
    }
    EXPECT_EQ(lineStarting(lines, "DEBUG Embedding"), "DEBUG " + GetParam().summary);
}

// The cases expect this: a slot needs more than a fifth of 589 frames (117.8) outside overlap.
// minFrames is the minimum duration in frames, so 1.0 s gives 59 and 3.0 s gives 177. If the
// exclusive frames pass the fifth but fall short of minFrames, the full mask is used and counted
// in fallbackMasks. A slot whose frames are all overlap counts as empty, so 100 frames, or 300
// frames fully overlapped, yield no record.
INSTANTIATE_TEST_SUITE_P(
    Community, MaskRules,
    ::testing::Values(
        // 150 frames, 20 of them shared with slot 1: 130 exclusive frames pass 117.8 and minFrames 59.
        MaskCase{"overlapExcluded", 1.0, {{{0, 150}}, {{130, 150}}}, frameMaskValues(150, {{130, 150}}),
                 "Embedding masks generated: 1 (meanActiveFrames=130.00, fallbackMasks=0, emptyMasks=2)"},
        MaskCase{"tooLittleSpeech", 1.0, {{{0, 100}}}, {}, "Embedding extractor produced no valid speaker masks"},
        // minFrames 177 > 150 exclusive frames: the whole mask, overlap included, is used.
        MaskCase{"fallbackToFullMask", 3.0, {{{0, 170}}, {{150, 170}}}, frameMaskValues(170, {}),
                 "Embedding masks generated: 1 (meanActiveFrames=170.00, fallbackMasks=1, emptyMasks=2)"},
        // A minimum past any frame count falls back alike rather than failing the run.
        MaskCase{"minimumBeyondAnyCount", 1e300, {{{0, 170}}, {{150, 170}}}, frameMaskValues(170, {}),
                 "Embedding masks generated: 1 (meanActiveFrames=170.00, fallbackMasks=1, emptyMasks=2)"},
        MaskCase{"onlyOverlap", 1.0, {{{0, 300}}, {{0, 300}}}, {}, "Embedding extractor produced no valid speaker masks"}),
    [](const auto& info) { return std::string(info.param.name); });

// The recording is 12 s long, so windows at 12 s and 20 s give no record. With frameDuration 0.0,
// each frame lasts 10 / 589 s. endFrame 399 is the last active frame, while endTime uses the
// exclusive end 400.
TEST_F(TinyOfflineSet, windowsPastTheEndGiveNothingAndAMissingFrameDurationComesFromTheWindow) {
    const std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(12.0, {{0.0, 12.0, 0}});
    const auto full = windowMask({{{100, 400}}});
    // Window 1 starts where the recording ends, window 2 after it.
    const auto records = extract({}, audio, segmentationOf({full, full, full}, {0.0, 12.0, 20.0}, 0.0));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].chunkIndex, 0);
    EXPECT_EQ(records[0].startFrame, 100);
    EXPECT_EQ(records[0].endFrame, 399);
    EXPECT_DOUBLE_EQ(records[0].startTime, 10.0 / 589.0 * 100);
    EXPECT_DOUBLE_EQ(records[0].endTime, 10.0 / 589.0 * 400);

    // The last window that starts inside the recording is zero-padded: two seconds of tone.
    const auto padded = extract({}, audio, segmentationOf({full}, {10.0}));
    ASSERT_EQ(padded.size(), 1U);
    EXPECT_GT(padded[0].embedding256[0], 0.0F);
    EXPECT_LT(padded[0].embedding256[0], records[0].embedding256[0]);
}

// With the default batch size of 32, 33 windows need two FBank batches and two PLDA batches.
// Offsets 0–32 with 10 s windows fit inside the 43 s recording. The regex requires exactly one
// profiling line, with totals to two decimals and per-item figures to three.
TEST_F(TinyOfflineSet, thirtyThreeWindowsRunInTwoBatchesAndKeepTheirOrder) {
    std::vector<std::vector<std::vector<float>>> windows(33, windowMask({{{0, kOfflineFrames}}}));
    std::vector<double> offsets;
    for (int i = 0; i < 33; ++i) offsets.push_back(i);
    const std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(43.0, {{0.0, 43.0, 0}});
    std::string standardError;
    const auto records = extract({}, audio, segmentationOf(windows, offsets), nullptr, &standardError);
    ASSERT_EQ(records.size(), 33U);
    for (int64_t i = 0; i < 33; ++i) EXPECT_EQ(records[static_cast<size_t>(i)].chunkIndex, i);
    EXPECT_THAT(standardError, ::testing::MatchesRegex(
                                   "\\[Profiling\\] Embedding timings: fbankTotal=[0-9]+\\.[0-9]{2}ms \\(perWindow=[0-9]+\\.[0-9]{3}ms\\), "
                                   "maskPrepTotal=[0-9]+\\.[0-9]{2}ms \\(perEval=[0-9]+\\.[0-9]{3}ms\\), "
                                   "resampleTotal=[0-9]+\\.[0-9]{2}ms \\(perValid=[0-9]+\\.[0-9]{3}ms\\), "
                                   "embeddingTotal=[0-9]+\\.[0-9]{2}ms \\(perValid=[0-9]+\\.[0-9]{3}ms\\), "
                                   "pldaTotal=[0-9]+\\.[0-9]{2}ms \\(perValid=[0-9]+\\.[0-9]{3}ms\\), batches\\(fbank=2, plda=2\\)\n"));
}

// threshold feeds the mask-similarity skip strategy. secondWindowFrames sets both the second
// window's frame count and the end of its mask (capped at 300).
struct ReuseCase {
    const char* name;
    float threshold;
    int64_t batchSize;
    int64_t secondWindowFrames;
    bool reused;
};

class EmbeddingReuse : public TinyOfflineSet, public ::testing::WithParamInterface<ReuseCase> {};

// The second window starts at 7.3 s and the tone stops at 9.3 s, so it hears 2 s of tone. Its own
// embedding therefore differs from the first window's, and equal embeddings can only come from
// reuse.
TEST_P(EmbeddingReuse, similarMasksInOneBatchShareAnEmbedding) {
    OfflineDiarizerConfig config;
    config.embedding.skipStrategy = EmbeddingSkipStrategy::maskSimilarity(GetParam().threshold);
    config.embedding.batchSize = GetParam().batchSize;
    // The second window hears the tone for two of its seconds only, so its own embedding differs.
    const std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(20.0, {{0.0, 9.3, 0}});
    const int64_t second = GetParam().secondWindowFrames;
    std::string standardError;
    const auto records = extract(config, audio,
                                 segmentationOf({windowMask({{{0, 300}}}), windowMask({{{0, std::min<int64_t>(300, second)}}}, second)},
                                                {0.0, 7.3}),
                                 nullptr, &standardError);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].embedding256 == records[1].embedding256, GetParam().reused);
    if (GetParam().reused) {
        // When reused, only one FBank and one PLDA batch run. The summary ends with one of two
        // records skipped.
        EXPECT_THAT(standardError, ::testing::EndsWith("batches(fbank=1, plda=1), skipped=1/2\n"));
    } else {
        EXPECT_THAT(standardError, ::testing::Not(HasSubstr("skipped=")));
    }
}

// Same-length masks are identical here, so they score above 0.9. They are reused only when both
// windows share a batch; with batch size 1 they never do. A 400-frame mask scores 0 against a
// 589-frame one, which passes threshold 0 but not 0.5.
INSTANTIATE_TEST_SUITE_P(Cases, EmbeddingReuse,
                         ::testing::Values(ReuseCase{"sameMaskSameBatch", 0.9F, 32, kOfflineFrames, true},
                                           ReuseCase{"sameMaskOtherBatch", 0.9F, 1, kOfflineFrames, false},
                                           // Masks of other lengths score 0, which a threshold of 0 still accepts.
                                           ReuseCase{"zeroThresholdOtherLength", 0.0F, 32, 400, true},
                                           ReuseCase{"otherLengthBelowThreshold", 0.5F, 32, 400, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty audio and an empty segmentation still log the no-masks line, but write nothing at all to
// standard error.
TEST_F(TinyOfflineSet, noWindowsGiveNoRecordsAndNoProfilingLine) {
    std::vector<std::string> lines;
    std::string standardError;
    const auto records = extract({}, {}, SegmentationOutput{}, &lines, &standardError);
    EXPECT_TRUE(records.empty());
    EXPECT_THAT(lines, ::testing::Contains("DEBUG Embedding extractor produced no valid speaker masks"));
    EXPECT_EQ(standardError, "");
}

// One window of one frame lasting 1.0 s. The record keeps that single weight, its end frame is 0
// inclusive, and endTime is (0 + 1) × 1.0. Index 200 lies in speaker 1's half, where this tone
// shows up, and must match a whole-window mask's value.
TEST_F(TinyOfflineSet, aSingleFrameIsSpreadOverEveryModelFrame) {
    const std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(10.0, {{0.0, 10.0, 1}});
    const auto records = extract({}, audio, segmentationOf({windowMask({{{0, 1}}}, 1)}, {0.0}, 1.0));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].startFrame, 0);
    EXPECT_EQ(records[0].endFrame, 0);
    EXPECT_THAT(records[0].frameWeights, ElementsAre(1.0F));
    EXPECT_DOUBLE_EQ(records[0].endTime, 1.0);
    // Every one of the 589 model frames weighs in: the same as a whole-window mask.
    const auto whole = extract({}, audio, segmentationOf({windowMask({{{0, kOfflineFrames}}})}, {0.0}));
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_FLOAT_EQ(records[0].embedding256[200], whole[0].embedding256[200]);
}

// The second argument to captureStandardStreams makes the profiling write fail, as the expected
// warning text shows. The extraction must still return, and only a WARN line is logged.
TEST_F(TinyOfflineSet, aFailedProfilingWriteIsOnlyLogged) {
    const std::vector<float> audio(testsupport::kOfflineWindowSamples, 0.0F);
    const OfflineEmbeddingExtractor instance = extractor();
    testing::LogRecorder log("OfflineEmbedding");
    (void)testing::captureStandardStreams([&] { (void)instance.extractEmbeddings(audio, segmentationOf({windowMask({{{0, 300}}})}, {0.0})); },
                                          true);
    EXPECT_THAT(log.lines(), ::testing::Contains("WARN Failed to write profiling log: Bad file descriptor"));
}

// The shapes come from the tiny set's models. Batch limits are clamped: 0 and -3 become 1, 7
// stays, and 64 is capped at the model's 32.
TEST_F(TinyOfflineSet, settingsAndModelsGiveTheResolvedShapes) {
    const OfflineEmbeddingExtractor instance = extractor();
    EXPECT_THAT(instance.fbankInputShape(), ElementsAre(1, 1, 160000));
    EXPECT_THAT(instance.weightInputShape(), ElementsAre(1, kOfflineFrames));
    EXPECT_EQ(instance.audioSampleCount(), 160000);
    EXPECT_EQ(instance.weightFrameCount(), kOfflineFrames);
    EXPECT_EQ(instance.modelBatchLimit(), 32);
    for (const auto& [batchSize, limit] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {-3, 1}, {7, 7}, {64, 32}}) {
        OfflineDiarizerConfig config;
        config.embedding.batchSize = batchSize;
        EXPECT_EQ(extractor(config).modelBatchLimit(), limit) << batchSize;
    }
}

// A pass-through bundle with the given feature names and shapes.
std::shared_ptr<const ml::Model> passThrough(const fs::path& folder, const std::string& name,
                                             const std::vector<std::pair<std::string, std::vector<int64_t>>>& inputs,
                                             const std::string& output) {
    // Every input is declared, but only the first feeds the relu. The output takes that input's
    // shape, so the model runs while exposing exactly the named features.
    ModelBundleBuilder builder;
    for (const auto& [input, shape] : inputs) builder.input(input, "fp32", shape);
    builder.op("relu", {{"x", inputs.front().first}}, {{output, "fp32", inputs.front().second}}).output(output);
    return ml::Model::load(builder.write(folder / (name + ".mlmodelc")));
}

// Each row renames exactly one of the five features the extractor needs: audio, fbank_features
// (out and in), weights and embedding.
struct RefusalCase {
    const char* name;
    std::string fbankInput, fbankOutput, featuresInput, weightsInput, embeddingOutput;
    std::string message;
};

class ExtractorRefusals : public TinyOfflineSet, public ::testing::WithParamInterface<RefusalCase> {};

// The constructor must throw with the message behind a "Processing failed: " prefix, and log it
// once as a bare ERROR line. The PLDA transform gets no phi parameters here.
TEST_P(ExtractorRefusals, mismatchedFeaturesAreRefusedAndLogged) {
    TemporaryDirectory folder;
    const RefusalCase& c = GetParam();
    const auto fbank = passThrough(folder.path(), "FBank", {{c.fbankInput, {1, 1, 16}}}, c.fbankOutput);
    const auto embedding =
        passThrough(folder.path(), "Embedding", {{c.featuresInput, {1, 4}}, {c.weightsInput, {1, 4}}}, c.embeddingOutput);
    testing::LogRecorder log("OfflineEmbedding");
    EXPECT_THAT([&] { (void)OfflineEmbeddingExtractor(fbank, embedding, PLDATransform(plda_, {}), OfflineDiarizerConfig{}); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: " + c.message)));
    EXPECT_THAT(log.lines(), ElementsAre("ERROR " + c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractorRefusals,
    ::testing::Values(
        RefusalCase{"noAudioInput", "samples", "fbank_features", "fbank_features", "weights", "embedding",
                    "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        RefusalCase{"noFbankOutput", "audio", "features", "fbank_features", "weights", "embedding",
                    "FBANK model missing `fbank_features` multiarray output"},
        RefusalCase{"noFeaturesInput", "audio", "fbank_features", "features", "weights", "embedding",
                    "Embedding model missing `fbank_features` multiarray input"},
        RefusalCase{"noWeightsInput", "audio", "fbank_features", "fbank_features", "mask", "embedding",
                    "Embedding model missing `weights` multiarray input"},
        RefusalCase{"noEmbeddingOutput", "audio", "fbank_features", "fbank_features", "weights", "vector",
                    "Embedding model missing `embedding` multiarray output"}),
    [](const auto& info) { return std::string(info.param.name); });

// A declared audio length of 200000 is capped at the 160000-sample window for the count, while
// fbankInputShape keeps the declared value.
TEST_F(TinyOfflineSet, declaredShapesBeyondTheWindowAreCappedInTheSampleCount) {
    TemporaryDirectory folder;
    const auto fbank = passThrough(folder.path(), "FBank", {{"audio", {1, 1, 200000}}}, "fbank_features");
    const auto embedding = passThrough(folder.path(), "Embedding", {{"fbank_features", {1, 4}}, {"weights", {1, 0}}}, "embedding");
    const OfflineEmbeddingExtractor instance(fbank, embedding, PLDATransform(plda_, {}), OfflineDiarizerConfig{});
    EXPECT_EQ(instance.audioSampleCount(), 160000);
    EXPECT_THAT(instance.fbankInputShape(), ElementsAre(1, 1, 200000));
    // [1, 0]: the dimension before the last gives the frame count.
    EXPECT_EQ(instance.weightFrameCount(), 1);
    EXPECT_THAT(instance.weightInputShape(), ElementsAre(1, 1));

    // Enumerated shapes: the first one is the input's shape; the count still reads the declared one.
    ModelBundleBuilder builder;
    // audio declares {1, 1, 160000} but also enumerates {1, 1, 80000} first. The input shape
    // follows the enumeration, while the sample count follows the declaration.
    builder.input("audio", "fp32", {1, 1, 160000})
        .inputEnumerated("audio", {{1, 1, 80000}, {1, 1, 160000}})
        .op("relu", {{"x", "audio"}}, {{"fbank_features", "fp32", {1, 1, 160000}}})
        .output("fbank_features");
    const auto enumerated = ml::Model::load(builder.write(folder.path() / "Enumerated.mlmodelc"));
    const OfflineEmbeddingExtractor fromEnumerated(enumerated, embedding, PLDATransform(plda_, {}), OfflineDiarizerConfig{});
    EXPECT_THAT(fromEnumerated.fbankInputShape(), ElementsAre(1, 1, 80000));
    EXPECT_EQ(fromEnumerated.audioSampleCount(), 160000);
}

// FBank passes the samples through; the embedding is [sum of weights, sum of samples], so a test
// reads how many model frames were weighted and how many samples were copied.
OfflineEmbeddingExtractor countingExtractor(const fs::path& folder, const std::shared_ptr<const ml::Model>& plda) {
    const auto fbank = passThrough(folder, "FBank", {{"audio", {1, 1, testsupport::kOfflineWindowSamples}}}, "fbank_features");
    ModelBundleBuilder builder;
    // The weights are reduced over axis 1 to give their sum. fbank_features is reduced over axes 1
    // and 2 to give the sum of the copied samples. concat joins them into a two-value embedding:
    // [weighted, copied].
    builder.input("fbank_features", "fp32", {1, 1, testsupport::kOfflineWindowSamples})
        .input("weights", "fp32", {1, kOfflineFrames})
        .op("reduce_sum", {{"x", "weights"}, {"axes", builder.ints({1})}, {"keep_dims", builder.boolScalar(false)}},
            {{"weighted", "fp32", {1}}})
        .op("reduce_sum", {{"x", "fbank_features"}, {"axes", builder.ints({1, 2})}, {"keep_dims", builder.boolScalar(false)}},
            {{"copied", "fp32", {1}}})
        .op("concat", {{"values", "(weighted, copied)"}, {"axis", builder.intScalar(0)}, {"interleave", builder.boolScalar(false)}}, {{"embedding", "fp32", {2}}})
        .output("embedding");
    const auto embedding = ml::Model::load(builder.write(folder / "Counting.mlmodelc"));
    return OfflineEmbeddingExtractor(fbank, embedding, PLDATransform(plda, {}), OfflineDiarizerConfig{});
}

struct SpanCase {
    const char* name;
    double startSeconds, endSeconds;
    float weightedFrames, copiedSamples;
};

class SpanEmbedding : public TinyOfflineSet, public ::testing::WithParamInterface<SpanCase> {};

// Five seconds of ones at 16000 samples per second, so the copied sum counts the samples read. The
// weighted sum counts model frames set by the span's share of the 10 s window.
TEST_P(SpanEmbedding, weightsTheShareOfTheWindowTheSpanFills) {
    TemporaryDirectory folder;
    const OfflineEmbeddingExtractor instance = countingExtractor(folder.path(), plda_);
    const ArrayAudioSampleSource ones(std::vector<float>(5 * 16000, 1.0F));  // five seconds
    EXPECT_THAT(instance.embedSpan(ones, GetParam().startSeconds, GetParam().endSeconds),
                ElementsAre(GetParam().weightedFrames, GetParam().copiedSamples));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpanEmbedding,
                         ::testing::Values(
                             // 0.25 × 589 = 147.25 frames.
                             SpanCase{"halfToThree", 0.5, 3.0, 147, 40000},
                             SpanCase{"negativeStart", -1.0, 2.0, 118, 32000},
                             SpanCase{"pastTheEnd", 4.0, 9.0, 59, 16000},
                             SpanCase{"tinySpanWeighsOneFrame", 1.0, 1.0001, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Spans that are equal, reversed, or entirely past the 5 s of audio are refused before any model
// runs. The message shows both bounds to one decimal. A NaN start gets its own message.
TEST_F(TinyOfflineSet, emptySpansAreRefused) {
    TemporaryDirectory folder;
    const OfflineEmbeddingExtractor instance = countingExtractor(folder.path(), plda_);
    const ArrayAudioSampleSource ones(std::vector<float>(5 * 16000, 1.0F));
    const std::vector<std::tuple<double, double, std::string>> cases{
        {3.0, 3.0, "embedSpan: empty span [3.0s, 3.0s)"},
        {3.0, 2.5, "embedSpan: empty span [3.0s, 2.5s)"},
        {6.0, 7.0, "embedSpan: empty span [6.0s, 7.0s)"}};
    for (const auto& [start, end, message] : cases) {
        EXPECT_THAT([&] { (void)instance.embedSpan(ones, start, end); },
                    ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: " + message)));
    }
    EXPECT_THAT([&] { (void)instance.embedSpan(ones, std::nan(""), 1.0); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: embedSpan start is not a sample position (nan)")));
}

}  // namespace
}  // namespace sonalith
