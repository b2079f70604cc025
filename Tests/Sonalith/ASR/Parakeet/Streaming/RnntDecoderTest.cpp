/*
 * Exercises RnntDecoder::decodeWithEOU, which walks encoder frames through the prediction and
 * joint models and reports token ids, their frames and whether end of utterance was seen. Each
 * fixture call writes a small EOU model set whose encoder channels carry a band, a loud flag and
 * an onset flag, then loads its decoder and joint models, plus the fused model when asked. Tests
 * follow the h and c state and lastToken across chunks and show that a blank or a failed chunk
 * leaves the state storage untouched. Others cover frame ranges, strided inputs and the errors for
 * missing or malformed model outputs.
 */
#include "Sonalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;
using testsupport::EouSetLatency;
using testsupport::EouSetOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// One encoder frame as the tiny encoder writes it: a band (token id), loud, onset.
struct EouFrame {
    float band;
    bool loud;
    bool onset;
};
// Neither loud nor an onset; in the tests below such a frame ends decoding with end of utterance.
constexpr EouFrame kQuiet{0, false, false};
// A tone starts a sound and decodes to its band as the token; held continues a sound and yields
// blank.
EouFrame tone(int band) { return {float(band), true, true}; }
EouFrame held(int band) { return {float(band), true, false}; }

// [1, 3, T] with the given strides (dense when empty).
MultiArray eouEncoderOutput(const std::vector<EouFrame>& frames, std::vector<int64_t> strides = {}) {
    // Channels 0, 1 and 2 of each time step hold band, loud and onset as floats.
    const std::vector<int64_t> shape{1, 3, int64_t(frames.size())};
    MultiArray array = strides.empty() ? MultiArray(shape, MultiArrayDataType::Float32)
                                       : MultiArray(shape, MultiArrayDataType::Float32, strides);
    // Writes go through setValue with a full index, so custom strides decide where each element
    // lands.
    for (int64_t t = 0; t < int64_t(frames.size()); ++t) {
        const EouFrame& f = frames[size_t(t)];
        const float values[3] = {f.band, f.loud ? 1.0f : 0.0f, f.onset ? 1.0f : 0.0f};
        for (int64_t c = 0; c < 3; ++c) {
            const int64_t index[3] = {0, c, t};
            array.setValue(index, values[c]);
        }
    }
    return array;
}

// Decoders over tiny sets written once per program, one folder per set of options.
class RnntDecoderTest : public ::testing::Test {
protected:
    static RnntDecoder decoder(const EouSetOptions& options = {}, bool fused = false) {
        // The counter gives every call its own numbered folder, even for equal options, so no two
        // decoders share files; the static directory lasts for the whole test program.
        const fs::path folder = directory().path() / std::to_string(counter()++);
        testsupport::writeEouSet(folder, EouSetLatency::ms1280, options);
        auto load = [&](const char* name) { return std::shared_ptr<const ml::Model>(ml::Model::load(folder / name)); };
        // Passing nullptr keeps the decoder on the separate decoder and joint models;
        // usesFusedModel reports which path was built.
        return RnntDecoder(load("decoder.mlmodelc"), load("joint_decision.mlmodelc"),
                           fused ? load("decoder_joint_decision_fused.mlmodelc") : nullptr);
    }
    static testsupport::TemporaryDirectory& directory() {
        static testsupport::TemporaryDirectory instance;
        return instance;
    }
    static int& counter() {
        static int value = 0;
        return value;
    }
};

class RnntDecoderPaths : public RnntDecoderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RnntDecoderPaths, emitsTokensAtTheirFramesAndStopsAtTheEndOfUtterance) {
    RnntDecoder rnnt = decoder({}, GetParam());
    EXPECT_EQ(rnnt.usesFusedModel(), GetParam());
    // 16 exceeds the five frames, so all are in range; held(60) at frame 1 yields blank, and the
    // quiet frame at index 3 ends decoding before tone(72).
    const auto result = rnnt.decodeWithEOU(eouEncoderOutput({tone(60), held(60), tone(66), kQuiet, tone(72)}), 0, 0, 16);
    EXPECT_THAT(result.tokenIds, ElementsAre(60, 66));
    EXPECT_THAT(result.tokenFrames, ElementsAre(0, 2));
    EXPECT_TRUE(result.eouDetected);
    EXPECT_EQ(rnnt.lastToken(), 66);
    // Each accepted step's state is the one after feeding the previous token: h = h / 2 + fed,
    // so blank (1026) then 60; c counts the steps.
    EXPECT_FLOAT_EQ(float(rnnt.hState()[0]), 1026.0f / 2 + 60);
    EXPECT_FLOAT_EQ(float(rnnt.cState()[0]), 2.0f);
}

INSTANTIATE_TEST_SUITE_P(ReferenceAndFused, RnntDecoderPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fused" : "reference"; });

TEST_F(RnntDecoderTest, endOfUtteranceFirstLeavesTheStateAlone) {
    RnntDecoder rnnt = decoder();
    const MultiArray h = rnnt.hState();
    // End of utterance on the first frame accepts no model output, so h keeps its storage and
    // lastToken stays blank.
    const auto result = rnnt.decodeWithEOU(eouEncoderOutput({kQuiet, tone(60)}), 0, 0, std::nullopt);
    EXPECT_THAT(result.tokenIds, IsEmpty());
    EXPECT_TRUE(result.eouDetected);
    EXPECT_TRUE(rnnt.hState().sharesStorageWith(h));
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
}

TEST_F(RnntDecoderTest, aBlankLeavesTheStateExactlyAsItWas) {
    RnntDecoder rnnt = decoder();
    rnnt.decodeWithEOU(eouEncoderOutput({tone(60)}), 0, 0, std::nullopt);
    const MultiArray h = rnnt.hState();
    const MultiArray c = rnnt.cState();
    // After the first chunk lastToken is 60; the held frames give blank, and both states remain
    // the very same storage rather than copies.
    const auto result = rnnt.decodeWithEOU(eouEncoderOutput({held(60), held(60)}), 0, 0, std::nullopt);
    EXPECT_THAT(result.tokenIds, IsEmpty());
    EXPECT_FALSE(result.eouDetected);
    EXPECT_TRUE(rnnt.hState().sharesStorageWith(h));
    EXPECT_TRUE(rnnt.cState().sharesStorageWith(c));
    EXPECT_EQ(rnnt.lastToken(), 60);
}

// The prediction network depends on the state alone: once it has run for a state, blank frames
// and later chunks reuse its outputs, so a decoder that fails at random is not run again.
TEST_F(RnntDecoderTest, theDecoderRunsOncePerState) {
    // With half of all decoder runs failing, up to 400 retries get one full pass (all failing has
    // chance 0.5^400); four more 64-frame chunks without any error then show the stored decoder
    // output is reused instead of the model being run again.
    RnntDecoder rnnt = decoder({.decoderFailureProbability = 0.5f});
    const MultiArray blanks = eouEncoderOutput(std::vector<EouFrame>(64, held(60)));
    bool decoded = false;
    for (int attempt = 0; attempt < 400 && !decoded; ++attempt) {
        try {
            rnnt.decodeWithEOU(blanks, 0, 0, std::nullopt);
            decoded = true;
        } catch (const ml::ModelError&) {
        }
    }
    ASSERT_TRUE(decoded);
    for (int chunk = 0; chunk < 4; ++chunk) {
        EXPECT_THAT(rnnt.decodeWithEOU(blanks, 0, 0, std::nullopt).tokenIds, IsEmpty());
    }
}

TEST_F(RnntDecoderTest, aFrameTakesAtMostTwoSymbols) {
    // jointEmitsFollower makes the joint answer 61 after emitting 60 on the same frame; both land
    // on frame 1 and no more follow from it.
    RnntDecoder rnnt = decoder({.jointEmitsFollower = true});
    const auto result = rnnt.decodeWithEOU(eouEncoderOutput({held(1), tone(60), held(60)}), 0, 0, std::nullopt);
    EXPECT_THAT(result.tokenIds, ElementsAre(60, 61));
    EXPECT_THAT(result.tokenFrames, ElementsAre(1, 1));
}

struct RangeCase {
    const char* name;
    int skipFrames;
    // nullopt means every frame up to T is decoded.
    std::optional<int> validOutLen;
    std::vector<int> frames;
};

class RnntDecoderRange : public RnntDecoderTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RnntDecoderRange, decodesFramesFromSkipToTheValidLength) {
    RnntDecoder rnnt = decoder();
    const std::vector<EouFrame> frames{tone(60), tone(66), tone(72), tone(78), tone(84), tone(90)};
    // Both offsets give the same list, so reported frames do not move with timeOffset; resetState
    // is needed because a tone of the band just emitted yields nothing, as
    // resetStateStartsTheStreamAfresh shows.
    for (const int timeOffset : {0, 37}) {
        rnnt.resetState();
        const auto result = rnnt.decodeWithEOU(eouEncoderOutput(frames), timeOffset, GetParam().skipFrames, GetParam().validOutLen);
        EXPECT_EQ(result.tokenFrames, GetParam().frames);
        EXPECT_FALSE(result.eouDetected);
    }
}

// A valid length above T is clamped (16 over six frames gives all six), skip counts from frame 0,
// and a skip at or past the valid length leaves no frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, RnntDecoderRange,
    ::testing::Values(RangeCase{"all", 0, std::nullopt, {0, 1, 2, 3, 4, 5}}, RangeCase{"validFour", 0, 4, {0, 1, 2, 3}},
                      RangeCase{"validBeyond", 0, 16, {0, 1, 2, 3, 4, 5}},
                      RangeCase{"skipCountsFromFrameZero", 2, 4, {2, 3}}, RangeCase{"skipAtEnd", 6, 16, {}},
                      RangeCase{"skipBeyondValid", 5, 4, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RnntDecoderTest, skippedFramesRunNoModel) {
    // With every joint call failing, a result without an exception shows that skipping both frames
    // runs neither model.
    RnntDecoder rnnt = decoder({.jointFailureProbability = 1.0f});
    const auto result = rnnt.decodeWithEOU(eouEncoderOutput({tone(60), tone(66)}), 0, 2, std::nullopt);
    EXPECT_THAT(result.tokenIds, IsEmpty());
    EXPECT_FALSE(result.eouDetected);
}

TEST_F(RnntDecoderTest, readsNonContiguousEncoderOutputsThroughTheirStrides) {
    const std::vector<EouFrame> frames{tone(60), held(60), tone(66), tone(72), kQuiet};
    const auto dense = decoder().decodeWithEOU(eouEncoderOutput(frames), 0, 0, std::nullopt);
    // Time-major storage, and rows padded to 8 elements.
    for (const auto& strides : {std::vector<int64_t>{15, 1, 3}, std::vector<int64_t>{24, 8, 1}}) {
        // For shape [1, 3, 5], strides {15, 1, 3} put (0, c, t) at 3t + c, time-major, and {24, 8,
        // 1} leave three unused elements after each five-value row.
        const MultiArray strided = eouEncoderOutput(frames, strides);
        ASSERT_FALSE(strided.isDense());
        // A fresh decoder per layout starts from the same state as the dense run, so the results
        // must match exactly.
        const auto result = decoder().decodeWithEOU(strided, 0, 0, std::nullopt);
        EXPECT_EQ(result.tokenIds, dense.tokenIds);
        EXPECT_EQ(result.tokenFrames, dense.tokenFrames);
        EXPECT_EQ(result.eouDetected, dense.eouDetected);
    }
    EXPECT_THAT(dense.tokenIds, ElementsAre(60, 66, 72));
}

TEST_F(RnntDecoderTest, aDecoderOutputOfSeveralStepsPassesItsLastStep) {
    // decoderSteps = 2 makes the decoder output hold two steps, yet decoding matches the
    // single-step set.
    RnntDecoder rnnt = decoder({.decoderSteps = 2});
    const auto result = rnnt.decodeWithEOU(eouEncoderOutput({tone(60), held(60), tone(66)}), 0, 0, std::nullopt);
    EXPECT_THAT(result.tokenIds, ElementsAre(60, 66));
}

TEST_F(RnntDecoderTest, resetStateStartsTheStreamAfresh) {
    RnntDecoder rnnt = decoder();
    const MultiArray frames = eouEncoderOutput({tone(60)});
    EXPECT_THAT(rnnt.decodeWithEOU(frames, 0, 0, std::nullopt).tokenIds, ElementsAre(60));
    // The repeated tone(60) follows lastToken 60 and emits nothing.
    EXPECT_THAT(rnnt.decodeWithEOU(frames, 0, 0, std::nullopt).tokenIds, IsEmpty());
    rnnt.resetState();
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
    // After the reset, h again has the fresh [1, 1, 640] shape.
    EXPECT_EQ(rnnt.hState().shape(), (std::vector<int64_t>{1, 1, 640}));
    EXPECT_THAT(rnnt.decodeWithEOU(frames, 0, 0, std::nullopt).tokenIds, ElementsAre(60));
}

// Failures strike at random steps; after each the state is what it was before the chunk, and
// the chunk finally decodes as it would have without them.
TEST_F(RnntDecoderTest, aFailedChunkChangesNoState) {
    // After each failed attempt h is the same storage as before the chunk and lastToken is still
    // the blank set by resetState; 20 rounds of up to 400 attempts make a joint failure all but
    // certain, which the final check demands.
    RnntDecoder rnnt = decoder({.jointFailureProbability = 0.2f});
    const MultiArray frames = eouEncoderOutput({tone(60), tone(66), tone(72), tone(78), tone(84), tone(90)});
    int failures = 0;
    for (int round = 0; round < 20; ++round) {
        rnnt.resetState();
        for (int attempt = 0; attempt < 400; ++attempt) {
            const MultiArray h = rnnt.hState();
            try {
                const auto result = rnnt.decodeWithEOU(frames, 0, 0, std::nullopt);
                EXPECT_THAT(result.tokenIds, ElementsAre(60, 66, 72, 78, 84, 90));
                break;
            } catch (const ml::ModelError&) {
                ++failures;
                EXPECT_TRUE(rnnt.hState().sharesStorageWith(h));
                EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
            }
        }
        // Each round must end in a successful decode that leaves lastToken at 90.
        EXPECT_EQ(rnnt.lastToken(), 90);
    }
    EXPECT_GT(failures, 0) << "the joint never failed; the test proved nothing";
}

struct MissingCase {
    const char* name;
    const char* output;
    bool fused;
};

class RnntDecoderMissing : public RnntDecoderTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(RnntDecoderMissing, namesTheMissingOutput) {
    // omitOutput drops the named output from the written model; the error names it and lastToken
    // stays blank.
    RnntDecoder rnnt = decoder({.omitOutput = GetParam().output}, GetParam().fused);
    EXPECT_THAT([&] { rnnt.decodeWithEOU(eouEncoderOutput({tone(60)}), 0, 0, std::nullopt); },
                ThrowsMessage<RnntDecoderError>(std::string("RNNT decoder missing expected output: ") + GetParam().output));
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RnntDecoderMissing,
    ::testing::Values(MissingCase{"decoder", "decoder", false}, MissingCase{"tokenId", "token_id", false},
                      MissingCase{"hOut", "h_out", false}, MissingCase{"cOut", "c_out", false},
                      MissingCase{"fusedTokenId", "token_id", true}, MissingCase{"fusedHOut", "h_out", true},
                      MissingCase{"fusedCOut", "c_out", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RnntBrokenOutputCase {
    const char* name;
    testsupport::OutputAlteration alteration;
    bool fused;
    const char* message;
};
// gtest calls this when printing a parameter, so failures show the case name.
void PrintTo(const RnntBrokenOutputCase& c, std::ostream* out) { *out << c.name; }
class RnntDecoderBrokenOutput : public RnntDecoderTest, public ::testing::WithParamInterface<RnntBrokenOutputCase> {};

// A state shorter than the decoder's would go back in as the next step's input.
TEST_P(RnntDecoderBrokenOutput, isRefusedBeforeItIsRead) {
    // The alteration is active only while the set is written and loaded; the optional lets the
    // decoder outlive that scope, so decoding runs after the alteration is undone.
    std::optional<RnntDecoder> rnnt;
    {
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        rnnt.emplace(decoder({}, GetParam().fused));
    }
    EXPECT_THAT([&] { rnnt->decodeWithEOU(eouEncoderOutput({tone(60)}), 0, 0, std::nullopt); },
                ThrowsMessage<RnntDecoderError>(::testing::StrEq(GetParam().message)));
    EXPECT_EQ(rnnt->lastToken(), RnntDecoder::blankId);
}

// A short state is refused with its length against the 640 required, and a float token_id or an
// integer decoder output is refused by dtype, on both paths where listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RnntDecoderBrokenOutput,
    ::testing::Values(
        RnntBrokenOutputCase{
            "shortHOut",
            {.name = "h_out", .length = 100},
            false,
            "RNNT decoder got an unusable output: model output \"h_out\" holds 100 values, expected at least 640"},
        RnntBrokenOutputCase{
            "floatTokenId",
            {.name = "token_id", .dtype = "fp32"},
            false,
            "RNNT decoder got an unusable output: model output \"token_id\" is Float32, expected Int32"},
        RnntBrokenOutputCase{
            "integerDecoder",
            {.name = "decoder", .dtype = "int32"},
            false,
            "RNNT decoder got an unusable output: model output \"decoder\" is Int32, expected Float32 or Float16"},
        RnntBrokenOutputCase{
            "fusedShortCOut",
            {.name = "c_out", .length = 100},
            true,
            "RNNT decoder got an unusable output: model output \"c_out\" holds 100 values, expected at least 640"},
        RnntBrokenOutputCase{
            "fusedFloatTokenId",
            {.name = "token_id", .dtype = "fp32"},
            true,
            "RNNT decoder got an unusable output: model output \"token_id\" is Float32, expected Int32"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rank-2 array is refused before any model runs, and the message prints its shape.
TEST_F(RnntDecoderTest, rejectsAnEncoderOutputThatIsNotOneByDByT) {
    RnntDecoder rnnt = decoder();
    EXPECT_THAT([&] { rnnt.decodeWithEOU(MultiArray({3, 4}, MultiArrayDataType::Float32), 0, 0, std::nullopt); },
                ThrowsMessage<RnntDecoderError>("RNNT decoder cannot read encoder output of shape [3, 4]: expected [1, D, T]"));
}

}  // namespace
}  // namespace sonalith
