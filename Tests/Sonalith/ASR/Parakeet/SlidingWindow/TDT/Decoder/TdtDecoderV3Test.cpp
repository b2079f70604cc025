/*
 * Drives TdtDecoderV3's greedy decodeWithTimings over scripted test models. The decoder's state
 * counts its own runs, and the joint answers each frame as the tdttest Frame built for it (token,
 * blank or toggle, with a duration bin and optional top-K candidates). Frames become an encoder
 * array through hiddenMajor or timeMajor, and a TdtDecoderState is decoded in place. The checks
 * read both the hypothesis and the state it leaves for the next window. Parameterised cases cover
 * the emission and frame-advance rules and the start frame; single tests cover degenerate windows,
 * errors, cancellation, the cached projection, language filtering through top-K, and V2's blank
 * id.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtTestModels.hpp"
#include "Sonalith/Shared/CancellationError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>

namespace sonalith {
namespace {

using ml::MultiArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using tdttest::kHiddenSize;
using tdttest::Frame;
using tdttest::token;
using tdttest::blank;
using tdttest::toggle;
using tdttest::hiddenMajor;
using tdttest::timeMajor;
using tdttest::TopK;
using tdttest::writeScriptedJoint;
using tdttest::writeCountingDecoder;

// Models shared by every test of the file, written once.
struct Models {
    // All bundles live under this directory, which exists as long as the shared Models.
    testsupport::TemporaryDirectory directory;
    std::shared_ptr<ml::Model> decoder;
    std::shared_ptr<ml::Model> joint;        // no top-K outputs
    std::shared_ptr<ml::Model> jointTopK;    // top-K pair
    std::shared_ptr<ml::Model> jointBadTopK; // top_k_ids as Float32

    // The counting decoder is written for two layers, matching the TdtDecoderState(2) that most
    // tests use. The start-frame test writes a one-layer decoder for its one-layer state.
    Models() {
        decoder = ml::Model::load(writeCountingDecoder(directory.path(), 2));
        joint = ml::Model::load(writeScriptedJoint(directory.path(), TopK::absent));
        jointTopK = ml::Model::load(writeScriptedJoint(directory.path(), TopK::pair));
        jointBadTopK = ml::Model::load(writeScriptedJoint(directory.path(), TopK::idsAsFloat));
    }
};

// A function-local static, so the bundles are written and loaded on first use and then reused by
// every test.
Models& models() {
    static Models shared;
    return shared;
}

// Sets the encoder hidden size to the small kHiddenSize of the test arrays. A default ASRConfig
// expects 1024 and is rejected, as failuresCarryTheirDetail shows.
ASRConfig testConfig(const std::function<void(TdtConfig&)>& change = {}) {
    ASRConfig config;
    config.encoderHiddenSize = kHiddenSize;
    if (change) {
        change(config.tdtConfig);
    }
    return config;
}

// Decoder runs since the state's arrays were last zeroed: the counting decoder adds 1 per run.
int decoderRuns(const TdtDecoderState& state) {
    // Element 0 of the hidden state holds the count, so a freshly zeroed state reads 0.
    return static_cast<int>(state.hiddenState[0]);
}

std::vector<Frame> repeat(Frame frame, int count) {
    return std::vector<Frame>(static_cast<size_t>(count), frame);
}

std::vector<Frame> concat(std::initializer_list<std::vector<Frame>> parts) {
    std::vector<Frame> frames;
    for (const auto& part : parts) {
        frames.insert(frames.end(), part.begin(), part.end());
    }
    return frames;
}

// One greedy-decoding scenario. tokens, timestamps and durations are what the hypothesis must
// record, and timeJump, lastToken and keepsCachedOutput are what the state must hold afterwards.
// decoderRuns counts the priming run of a fresh state plus one run per token fed.
struct DecodeCase {
    const char* name;
    std::vector<Frame> frames;
    std::function<void(TdtConfig&)> config;
    TdtDecodeOptions options;
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<int> durations;
    std::optional<int> timeJump;
    std::optional<int> lastToken;
    int decoderRuns;
    bool keepsCachedOutput;

    friend void PrintTo(const DecodeCase& value, std::ostream* out) { *out << value.name; }
};

// globalFrameOffset is added to recorded timestamps. lastChunkFinalisationRecordsTheLastFrameToken
// finds its token at local frame 3 and records 13 with offset 10.
TdtDecodeOptions lastChunk(int globalFrameOffset = 0) {
    TdtDecodeOptions options;
    options.isLastChunk = true;
    options.globalFrameOffset = globalFrameOffset;
    return options;
}

// Tokens whose global frame (offset plus local frame) is below the threshold are still fed to the
// decoder but are not recorded. With offset 90, the token at local frame 9 is global frame 99 and
// is dropped, while the token at frame 10 is recorded as 100.
TdtDecodeOptions emittingFrom(int threshold, int globalFrameOffset) {
    TdtDecodeOptions options;
    options.emitTokensAfterGlobalFrame = threshold;
    options.globalFrameOffset = globalFrameOffset;
    return options;
}

class TdtGreedyDecodingTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TdtGreedyDecodingTest, followsTheDecodingRules) {
    const auto& param = GetParam();
    TdtDecoderState state(2);
    const MultiArray hiddenArray = state.hiddenState;
    const MultiArray encoder = hiddenMajor(param.frames);
    const int frames = static_cast<int>(param.frames.size());

    TdtDecoderV3 decoder(testConfig(param.config));
    // Both frame counts equal the number of scripted frames, so the whole array is decodable.
    TdtHypothesis hypothesis = decoder.decodeWithTimings(encoder, frames, frames, *models().decoder,
                                                         *models().joint, state, param.options);

    EXPECT_EQ(hypothesis.ySequence, param.tokens);
    EXPECT_EQ(hypothesis.timestamps, param.timestamps);
    EXPECT_EQ(hypothesis.tokenDurations, param.durations);
    // The scripted joint gives each emitted token confidence 0.9, and the score is their sum, for
    // example 2.7 for three tokens.
    EXPECT_EQ(hypothesis.tokenConfidences, std::vector<float>(param.tokens.size(), 0.9f));
    EXPECT_FLOAT_EQ(hypothesis.score, 0.9f * static_cast<float>(param.tokens.size()));
    EXPECT_EQ(hypothesis.lastToken, param.lastToken);
    EXPECT_EQ(state.lastToken, param.lastToken);
    EXPECT_EQ(state.timeJump, param.timeJump);
    EXPECT_EQ(decoderRuns(state), param.decoderRuns);
    EXPECT_EQ(state.predictorOutput.has_value(), param.keepsCachedOutput);
    // The decoder wrote its state into the caller's own arrays, which the hypothesis shares.
    EXPECT_TRUE(state.hiddenState.sharesStorageWith(hiddenArray));
    ASSERT_TRUE(hypothesis.decState.has_value());
    EXPECT_TRUE(hypothesis.decState->hiddenState.sharesStorageWith(hiddenArray));
    // The counting decoder leaves the last fed token in cellState[0].
    if (param.lastToken) {
        EXPECT_EQ(state.cellState[0], *param.lastToken);
    }
}

// In blankBins, the bin-0 blank at frame 0 still advances one frame. The bin-3 blank at frame 1
// then jumps to frame 4, skipping both token(9) frames, and token 6 is recorded at frame 4 with
// duration 2. A second emission on the same frame gets duration 1. With maxSymbolsPerStep 2, two
// emissions on frame 0 move on to frame 2, not frame 1. In a non-last window, timeJump is the
// final position minus the frame count: blank(3) at frame 2 of 3 ends at 5, giving 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, TdtGreedyDecodingTest,
    ::testing::Values(
        DecodeCase{"freshStateStartsAtZeroAfterPriming", {token(5), blank(), blank()}, {}, {},
                   {5}, {0}, {1}, 0, 5, 2, true},
        DecodeCase{"blankBinsOfZeroAndThreeAdvanceOneAndThree",
                   {blank(0), blank(3), token(9), token(9), token(6, 2), blank(), blank()}, {}, {},
                   {6}, {4}, {2}, 0, 6, 2, true},
        DecodeCase{"secondTokenOnTheSameFrameGetsDurationOne", {token(5, 0), blank()}, {}, {},
                   {5, 5}, {0, 0}, {0, 1}, 0, 5, 3, true},
        DecodeCase{"symbolLimitTwoForcesAnExtraFrame", {token(5, 0), token(6), token(7), blank()},
                   [](TdtConfig& c) { c.maxSymbolsPerStep = 2; }, {},
                   {5, 5, 7}, {0, 0, 2}, {0, 1, 1}, 0, 7, 4, true},
        DecodeCase{"symbolLimitOneMovesEachEmissionOneFurtherButNotPastLast",
                   {token(5), token(6), token(7), token(8)}, [](TdtConfig& c) { c.maxSymbolsPerStep = 1; }, {},
                   {5, 7}, {0, 2}, {1, 1}, 0, 7, 3, true},
        DecodeCase{"tokenLimitEndsTheWindowUnrecordedAndUnfed",
                   {token(5), token(6), token(7, 2), blank(), blank(), blank()},
                   [](TdtConfig& c) { c.maxTokensPerChunk = 2; }, {},
                   {5, 6}, {0, 1}, {1, 1}, -2, 6, 3, true},
        DecodeCase{"tokensBeforeTheThresholdAreFedButNotRecorded",
                   concat({repeat(blank(), 9), {token(5), token(6), blank()}}), {}, emittingFrom(100, 90),
                   {6}, {100}, {1}, 0, 6, 3, true},
        DecodeCase{"tokenOnTheLastFrameIsDroppedInANonLastWindow", {blank(), blank(), blank(), toggle(5)}, {}, {},
                   {}, {}, {}, 0, std::nullopt, 1, true},
        DecodeCase{"lastChunkFinalisationRecordsTheLastFrameToken", {blank(), blank(), blank(), toggle(5)}, {},
                   lastChunk(10), {5}, {13}, {1}, std::nullopt, 5, 2, false},
        DecodeCase{"nonLastWindowLeavesHowFarItRanPastTheEnd", {blank(), blank(), blank(3)}, {}, {},
                   {}, {}, {}, 2, std::nullopt, 1, true},
        DecodeCase{"lastWindowLeavesNoTimeJumpOrCache", {blank(), blank(), blank(3)}, {}, lastChunk(),
                   {}, {}, {}, std::nullopt, std::nullopt, 1, false},
        DecodeCase{"negativeBinsCountAsZeroFrames", {token(5, 0), blank(0)},
                   [](TdtConfig& c) { c.durationBins = {-3, 1}; }, {},
                   {5, 5}, {0, 0}, {0, 1}, 0, 5, 3, true},
        DecodeCase{"lastChunkWithoutSymbolBudgetSkipsFinalisation", {blank(), blank(), blank(), toggle(5)},
                   [](TdtConfig& c) { c.maxSymbolsPerStep = 0; }, lastChunk(),
                   {}, {}, {}, std::nullopt, std::nullopt, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A start-frame scenario: the state's time jump, the two option values, and the frame where
// decoding must start.
struct StartCase {
    const char* name;
    std::optional<int> timeJump;
    int contextFrameAdjustment;
    std::optional<int> initialTimeIndexOverride;
    int firstFrame;

    friend void PrintTo(const StartCase& value, std::ostream* out) { *out << value.name; }
};

class TdtStartFrameTest : public ::testing::TestWithParam<StartCase> {};

// Frame f scripts token 100 + f, so the first recorded token and its timestamp both name the start
// frame.
TEST_P(TdtStartFrameTest, startsWhereTheStateAndArgumentsSay) {
    std::vector<Frame> frames;
    for (int f = 0; f < 30; ++f) {
        frames.push_back(token(100 + f));
    }
    TdtDecoderState state(1);
    state.hiddenState.fill(7.0);  // a state without token or cache is primed from zero
    state.timeJump = GetParam().timeJump;
    TdtDecodeOptions options;
    options.contextFrameAdjustment = GetParam().contextFrameAdjustment;
    options.initialTimeIndexOverride = GetParam().initialTimeIndexOverride;
    // A one-layer counting decoder to match the one-layer state.
    auto decoder = ml::Model::load(writeCountingDecoder(models().directory.path(), 1));

    TdtHypothesis hypothesis =
        TdtDecoderV3(testConfig()).decodeWithTimings(hiddenMajor(frames), 30, 30, *decoder, *models().joint, state, options);

    ASSERT_FALSE(hypothesis.timestamps.empty());
    EXPECT_EQ(hypothesis.timestamps.front(), GetParam().firstFrame);
    EXPECT_EQ(hypothesis.ySequence.front(), 100 + GetParam().firstFrame);
    // One priming run plus one run per recorded token; the 7s written beforehand add nothing to
    // the count.
    EXPECT_EQ(decoderRuns(state), 1 + static_cast<int>(hypothesis.ySequence.size()));
}

// Without a time jump, decoding starts at the adjustment. With one, a zero jump and zero
// adjustment start at 25, jump 3 plus adjustment 2 starts at 5, and -3 plus 2 is clamped to 0. An
// override of 7 wins over both.
INSTANTIATE_TEST_SUITE_P(Cases, TdtStartFrameTest,
                         ::testing::Values(StartCase{"freshState", std::nullopt, 0, std::nullopt, 0},
                                           StartCase{"freshStateWithAdjustment", std::nullopt, 4, std::nullopt, 4},
                                           StartCase{"zeroJumpAndAdjustment", 0, 0, std::nullopt, 25},
                                           StartCase{"negativeJumpClampsToZero", -3, 2, std::nullopt, 0},
                                           StartCase{"jumpPlusAdjustment", 3, 2, std::nullopt, 5},
                                           StartCase{"overrideWins", 3, 2, 7, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// Decodes with the shared models and with both frame counts equal to the number of frames. It uses
// the scripted joint unless another is passed, and a stop token that never stops unless one is
// given.
class TdtDecoderV3Test : public ::testing::Test {
protected:
    TdtHypothesis decode(const std::vector<Frame>& frames, TdtDecoderState& state, const TdtDecodeOptions& options = {},
                         const ml::Model* joint = nullptr, std::stop_token stop = {}) {
        const int count = static_cast<int>(frames.size());
        return TdtDecoderV3(testConfig()).decodeWithTimings(hiddenMajor(frames), count, count, *models().decoder,
                                                            joint ? *joint : *models().joint, state, options, stop);
    }

    // Forces the starting frame regardless of the state's time jump.
    static TdtDecodeOptions startingAt(int frame) {
        TdtDecodeOptions options;
        options.initialTimeIndexOverride = frame;
        return options;
    }
};

// With one effective frame (the smaller of 1 and 2) nothing is emitted, yet a state is still
// returned. The second window of 10 frames starts at frame 25, past its end. Neither call runs the
// decoder, so the state keeps timeJump 0, a zero run count and no cached projection.
TEST_F(TdtDecoderV3Test, degenerateWindowsLeaveTheStateUntouched) {
    TdtDecoderState state(2);
    state.timeJump = 0;  // with no adjustment the next window starts at frame 25
    TdtHypothesis shortWindow = TdtDecoderV3(testConfig()).decodeWithTimings(
        hiddenMajor({token(5), token(5)}), 1, 2, *models().decoder, *models().joint, state);
    EXPECT_TRUE(shortWindow.ySequence.empty());
    EXPECT_FALSE(shortWindow.lastToken.has_value());
    ASSERT_TRUE(shortWindow.decState.has_value());

    TdtHypothesis pastStart = decode(repeat(token(5), 10), state);
    EXPECT_TRUE(pastStart.ySequence.empty());
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_EQ(decoderRuns(state), 0);
    EXPECT_FALSE(state.predictorOutput.has_value());
}

// Only 5 of the 8 frames count, and decoding visits frames 0, 2 and 4. Frame 4 is the last
// effective frame, so its token is not recorded, and the time jump is 1: its end at 6 minus 5.
TEST_F(TdtDecoderV3Test, effectiveLengthIsTheSmallerOfBothCounts) {
    TdtDecoderState state(2);
    TdtHypothesis hypothesis = TdtDecoderV3(testConfig()).decodeWithTimings(
        hiddenMajor(repeat(token(5, 2), 8)), 8, 5, *models().decoder, *models().joint, state);
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{0, 2}));  // frame 4 would end at 6, past 5
    EXPECT_EQ(state.timeJump, 1);
}

// A time-major array with strides 500, 37 and 3 gives the same decisions as a hidden-major one:
// token(6, 0) on frame 2 is emitted twice, with durations 0 and then 1.
TEST_F(TdtDecoderV3Test, timeMajorEncoderWithOddStridesDecodesAlike) {
    TdtDecoderState state(2);
    const std::vector<Frame> frames{token(5), blank(), token(6, 0), blank()};
    MultiArray encoder = timeMajor(frames, {500, 37, 3});
    TdtHypothesis hypothesis = TdtDecoderV3(testConfig()).decodeWithTimings(encoder, 4, 4, *models().decoder,
                                                                            *models().joint, state);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{5, 6, 6}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{0, 2, 2}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{1, 0, 1}));
}

// lastFedToken is fed in the first window, and keepsCache says whether its decoder projection
// survives into the next window.
struct CacheCase {
    const char* name;
    int lastFedToken;
    bool keepsCache;

    friend void PrintTo(const CacheCase& value, std::ostream* out) { *out << value.name; }
};

class TdtCachedProjectionTest : public TdtDecoderV3Test, public ::testing::WithParamInterface<CacheCase> {};

// The first window primes and feeds fed, for 2 runs. A kept cache lets the second window's first
// frame be answered without running the decoder. Otherwise the decoder runs again on the state's
// last token, giving 3 runs; lastToken stays fed either way.
TEST_P(TdtCachedProjectionTest, nextWindowStartsFromTheCachedProjectionUnlessPunctuationEnded) {
    const int fed = GetParam().lastFedToken;
    TdtDecoderState state(2);
    decode({token(fed), blank(), blank()}, state);
    EXPECT_EQ(decoderRuns(state), 2);
    EXPECT_EQ(state.predictorOutput.has_value(), GetParam().keepsCache);

    // The first frame answers the blank only when the joint sees the projection of `fed`.
    TdtHypothesis next = decode({toggle(fed), blank(), blank()}, state, startingAt(0));
    EXPECT_TRUE(next.ySequence.empty());
    EXPECT_EQ(decoderRuns(state), GetParam().keepsCache ? 2 : 3);
    EXPECT_EQ(state.lastToken, fed);
    EXPECT_EQ(state.predictorOutput.has_value(), GetParam().keepsCache);
}

// The three ids named as punctuation leave no cached projection after the window.
INSTANTIATE_TEST_SUITE_P(Tokens, TdtCachedProjectionTest,
                         ::testing::Values(CacheCase{"ordinaryToken", 5, true}, CacheCase{"punctuation7883", 7883, false},
                                           CacheCase{"punctuation7952", 7952, false},
                                           CacheCase{"punctuation7948", 7948, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each failure carries its value: an override of -1 and an adjustment of -2 as frame indices, bin
// index 7, and the default 1024 hidden size against the [1, 8, 2] test encoder. None of these
// failures sets lastToken or timeJump.
TEST_F(TdtDecoderV3Test, failuresCarryTheirDetail) {
    TdtDecoderState state(2);
    EXPECT_THAT([&] { decode({token(5), blank()}, state, startingAt(-1)); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Encoder frame index out of range: -1")));
    TdtDecodeOptions negativeAdjustment;
    negativeAdjustment.contextFrameAdjustment = -2;
    EXPECT_THAT([&] { decode({token(5), blank()}, state, negativeAdjustment); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Encoder frame index out of range: -2")));
    EXPECT_THAT([&] { decode({blank(), token(5, 7)}, state); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Duration bin index out of range: 7")));
    EXPECT_THAT(
        [&] {
            TdtDecoderV3(ASRConfig()).decodeWithTimings(hiddenMajor({blank(), blank()}), 2, 2, *models().decoder,
                                                        *models().joint, state);
        },
        ThrowsMessage<ASRError>(StrEq("ASR processing failed: Encoder hidden size mismatch: [1, 8, 2], expected 1024")));
    EXPECT_FALSE(state.lastToken.has_value());
    EXPECT_FALSE(state.timeJump.has_value());
}

// The bundle passes its states through but has no projection output, which decoding reports as an
// invalid decoder output.
TEST_F(TdtDecoderV3Test, decoderWithoutProjectionFails) {
    testsupport::ModelBundleBuilder builder;
    builder.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {2, 1, 640})
        .input("c_in", "fp32", {2, 1, 640})
        .op("identity", {{"x", "h_in"}}, {{"h_out", "fp32", {2, 1, 640}}})
        .op("identity", {{"x", "c_in"}}, {{"c_out", "fp32", {2, 1, 640}}})
        .output("h_out")
        .output("c_out");
    auto decoder = ml::Model::load(builder.write(models().directory.path() / "NoProjection.mlmodelc"));
    TdtDecoderState state(2);
    EXPECT_THAT(
        [&] {
            TdtDecoderV3(testConfig()).decodeWithTimings(hiddenMajor({blank(), blank()}), 2, 2, *decoder,
                                                         *models().joint, state);
        },
        ThrowsMessage<ASRError>(StrEq("ASR processing failed: Invalid decoder output")));
}

// A stop requested before the call ends it with CancellationError, and no token reaches the state.
TEST_F(TdtDecoderV3Test, stopRequestEndsTheCall) {
    TdtDecoderState state(2);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THAT([&] { decode({token(5), blank()}, state, {}, nullptr, stop.get_token()); },
                ThrowsMessage<CancellationError>(StrEq("The operation was cancelled.")));
    EXPECT_FALSE(state.lastToken.has_value());
}

// The options keep only the vocabulary pointer, so the vocabulary passed in must outlive the
// decode; kVocabulary is a global.
TdtDecodeOptions withLanguage(Language language, const TokenVocabulary* vocabulary, bool isLastChunk = false) {
    TdtDecodeOptions options;
    options.language = language;
    options.vocabulary = vocabulary;
    options.isLastChunk = isLastChunk;
    return options;
}

// Fills the frame's two top-K slots with the joint's first and second candidates, ids stored as
// floats, and their logits.
Frame withTopK(Frame frame, int firstId, int secondId, float firstLogit, float secondLogit) {
    frame.topKIds[0] = static_cast<float>(firstId);
    frame.topKIds[1] = static_cast<float>(secondId);
    frame.topKLogits[0] = firstLogit;
    frame.topKLogits[1] = secondLogit;
    return frame;
}

// Ids 10 and 506 share the same piece. 11 and 20 are the alternatives that the Russian and Spanish
// hints pick over them in languageHintFiltersDecisionsOfTheMainLoop.
const TokenVocabulary kVocabulary{{10, "\u2581the"}, {11, "\u2581\u043f\u0440\u0438"}, {20, "\u2581el"},
                                  {506, "\u2581the"}};

// Without a language the top-K outputs are never read, so even the Float32 ids decode. With a
// Russian hint the same joint fails on their type, and a joint with no top-K outputs keeps token
// 10.
TEST_F(TdtDecoderV3Test, topKIsNeverReadWithoutALanguage) {
    TdtDecoderState state(2);
    EXPECT_EQ(decode({token(5), blank()}, state, {}, models().jointBadTopK.get()).ySequence, std::vector<int>{5});
    TdtDecoderState other(2);
    EXPECT_THAT([&] { decode({token(5), blank()}, other, withLanguage(Language::russian, &kVocabulary),
                             models().jointBadTopK.get()); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Expected Int32 for top_k_ids, got 65568")));
    TdtDecoderState third(2);
    EXPECT_EQ(decode({token(10), blank()}, third, withLanguage(Language::russian, &kVocabulary)).ySequence,
              std::vector<int>{10});  // a joint without top-K outputs keeps its decisions
}

// With Russian, token 10 gives way to second candidate 11, and the confidence becomes the sigmoid
// of the logit gap 3 - 5 = -2, about 0.119. With Spanish, 506 gives way to 20 at the sigmoid of 1
// - 2 = -1, about 0.269. English keeps 506.
TEST_F(TdtDecoderV3Test, languageHintFiltersDecisionsOfTheMainLoop) {
    const Frame latinWord = withTopK(token(10), 10, 11, 5, 3);
    TdtDecoderState state(2);
    TdtHypothesis russian = decode({latinWord, blank()}, state, withLanguage(Language::russian, &kVocabulary),
                                   models().jointTopK.get());
    EXPECT_EQ(russian.ySequence, std::vector<int>{11});
    EXPECT_NEAR(russian.tokenConfidences[0], std::exp(-2.0f) / (1 + std::exp(-2.0f)), 1e-6);

    const Frame englishOnly = withTopK(token(506), 506, 20, 2, 1);
    TdtDecoderState spanishState(2);
    TdtHypothesis spanish = decode({englishOnly, blank()}, spanishState, withLanguage(Language::spanish, &kVocabulary),
                                   models().jointTopK.get());
    EXPECT_EQ(spanish.ySequence, std::vector<int>{20});
    EXPECT_NEAR(spanish.tokenConfidences[0], std::exp(-1.0f) / (1 + std::exp(-1.0f)), 1e-6);

    TdtDecoderState englishState(2);
    EXPECT_EQ(decode({englishOnly, blank()}, englishState, withLanguage(Language::english, &kVocabulary),
                     models().jointTopK.get())
                  .ySequence,
              std::vector<int>{506});
}

// The token on the last frame of a last chunk comes from finalisation, where the Russian hint does
// not replace 10 with 11; it is recorded at frame 1.
TEST_F(TdtDecoderV3Test, finalisationDecisionsAreNotFiltered) {
    Frame latinAtEnd = withTopK(toggle(10), 10, 11, 5, 3);
    TdtDecoderState state(2);
    TdtHypothesis hypothesis = decode({blank(), latinAtEnd}, state, withLanguage(Language::russian, &kVocabulary, true),
                                      models().jointTopK.get());
    EXPECT_EQ(hypothesis.ySequence, std::vector<int>{10});
    EXPECT_EQ(hypothesis.timestamps, std::vector<int>{1});
}

// TdtDecoderV2 treats 1024 as blank, so only token 5 on frame 1 is recorded. The final argument,
// 40, is added to its timestamp, giving 41.
TEST_F(TdtDecoderV3Test, previousGenerationDecodesWithBlank1024) {
    TdtDecoderState state(2);
    TdtDecoderV2 decoder(testConfig());
    TdtHypothesis hypothesis = decoder.decodeWithTimings(hiddenMajor({token(1024), token(5), token(1024)}), 3, 3,
                                                         *models().decoder, *models().joint, state, 0, false, 40);
    EXPECT_EQ(hypothesis.ySequence, std::vector<int>{5});
    EXPECT_EQ(hypothesis.timestamps, std::vector<int>{41});
}

}  // namespace
}  // namespace sonalith
