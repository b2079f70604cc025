#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using testsupport::kInfinityFloat;

using Frames = std::vector<std::vector<float>>;

Frames logOf(const std::vector<std::vector<float>>& probabilities) {
    Frames frames = probabilities;
    for (auto& frame : frames) {
        for (float& value : frame) value = std::log(value);
    }
    return frames;
}

TEST(LogAddExpTest, sumsInLogSpace) {
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.2f), std::log(0.4f)), std::log(0.6f));
    EXPECT_EQ(logAddExp(-kInfinityFloat, 3.0f), 3.0f);
    EXPECT_EQ(logAddExp(3.0f, -kInfinityFloat), 3.0f);
    EXPECT_EQ(logAddExp(-kInfinityFloat, -kInfinityFloat), -kInfinityFloat);
    EXPECT_FLOAT_EQ(logAddExp(1000.0f, 1000.0f), 1000.0f + std::log(2.0f));  // no overflow
}

TEST(CtcBeamSearchTest, sumsAlignmentsWhereGreedyDecodingCannot) {
    // Blank 0.6, id 1 0.4 in both frames: "a" has 0.4*0.4 + 0.4*0.6 + 0.6*0.4 = 0.64 > 0.36.
    const Frames frames = logOf({{0.6f, 0.4f}, {0.6f, 0.4f}});
    const CtcVocabulary vocabulary{{1, "\u2581a"}};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 10, 0.0f, 0.0f, 0, 1), "a");
    EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, 0), "");
}

TEST(CtcBeamSearchTest, repeatedIdNeedsABlankToDouble) {
    const CtcVocabulary vocabulary{{1, "\u2581a"}, {2, "b"}};
    // Two frames of id 1 collapse; 1 blank 1 doubles.
    EXPECT_EQ(ctcBeamSearch(logOf({{0.1f, 0.9f}, {0.1f, 0.9f}}), vocabulary, nullptr, 4, 0, 0, 0, 2), "a");
    EXPECT_EQ(ctcBeamSearch(logOf({{0.1f, 0.9f}, {0.9f, 0.1f}, {0.1f, 0.9f}}), vocabulary, nullptr, 4, 0, 0, 0, 2),
              "a a");
}

TEST(CtcBeamSearchTest, widthsAndCandidateCounts) {
    const Frames frames = logOf({{0.1f, 0.2f, 0.7f}, {0.1f, 0.7f, 0.2f}});
    const CtcVocabulary vocabulary{{1, "\u2581a"}, {2, "\u2581b"}};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 10, 0, 0, 0, 2), "b a");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 10, 0, 0, 0, 99), "b a");  // more than V - 1
    for (const auto& [beams, candidates] : {std::pair{0, 2}, std::pair{10, 0}, std::pair{-1, 2}, std::pair{10, -3}}) {
        EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, beams, 0, 0, 0, candidates), "") << beams << candidates;
    }
    EXPECT_EQ(ctcBeamSearch(Frames{}, vocabulary, nullptr, 10, 0, 0, 0, 2), "");
    EXPECT_EQ(ctcBeamSearch(Frames{{}, {0.0f}}, vocabulary, nullptr, 10, 0, 0, 0, 2), "");
}

TEST(CtcBeamSearchTest, blankOutsideTheFramesMakesEveryIdACandidate) {
    // Id 0 is an ordinary token when the blank id is negative; blank steps are impossible.
    const Frames frames = logOf({{0.9f, 0.1f}, {0.9f, 0.1f}});
    EXPECT_EQ(ctcBeamSearch(frames, {{0, "\u2581o"}, {1, "\u2581i"}}, nullptr, 5, 0, 0, -1, 2), "o");
}

TEST(CtcBeamSearchTest, shorterLaterFramesReadAsImpossible) {
    // Id 2 exists in the first frame only; the second frame cannot continue with it.
    const Frames frames{{std::log(0.2f), std::log(0.1f), std::log(0.7f)}, {std::log(0.4f), std::log(0.6f)}};
    EXPECT_EQ(ctcBeamSearch(frames, {{1, "\u2581a"}, {2, "\u2581b"}}, nullptr, 10, 0, 0, 0, 2), "b a");
}

TEST(CtcBeamSearchTest, languageModelScoresCompletedWords) {
    // Pieces ▁a, b, ▁c in three frames, nothing else likely.
    const CtcVocabulary vocabulary{{1, "\u2581a"}, {2, "b"}, {3, "\u2581c"}, {4, "\u2581ab"}};
    const Frames frames = logOf({{0.01f, 0.97f, 0.01f, 0.005f, 0.005f},
                                 {0.01f, 0.01f, 0.97f, 0.005f, 0.005f},
                                 {0.01f, 0.01f, 0.005f, 0.97f, 0.005f}});
    ASSERT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 1.0f, 0.0f, 0, 4), "ab c");
    // The model makes "ab" then "c" expensive unless c follows ab; a strong bigram keeps the text.
    ARPALanguageModel model;
    model.unigrams["ab"] = {-1.0f, 0.0f};
    model.unigrams["c"] = {-50.0f, 0.0f};
    model.bigrams["ab"]["c"] = {-0.5f, 0.0f};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &model, 8, 1.0f, 0.0f, 0, 4), "ab c");
    // Without the bigram "c" costs 50, more than a blank in place of "▁c" costs acoustically.
    ARPALanguageModel noBigram = model;
    noBigram.bigrams.clear();
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &noBigram, 8, 1.0f, 0.0f, 0, 4), "ab");
}

TEST(CtcBeamSearchTest, wordBonusAloneWithZeroWeight) {
    // Each completed word adds exactly the bonus: a large bonus prefers more words.
    const CtcVocabulary vocabulary{{1, "\u2581a"}, {2, "\u2581b"}};
    const Frames frames = logOf({{0.05f, 0.9f, 0.05f}, {0.5f, 0.05f, 0.45f}});
    const ARPALanguageModel empty;
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &empty, 10, 0.0f, 0.0f, 0, 2), "a");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &empty, 10, 0.0f, 1.5f, 0, 2), "a b");
    // An empty model scores every word at -23.026 x weight: with weight 1 no word at all wins.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &empty, 10, 1.0f, 0.0f, 0, 2), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &empty, 10, 1.0f, 23.026f, 0, 2), "a");
    // Without a model, weight and bonus change nothing.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 10, 5.0f, 100.0f, 0, 2), "a");
}

TEST(CtcBeamSearchTest, arrayFormReadsLikeTheNestedForm) {
    const Frames frames = logOf({{0.1f, 0.2f, 0.7f}, {0.1f, 0.7f, 0.2f}, {0.8f, 0.1f, 0.1f}});
    const CtcVocabulary vocabulary{{1, "\u2581a"}, {2, "\u2581b"}};
    ml::MultiArray array({1, 3, 3}, ml::MultiArrayDataType::Float32, {9 * 4, 4, 1});  // padded rows
    for (int64_t t = 0; t < 3; ++t) {
        for (int64_t v = 0; v < 3; ++v) array.setValue(std::vector<int64_t>{0, t, v}, frames[t][v]);
    }
    EXPECT_EQ(ctcBeamSearch(array, vocabulary, nullptr, 5, 0, 0, 0, 2), "b a");
    EXPECT_EQ(ctcBeamSearch(ml::MultiArray({3, 3}, ml::MultiArrayDataType::Float32), vocabulary, nullptr, 5, 0, 0, 0, 2),
              "");
}

}  // namespace
}  // namespace sonalith
