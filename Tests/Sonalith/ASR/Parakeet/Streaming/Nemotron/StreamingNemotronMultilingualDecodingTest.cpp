// The chunk pipeline and its decode paths end to end through the runtime: every layout gives
// the same tokens and timings, the speculative windows count up, a failed chunk retried gives
// the clean run's result, and the level gate skips quiet stretches.
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/MultilingualTestSupport.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith::testing {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Manager = StreamingNemotronMultilingualAsrManager;
using testsupport::MultilingualSetOptions;
using testsupport::ScopedEnvironment;
using Frames = std::vector<std::pair<int64_t, int64_t>>;

// Bundles what one decode yields. The defaulted == compares text, the (token, frame) timings and
// the stats member by member, so a single EXPECT_EQ checks all three together.
struct Transcript {
    std::string text;
    Frames timings;
    Manager::DecodeStats stats;
    bool operator==(const Transcript&) const = default;
};

// Lets gtest print a failed Transcript comparison as text plus counts rather than raw bytes.
// Argument-dependent lookup finds it because it sits in the same namespace as Transcript.
void PrintTo(const Transcript& t, std::ostream* os) { *os << t.text << " (" << t.timings.size() << " timings, " << t.stats.tokenCount << " tokens)"; }

// Tones: a word at frame 3 (the fourth frame of the first window), a burst at frame 9 (ten
// tokens at one frame, five of them tags), a word at frame 20 of the second chunk.
std::vector<float> layoutClip() { return multilingualClip(tonesAt({{3, 60}, {9, 125}, {20, 66}}), 2); }

// Feeds the whole clip, then finishes, so audio left over from a partial chunk is decoded too.
// Stats are read only after finish, so they describe the completed decode. An empty clip, as used
// after a failure, decodes only audio that is already buffered.
Transcript run(Manager& recognizer, const std::vector<float>& clip) {
    recognizer.process(clip);
    const auto result = recognizer.finishWithTokenTimings();
    return {result.text, timedFrames(result.timings), recognizer.lastDecodeStats()};
}

// Every layout must equal this one value, stats included, so a path that drops, reorders or
// retimes any token fails the whole comparison. Timing frames count from the stream start: the
// word in the second chunk sits at frame 20, which is frame 6 of a 14-frame chunk.
const Transcript kExpected{"hello t12996 t12997 t12998 t12999 t13000 world",
                           {{60, 3}, {12996, 9}, {12997, 9}, {12998, 9}, {12999, 9}, {13000, 9}, {66, 20}},
                           {13, "en", 2}};

// Each case loads a fresh recogniser, so no stream state or counters carry over from one layout to
// the next. The case name is attached to each failure.
TEST(MultilingualDecoding, everyLayoutGivesTheSameTokensAndTimings) {
    struct Case {
        const char* name;
        MultilingualSetOptions options;
    };
    // The options choose which decode models are written: the bare decoder and joint, one fused
    // model, an fp16 encoder projection, a batched joint of window 8, 4 or 1, or a stateful
    // encoder.
    const std::vector<Case> cases{
        {"bare", {}},
        {"B1", {.writeDecoder = false, .writeJoint = false, .writeDecoderJoint = true}},
        {"B2", {.writeDecoder = false, .writeJoint = false, .writeDecoderJointArgmax = true}},
        {"B3B1", {.writeDecoder = false, .writeJoint = false, .writeDecoderJointNoEncProj = true}},
        {"B3B1half", {.encoderProjType = "fp16", .writeDecoder = false, .writeJoint = false, .writeDecoderJointNoEncProj = true}},
        {"speculativeBare", {.batchedJointK = 8}},
        {"speculativeB2", {.writeDecoderJointArgmax = true, .batchedJointK = 8}},
        {"speculativeHalf", {.encoderProjType = "fp16", .writeDecoderJointNoEncProj = true, .batchedJointK = 4, .batchedLogitsType = "fp16"}},
        {"speculativeK1", {.batchedJointK = 1}},
        {"stateful", {.statefulEncoder = true, .writeDecoderJoint = true}},
    };
    for (const Case& c : cases) {
        auto loaded = loadMultilingual(c.options);
        EXPECT_EQ(run(*loaded->recognizer, layoutClip()), kExpected) << c.name;
    }
}

// One loaded recogniser serves every setting. The test therefore relies on these variables being
// read while processing, not at load time, because the speculative counter is expected to react
// without a reload.
TEST(MultilingualDecoding, switchesKeepTheResult) {
    auto loaded = loadMultilingual({.batchedJointK = 8});
    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"SONALITH_ENABLE_SMART_SPECULATIVE", "FALSE"}, {"SONALITH_ENABLE_SMART_SPECULATIVE", "No"},
             {"SONALITH_DISABLE_TOKEN_PREALLOC", "0"}, {"SONALITH_DISABLE_TRIPLE_STAGE", "0"}}) {
        // The variable is set only for this iteration and restored when the loop body ends.
        ScopedEnvironment variable(name, value);
        const auto before = loaded->recognizer->counters().specWindowsTotal;
        EXPECT_EQ(run(*loaded->recognizer, layoutClip()), kExpected) << name << "=" << value;
        // Both "FALSE" and "No" must count as off. The two other switches, set to "0", must leave
        // speculation running.
        const bool speculativeOff = std::string(name) == "SONALITH_ENABLE_SMART_SPECULATIVE";
        // With speculation off, specWindowsTotal must not move; otherwise it must grow. The
        // comparison is therefore true exactly for the speculative switch.
        EXPECT_EQ(loaded->recognizer->counters().specWindowsTotal == before, speculativeOff) << name << "=" << value;
        // Reset clears the stream between runs, so the next run starts again at frame 0 and can
        // meet the same expected timings.
        quietly([&] { loaded->recognizer->reset(); });
    }
}

// With K = 8 and 14 frames per chunk, windows start at frames 0 and 8. In the second chunk, the
// window at 0 hits the tone at 3, and decoding resumes with windows at 4 and 12. That gives totals
// of 2 + 3 = 5 windows, 4 of them all blank and 1 hit.
TEST(MultilingualDecoding, speculativeWindowsAddUp) {
    auto loaded = loadMultilingual({.batchedJointK = 8});
    auto& r = *loaded->recognizer;
    r.process(multilingualClip({}, 1));  // 14 blank frames: windows at 0 and 8
    auto counters = r.counters();
    EXPECT_EQ(counters.specWindowsTotal, 2);
    EXPECT_EQ(counters.specWindowsAllBlank, 2);
    r.process(multilingualClip(tonesAt({{3, 60}}), 1));  // hit at 3, then windows at 4 and 12
    counters = r.counters();
    EXPECT_EQ(counters.specWindowsTotal, 5);
    EXPECT_EQ(counters.specWindowsAllBlank, 4);
    EXPECT_EQ(counters.specWindowsHitNonBlank, 1);
    // Every window ends either all blank or on a hit, so the two counters must sum to the total.
    EXPECT_EQ(counters.specWindowsTotal, counters.specWindowsAllBlank + counters.specWindowsHitNonBlank);
    // The tone at frame 3 of the second process call is timed at 17 = 14 + 3, because frames keep
    // counting across calls.
    EXPECT_EQ(timedFrames(r.finishWithTokenTimings().timings), (Frames{{60, 17}}));
}

TEST(MultilingualDecoding, failedChunkRetriedGivesTheCleanResult) {
    // The probe at frame 22 shows the cache length the encoder got for the second chunk.
    const auto clip = multilingualClip(tonesAt({{2, 60}, {8, 106}, {20, 66}, {22, 127}}), 2);
    // The three options exercise the bare, speculative and stateful-encoder paths, and each must
    // roll back the failed chunk the same way.
    for (const auto& options : std::vector<MultilingualSetOptions>{{}, {.batchedJointK = 8}, {.statefulEncoder = true}}) {
        auto clean = loadMultilingual(options);
        // The clean recogniser is a separate instance, so its result is the reference for the
        // faulty one.
        const Transcript expected = run(*clean->recognizer, clip);
        // Checks that the clean run actually reached the probe, so the comparison covers the
        // second chunk's encoder cache.
        EXPECT_EQ(expected.text, "hello good world t1002");

        auto faulty = loadMultilingual(options);
        auto& r = *faulty->recognizer;
        std::vector<std::string> partials;
        r.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        r.setPromptId(99);  // the band-106 onset fails the prediction half-way through chunk 1
        // After the throw, no partial transcript, timing or callback may remain, so tokens decoded
        // before the failure point were not published.
        EXPECT_THROW(r.process(clip), ml::ModelError);
        EXPECT_EQ(r.getPartialTranscript(), "");
        EXPECT_TRUE(r.getTokenTimings().empty());
        EXPECT_TRUE(partials.empty());
        r.setPromptId(0);
        // No new audio is given, so the whole clip must still be buffered; the retry must
        // reproduce the clean transcript exactly.
        EXPECT_EQ(run(r, {}), expected);
        // A count of 2 for a two-chunk clip shows that the failed attempt was not counted on top
        // of the retry.
        EXPECT_EQ(r.counters().chunkCount, 2);
    }
}

// Each case removes one named output, or every usable decode model. The error must arrive as an
// ASRError whose message is the prefix plus the stage that failed.
TEST(MultilingualDecoding, missingOutputsAndMissingPathsFailWithTheirDetail) {
    struct Case {
        const char* name;
        MultilingualSetOptions options;
        std::string detail;
    };
    // omitOutputIn limits the removal to the named model. The batched joint therefore keeps
    // working, and the failure surfaces in the step whose message begins with "Drain".
    const std::vector<Case> cases{
        {"noPath", {.writeEncoderProj = false, .writeDecoder = false, .writeJoint = false, .writeDecoderJointNoEncProj = true},
         "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint"},
        {"B3B1", {.writeDecoder = false, .writeJoint = false, .writeDecoderJointNoEncProj = true, .omitOutput = "h_out"},
         "B3+B1 fused decoder_joint_noencproj failed"},
        {"B2", {.writeDecoder = false, .writeJoint = false, .writeDecoderJointArgmax = true, .omitOutput = "c_out"},
         "Triple-fused decoder_joint_argmax failed"},
        {"B1", {.writeDecoder = false, .writeJoint = false, .writeDecoderJoint = true, .omitOutput = "h_out"}, "Fused decoder_joint failed"},
        {"decoder", {.omitOutput = "decoder_out"}, "Decoder failed"},
        {"joint", {.omitOutput = "logits"}, "Joint failed"},
        {"speculativeDecoder", {.batchedJointK = 8, .omitOutput = "c_out"}, "Speculative decoder failed"},
        {"speculativeJoint", {.batchedJointK = 8, .omitOutput = "logits"}, "Speculative joint_noencproj_batched failed"},
        {"drainB3B1", {.writeDecoderJointNoEncProj = true, .batchedJointK = 8, .omitOutput = "c_out", .omitOutputIn = {"decoder_joint_noencproj"}},
         "Drain B3+B1 failed"},
        {"drainB2", {.writeDecoderJointArgmax = true, .batchedJointK = 8, .omitOutput = "token_id", .omitOutputIn = {"decoder_joint_argmax"}},
         "Drain B2 failed"},
        {"drainB1", {.writeDecoderJoint = true, .batchedJointK = 8, .omitOutput = "logits", .omitOutputIn = {"decoder_joint"}}, "Drain B1 failed"},
        {"drainJoint", {.batchedJointK = 8, .omitOutput = "logits", .omitOutputIn = {"joint"}}, "Drain joint failed"},
    };
    for (const Case& c : cases) {
        auto loaded = loadMultilingual(c.options);
        // StrEq requires the exact message, and ThrowsMessage requires the ASRError type, so a
        // model error that escapes without being wrapped fails the case.
        EXPECT_THAT([&] { loaded->recognizer->process(layoutClip()); }, ThrowsMessage<ASRError>(StrEq("ASR processing failed: " + c.detail)))
            << c.name;
    }
}

// Each parameter carries a case name, an output alteration and the exact message expected.
class MultilingualBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(MultilingualBrokenOutput, failsInsteadOfReadingIt) {
    std::unique_ptr<LoadedMultilingual> loaded;
    {
        // The alteration is active only while the set loads, yet processing is still expected to
        // fail. The altered output therefore stays with the loaded models.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        loaded = loadMultilingual({});
    }
    EXPECT_THAT([&] { loaded->recognizer->process(layoutClip()); }, ThrowsMessage<ASRError>(StrEq(GetParam().message)));
}

// The instance name comes from each case's name. The empty decoder_out case expects a length check
// naming 0 values against a minimum of 1.
INSTANTIATE_TEST_SUITE_P(
    Table, MultilingualBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{"integerEncoded",
                                      {.name = "encoded", .dtype = "int32"},
                                      "ASR processing failed: \"encoded\" must be Float32 or Float16 (got Int32)"},
        testsupport::BrokenOutputCase{"integerLogits",
                                      {.name = "logits", .dtype = "int32"},
                                      "ASR processing failed: \"logits\" must be Float32 or Float16 (got Int32)"},
        testsupport::BrokenOutputCase{
            "emptyDecoderOut",
            {.name = "decoder_out", .length = 0},
            "ASR processing failed: Decoder failed: model output \"decoder_out\" holds 0 values, "
            "expected at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultilingualDecoding, prefetchOrNotTheEncoderAdvancesOncePerChunk) {
    // Probes in chunks 2 and 3: tokens 1002 and 1003 whether a chunk was encoded ahead or not.
    const auto clip = multilingualClip(tonesAt({{1, 60}, {16, 127}, {30, 127}, {33, 66}}), 3);
    struct Case {
        const char* name;
        MultilingualSetOptions options;
        const char* disableTripleStage;
    };
    for (const Case& c : std::vector<Case>{{"prefetch", {}, nullptr},
                                           {"switchedOff", {}, "0"},
                                           {"stateful", {.statefulEncoder = true}, nullptr},
                                           {"noTimeCacheOut", {.omitCacheTimeOut = true}, nullptr},
                                           {"speculative", {.batchedJointK = 8}, nullptr}}) {
        // A null value unsets the variable, so only the "switchedOff" case sets it, to "0".
        ScopedEnvironment variable("SONALITH_DISABLE_TRIPLE_STAGE", c.disableTripleStage);
        auto loaded = loadMultilingual(c.options);
        const Transcript t = run(*loaded->recognizer, clip);
        EXPECT_EQ(t.text, "hello t1002 t1003 world") << c.name;
        // Identical tokens and timings in every case show that encoding a chunk ahead never
        // advances the encoder a second time for that chunk.
        EXPECT_EQ(t.timings, (Frames{{60, 1}, {1002, 16}, {1003, 30}, {66, 33}})) << c.name;
    }
}

TEST(MultilingualDecoding, failedLookAheadIsLoggedAndTheDecodedChunkKept) {
    auto loaded = loadMultilingual();
    auto& r = *loaded->recognizer;
    r.setPromptId(98);  // the encoder fails for the second chunk, ahead of time and in turn
    const auto clip = multilingualClip(tonesAt({{2, 60}, {20, 127}, {24, 106}}), 2);
    LogRecorder log("NemotronMultilingualStreaming");
    // The look-ahead failure is only logged; the same chunk's failure when its turn comes is the
    // one that throws.
    EXPECT_THROW(quietly([&] { r.process(clip); }), ml::ModelError);
    // Prompt 98's tag id lies past the vocabulary: its one-hot scores are all zero and token 0 wins.
    EXPECT_EQ(r.getPartialTranscript(), "b0 hello");
    // ASSERT stops the test before lines()[0] could read an empty log.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith("WARN Prefetch of the next chunk failed ("));
    r.setPromptId(0);
    // With the prompt restored, finishing without new audio decodes only the second chunk. t1002
    // shows that its encoder advanced once despite the failed look-ahead.
    const Transcript t = run(r, {});
    EXPECT_EQ(t.text, "b0 hello t1002 good");
    EXPECT_EQ(t.stats.processedChunks, 2);
}

// Each variant changes the encoder's output. The checks cover element type, rank, and the [1, T,
// 640] encoder_proj shape for a 14-frame chunk.
TEST(MultilingualDecoding, encoderOutputsOfAnotherKindAreRefused) {
    struct Case {
        const char* name;
        MultilingualSetOptions options;
        std::string message;
    };
    const std::vector<Case> cases{
        {"int32", {.encodedVariant = "int32"}, "ASR processing failed: \"encoded\" must be Float32 or Float16 (got Int32)"},
        {"rank2", {.encodedVariant = "rank2"}, "ASR processing failed: Encoder output \"encoded\" must have rank 3 (got rank 2)"},
        {"proj512", {.writeDecoderJointNoEncProj = true, .encodedVariant = "proj512"},
         "ASR processing failed: Encoder output \"encoder_proj\" must be [1, T, 640] for 14 frames"},
    };
    for (const Case& c : cases) {
        auto loaded = loadMultilingual(c.options);
        EXPECT_THAT([&] { loaded->recognizer->process(layoutClip()); }, ThrowsMessage<ASRError>(StrEq(c.message))) << c.name;
    }
}

TEST(MultilingualDecoding, halfPrecisionLogitsAllMinusInfinityDecodeToBlank) {
    // Every fp16 logit is minus infinity, so no token ever beats blank.
    auto loaded = loadMultilingual({.batchedJointK = 8, .batchedLogitsType = "fp16", .batchedLogitsAllMinusInfinity = true});
    std::vector<std::string> partials;
    loaded->recognizer->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const Transcript t = run(*loaded->recognizer, layoutClip());
    EXPECT_EQ(t.text, "");
    EXPECT_EQ(t.stats.tokenCount, 0);
    EXPECT_TRUE(partials.empty());  // chunks that end every frame on blank call nothing
    const auto counters = loaded->recognizer->counters();
    EXPECT_EQ(counters.specWindowsAllBlank, counters.specWindowsTotal);
    // Two chunks with windows at frames 0 and 8 give 4 windows, and every one ends all blank.
    EXPECT_EQ(counters.specWindowsTotal, 4);
}

TEST(MultilingualDecoding, chunkWithoutEncoderFramesDecodesNothingButCounts) {
    // The encoder yields zero frames, yet both chunks must still count as processed and produce no
    // text or callback.
    auto loaded = loadMultilingual({.encodedVariant = "noFrames"});
    int calls = 0;
    loaded->recognizer->setPartialCallback([&](const std::string&) { ++calls; });
    const Transcript t = run(*loaded->recognizer, layoutClip());
    EXPECT_EQ(t.text, "");
    EXPECT_EQ(t.stats.processedChunks, 2);
    EXPECT_EQ(calls, 0);
}

// Unlike an all-blank chunk, a chunk that emits only tags calls the callback once, with empty
// text. Tags appear in neither the text nor the timings.
TEST(MultilingualDecoding, chunkThatEmitsOnlyTagsCallsTheCallback) {
    testsupport::TemporaryDirectory directory;
    testsupport::writeMultilingualSet(directory.path());
    // With band 60 counted as a tag as well, the onset emits the prompt's tag and 60: no text.
    auto metadata = nlohmann::json::parse(testsupport::readFile(directory.path() / "metadata.json"));
    // Loading from the edited folder directly, rather than through loadMultilingual, makes the
    // patched tag list take effect.
    metadata["lang_tag_token_ids"].push_back(60);
    testsupport::writeFile(directory.path() / "metadata.json", metadata.dump());
    Manager recognizer;
    quietly([&] { recognizer.loadModels(directory.path()); });
    std::vector<std::string> partials;
    recognizer.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const Transcript t = run(recognizer, multilingualClip(tonesAt({{2, 60}}), 1));
    EXPECT_EQ(partials, std::vector<std::string>{""});
    EXPECT_EQ(t.text, "");
    EXPECT_TRUE(t.timings.empty());
    // The stats show two tokens emitted (the prompt's tag and 60) over one processed chunk.
    EXPECT_EQ(t.stats, (Manager::DecodeStats{2, "en", 1}));
}

// Loud, quiet, quiet, quiet, loud: decoded, decoded, skipped, skipped, decoded; chunk by chunk
// or in one call, where every look-ahead is taken and the quiet ones are not encoded ahead.
bool gateScenarioHolds(bool oneCall) {
    // The late tone at frame 6 of the fifth chunk must be timed at 4 × 14 + 6 = 62, so skipped
    // chunks still advance the frame count.
    auto loaded = loadMultilingual();
    auto& r = *loaded->recognizer;
    const auto loud = multilingualClip(tonesAt({{5, 60}}), 1);
    const auto quiet = multilingualClip({}, 1);
    const auto late = multilingualClip(tonesAt({{6, 66}}), 1);
    std::vector<float> all;
    // The same five chunks are either concatenated into one buffer or fed one call at a time.
    for (const auto* chunk : {&loud, &quiet, &quiet, &quiet, &late}) {
        if (oneCall) all.insert(all.end(), chunk->begin(), chunk->end());
        if (!oneCall) r.process(*chunk);
    }
    if (oneCall) r.process(all);
    const auto counters = r.counters();
    const auto result = r.finishWithTokenTimings();
    // The check returns a bool instead of using EXPECT, because it runs in a child process whose
    // exit code carries the verdict.
    const bool ok = counters.chunkCount == 5 && counters.vadSkipCount == 2 && r.lastDecodeStats().processedChunks == 3 &&
                    result.text == "hello world" && timedFrames(result.timings) == Frames{{60, 5}, {66, 62}};
    // The diagnostic goes to stderr, which the empty matcher in EXPECT_EXIT accepts whatever it
    // contains.
    if (!ok) std::fprintf(stderr, "chunks %ld skipped %ld text '%s'\n", long(counters.chunkCount), long(counters.vadSkipCount), result.text.c_str());
    return ok;
}

// The gate settings are read once per process, so the scenario runs in a child process.
void runGateScenario() {
    ::setenv("SONALITH_VAD_RMS_THRESHOLD", "0.01", 1);
    ::setenv("SONALITH_VAD_HANGOVER_CHUNKS", "2", 1);
    // Both feeding modes run in one child under the same gate settings, and the exit code is 0
    // only if both hold.
    std::exit(gateScenarioHolds(false) && gateScenarioHolds(true) ? 0 : 1);
}

TEST(MultilingualDecodingDeathTest, levelGateSkipsQuietStretchesAndKeepsTheTimeLine) {
    // The threadsafe style re-executes the test binary for the child, so the variables set there
    // reach a freshly started process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runGateScenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sonalith::testing
