/*
 * Tests CtcKeywordSpotter end to end on synthetic audio through a tiny CTC model set, and directly
 * on hand-made log-probability matrices. tinyModels writes and loads each model variant once per
 * test program and caches it by name, so later tests reuse the same loaded models. The audio tests
 * plant the ids of "Kubernetes" in a clip and check frames, times, score and the returned
 * log-probabilities for short, one-chunk and two-chunk clips. Other tests feed the spotter's
 * output to the greedy and beam decoders and check that malformed model outputs fail with exact
 * ASRError messages. The remaining tests cover which terms are searched, score floors and
 * window-constrained scoring.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"
#include "RescorerFixtures.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using rescorerfixtures::termWithIds;
using testsupport::CtcSetOptions;
using ::testing::IsEmpty;

// The same four ids that plantedFrames puts at frames 5 to 8.
const std::vector<int64_t> kKubernetes{28, 29, 30, 31};

// Each variant of the tiny set written once per test program and loaded directly.
const CtcModels& tinyModels(const CtcSetOptions& options) {
    // Function-local statics: the directory lives as long as the cached models loaded from it.
    static testsupport::TemporaryDirectory directory;
    static std::map<std::string, CtcModels> loaded;
    // The cache is keyed by options.name alone, so two option sets with the same name share the
    // first one loaded.
    auto found = loaded.find(options.name);
    if (found == loaded.end()) {
        testsupport::writeCtcSet(directory.path() / options.name, options);
        found = loaded.emplace(options.name, CtcModels::loadDirect(directory.path() / options.name, CtcModelVariant::ctc110m))
                    .first;
    }
    return found->second;
}

// Only the terms are set; every other field of the context keeps its default.
CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext context;
    context.terms = std::move(terms);
    return context;
}

// Kubernetes planted at frames 5 to 8, silence elsewhere.
std::vector<int> plantedFrames() { return {-1, -1, -1, -1, -1, 28, 29, 30, 31}; }

// `samples` is the clip length, `frames` the expected frame count, and `frameDuration` the
// expected seconds per frame.
struct SpotCase {
    CtcSetOptions options;
    int64_t samples;
    int64_t frames;
    double frameDuration;
};

class CtcKeywordSpotterAudioTest : public ::testing::TestWithParam<SpotCase> {};

TEST_P(CtcKeywordSpotterAudioTest, findsThePlantedTermAtItsFramesTimesAndScore) {
    const SpotCase& c = GetParam();
    const CtcKeywordSpotter spotter(tinyModels(c.options), testsupport::kCtcBlankId);
    const std::vector<float> clip = testsupport::ctcClip(plantedFrames(), c.samples);
    // "hello world" is listed but not planted, so exactly one detection is expected.
    const auto result = spotter.spotKeywordsWithLogProbs(
        clip, vocabulary({termWithIds("Kubernetes", kKubernetes), termWithIds("hello world", {36, 37, 38})}));
    EXPECT_EQ(result.totalFrames, c.frames);
    ASSERT_EQ(result.logProbs.size(), static_cast<size_t>(c.frames));
    EXPECT_DOUBLE_EQ(result.frameDuration, c.frameDuration);
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& found = result.detections[0];
    EXPECT_EQ(found.term.text(), "Kubernetes");
    EXPECT_EQ(found.startFrame, 5);
    // endFrame is exclusive: 9 is one past the last planted frame, 8.
    EXPECT_EQ(found.endFrame, 9);
    EXPECT_EQ(found.totalFrames, c.frames);
    // Times are frame indices times frameDuration, e.g. 5 × (16000 / 13 / 16000) s ≈ 0.385 s for
    // the shortest clip.
    EXPECT_DOUBLE_EQ(found.startTime, 5 * c.frameDuration);
    EXPECT_DOUBLE_EQ(found.endTime, 9 * c.frameDuration);
    const float expectedScore = testsupport::ctcLogProbRow(28)[28];  // every planted token's own entry
    EXPECT_NEAR(found.score, expectedScore, 2e-3f);
    const std::vector<float> row = testsupport::ctcLogProbRow(30);
    // Row 7 is the frame planted with id 30; the tolerance is 0.05 absolute plus 0.2% of each
    // value.
    for (size_t v = 0; v < row.size(); ++v) EXPECT_NEAR(result.logProbs[7][v], row[v], 0.05f + 2e-3f * std::fabs(row[v]));
}

// Frame duration is samples / frames / 16000 seconds, e.g. 16000 samples over 13 frames gives
// about 0.077 s. The 240001-sample case keeps the one-chunk duration even though it has 189
// frames.
std::vector<SpotCase> spotCases() {
    std::vector<SpotCase> cases;
    for (const CtcSetOptions& options : testsupport::ctcSetVariants()) {
        cases.push_back({options, 16000, 13, 16000.0 / 13 / 16000});
        cases.push_back({options, 240000, 188, 240000.0 / 188 / 16000});
        // Two chunks: [0, 240000) and [208000, 240001); 25 frames overlap, one more is appended.
        cases.push_back({options, 240001, 189, 240000.0 / 188 / 16000});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Variants, CtcKeywordSpotterAudioTest, ::testing::ValuesIn(spotCases()),
                         [](const auto& info) { return info.param.options.name + "_" + std::to_string(info.param.samples); });

// The decoders of the CTC area read the tiny set's log-probabilities of a clip spelling words.
TEST(CtcKeywordSpotterTest, decodersReadTheClipsText) {
    const CtcKeywordSpotter spotter(tinyModels(testsupport::ctcSetVariants().front()), testsupport::kCtcBlankId);
    // The first word's id appears on two frames in a row but must come out once, and the blank
    // frames separate the words.
    const std::vector<float> clip = testsupport::ctcClip({-1, 36, 36, 37, -1, 38, 38, -1, 28, 29, 30, 31}, 32000);
    // An empty vocabulary skips detection but still returns the log-probabilities.
    const LogProbMatrix logProbs = spotter.spotKeywordsWithLogProbs(clip, vocabulary({})).logProbs;
    // The decoders use the spotter's own vocabulary, so ids line up with the log-probability
    // columns.
    const CtcVocabulary& pieces = spotter.models().vocabulary;
    EXPECT_EQ(ctcGreedyDecode(logProbs, pieces, testsupport::kCtcBlankId), "hello world kubernetes");
    EXPECT_EQ(ctcBeamSearch(logProbs, pieces, nullptr, 8, 0.0f, 0.0f, testsupport::kCtcBlankId, 4),
              "hello world kubernetes");
    // An empty model costs each word 23.026 x the weight: at 0.1 that is less than the set's
    // cheapest other piece in a frame (about 4), so the words stay.
    const ARPALanguageModel empty;
    EXPECT_EQ(ctcBeamSearch(logProbs, pieces, &empty, 8, 0.1f, 0.0f, testsupport::kCtcBlankId, 4),
              "hello world kubernetes");
}

class CtcKeywordSpotterBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(CtcKeywordSpotterBrokenOutput, failsInsteadOfReadingIt) {
    testsupport::TemporaryDirectory folder;
    const CtcSetOptions options = testsupport::ctcSetVariants().front();
    {
        // The alteration is scoped to the write, so only this folder's model output is changed.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeCtcSet(folder.path(), options);
    }
    // Loading the altered set succeeds; the failure shows up only when the spotter runs the model.
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m),
                                    testsupport::kCtcBlankId);
    const std::vector<float> clip = testsupport::ctcClip({-1, 36, 36, 37}, 32000);
    EXPECT_THAT([&] { (void)spotter.spotKeywordsWithLogProbs(clip, vocabulary({})); },
                ::testing::ThrowsMessage<ASRError>(::testing::StrEq(GetParam().message)));
}

// Each case alters one model output and expects the exact message: integer data is refused with
// Float32 or Float16 expected, and zero-length features are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CtcKeywordSpotterBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{"integerFeatures",
                                      {.name = "melspectrogram_features", .dtype = "int32"},
                                      "ASR processing failed: CTC model output \"melspectrogram_features\" is Int32, "
                                      "expected Float32 or Float16"},
        testsupport::BrokenOutputCase{"emptyFeatures",
                                      {.name = "melspectrogram_features", .length = 0},
                                      "ASR processing failed: CTC model output \"melspectrogram_features\" holds 0 "
                                      "values, expected at least 1"},
        testsupport::BrokenOutputCase{"integerHead",
                                      {.name = "ctc_head_raw_output", .dtype = "int32"},
                                      "ASR processing failed: CTC model output \"ctc_head_raw_output\" is Int32, "
                                      "expected Float32 or Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CtcKeywordSpotterTest, noSamplesMeansNoModelCall) {
    const CtcKeywordSpotter spotter(CtcModels{}, 42);  // no models at all: a call would crash
    // With no samples, every field of the result is empty or zero.
    const auto result = spotter.spotKeywordsWithLogProbs({}, vocabulary({termWithIds("Kubernetes", kKubernetes)}));
    EXPECT_THAT(result.detections, IsEmpty());
    EXPECT_THAT(result.logProbs, IsEmpty());
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_EQ(result.totalFrames, 0);
}

// Frames whose likely ids are given; blank 0, width 10.
LogProbMatrix logProbsPeakingAt(const std::vector<int>& ids, float hit = -0.1f, float miss = -8.0f) {
    LogProbMatrix matrix;
    for (int id : ids) {
        std::vector<float> row(10, miss);
        row[static_cast<size_t>(id)] = hit;
        matrix.push_back(row);
    }
    return matrix;
}

TEST(CtcKeywordSpotterTest, whichTermsAreSearched) {
    const CtcKeywordSpotter spotter(CtcModels{}, 0);
    const LogProbMatrix matrix = logProbsPeakingAt({0, 5, 6, 0});
    // 0.08 is the duration of each frame, in seconds.
    const auto result = spotter.spotKeywordsFromLogProbs(
        matrix, 0.08,
        vocabulary({termWithIds("ab", {5, 6}), termWithIds("abc", {5, 6}),
                    CustomVocabularyTerm("file", std::nullopt, std::nullopt, std::vector<int64_t>{5, 6}),
                    CustomVocabularyTerm("emptyCtc", std::nullopt, std::nullopt, std::vector<int64_t>{5, 6},
                                         std::vector<int64_t>{}),
                    CustomVocabularyTerm("none")}));
    std::vector<std::string> found;
    for (const auto& detection : result.detections) found.push_back(detection.term.text());
    // Of the five terms only "abc" and "file" are reported, in that order. "emptyCtc" has an empty
    // fifth argument and "none" has no ids.
    EXPECT_EQ(found, (std::vector<std::string>{"abc", "file"}));
    // The tokens sit at frames 1 and 2, so the start is 1 × 0.08 and the exclusive end is 3 ×
    // 0.08.
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 0.08);
    EXPECT_DOUBLE_EQ(result.detections[0].endTime, 3 * 0.08);
    EXPECT_EQ(result.totalFrames, 4);
}

TEST(CtcKeywordSpotterTest, scoreFloorsRelaxPerTokenOnlyWithACallerMinimum) {
    const CtcKeywordSpotter spotter(CtcModels{}, 0);
    // Every token frame costs -11: per-token scores of -11.
    const LogProbMatrix matrix = logProbsPeakingAt({1, 2, 3, 4, 5, 0}, -11.0f, -30.0f);
    const auto twoIds = vocabulary({termWithIds("two", {1, 2})});
    const auto fiveIds = vocabulary({termWithIds("five", {1, 2, 3, 4, 5})});
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(matrix, 0.1, fiveIds).detections.size(), 1u);  // -15 for all
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(matrix, 0.1, fiveIds, -10.0f).detections.size(), 1u);  // -12
    EXPECT_THAT(spotter.spotKeywordsFromLogProbs(matrix, 0.1, twoIds, -10.0f).detections, IsEmpty());  // -10
    EXPECT_THAT(spotter.spotKeywordsFromLogProbs(matrix, 0.1, fiveIds, -8.5f).detections, IsEmpty());   // -10.5
}

// An empty matrix gives frameDuration 0 whatever duration was passed in.
TEST(CtcKeywordSpotterTest, emptyMatrixOrVocabulary) {
    const CtcKeywordSpotter spotter(CtcModels{}, 0);
    const auto noFrames = spotter.spotKeywordsFromLogProbs({}, 0.5, vocabulary({termWithIds("abc", {1})}));
    EXPECT_EQ(noFrames.frameDuration, 0.0);
    const auto noTerms = spotter.spotKeywordsFromLogProbs(logProbsPeakingAt({1, 0}), 0.5, vocabulary({}));
    // With no terms the duration, the frame count and the matrix are still reported.
    EXPECT_EQ(noTerms.frameDuration, 0.5);
    EXPECT_EQ(noTerms.totalFrames, 2);
    EXPECT_EQ(noTerms.logProbs.size(), 2u);
}

TEST(CtcKeywordSpotterTest, constrainedScoringClampsTheWindow) {
    const CtcKeywordSpotter spotter(CtcModels{}, 0);
    const LogProbMatrix matrix = logProbsPeakingAt({5, 6, 0, 0, 5, 6});
    // The window is clamped to the matrix: a start of -5 reads from frame 0, and the two hits give
    // a per-token score of -0.2 / 2.
    const auto early = spotter.ctcWordSpotConstrained(matrix, {5, 6}, -5, 3);
    EXPECT_FLOAT_EQ(early.score, -0.1f);
    EXPECT_EQ(early.startFrame, 0);
    EXPECT_EQ(early.endFrame, 2);
    // An end of 99 is clamped to the 6 rows, and the frames reported are absolute rather than
    // relative to the window.
    const auto late = spotter.ctcWordSpotConstrained(matrix, {5, 6}, 3, 99);
    EXPECT_FLOAT_EQ(late.score, -0.1f);
    EXPECT_EQ(late.startFrame, 4);  // absolute frames
    EXPECT_EQ(late.endFrame, 6);
    // An empty window gives negative infinity, with both frames at the window start.
    const auto empty = spotter.ctcWordSpotConstrained(matrix, {5, 6}, 4, 4);
    EXPECT_EQ(empty.score, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(empty.startFrame, 4);
    EXPECT_EQ(empty.endFrame, 4);
    // Three tokens cannot fit in a two-frame window, and an empty id list cannot be scored; both
    // give negative infinity.
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, {5, 6, 5}, 4, 6).score, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, {}, 0, 6).score, -std::numeric_limits<float>::infinity());
    // Unalignable inside the window: the impossible value per token, at the window start.
    const auto impossible = spotter.ctcWordSpotConstrained(matrix, {5, 77}, 2, 6);
    // Id 77 is outside the 10-wide rows, so the score is the lowest finite float divided by the 2
    // tokens, not infinity.
    EXPECT_FLOAT_EQ(impossible.score, -3.4028235e38f / 2);
    EXPECT_EQ(impossible.startFrame, 2);
    EXPECT_EQ(impossible.endFrame, 2);
}

}  // namespace
}  // namespace sonalith
