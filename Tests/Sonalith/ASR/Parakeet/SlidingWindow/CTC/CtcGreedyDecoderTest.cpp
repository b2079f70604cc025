#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using testsupport::kInfinityFloat;

using Frames = std::vector<std::vector<float>>;

// Pieces "a" .. "e" as whole words, and two continuing pieces; id 0 has no entry.
const CtcVocabulary& vocabulary() {
    static const CtcVocabulary pieces{{1, "\u2581a"}, {2, "\u2581b"}, {3, "\u2581c"}, {4, "x"}, {5, "\u2581e"}};
    return pieces;
}

// One frame per entry of `bestIds`: the id gets -0.1, every other of `width` entries -5.
std::vector<std::vector<float>> framesPicking(const std::vector<int>& bestIds, size_t width = 6) {
    std::vector<std::vector<float>> frames;
    for (int id : bestIds) {
        std::vector<float> frame(width, -5.0f);
        frame[static_cast<size_t>(id)] = -0.1f;
        frames.push_back(frame);
    }
    return frames;
}

struct TokenCase {
    const char* name;
    std::vector<int64_t> ids;
    CtcVocabulary vocabulary;
    std::string text;
};

class DecodeCtcTokenIdsTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DecodeCtcTokenIdsTest, joinsPiecesAndTrimsTheEnds) {
    EXPECT_EQ(decodeCtcTokenIds(GetParam().ids, GetParam().vocabulary), GetParam().text);
}

const CtcVocabulary kHello{{1, "\u2581he"}, {2, "llo"}, {3, "\u2581world"}};

INSTANTIATE_TEST_SUITE_P(
    Pieces, DecodeCtcTokenIdsTest,
    ::testing::Values(TokenCase{"markersBecomeSpaces", {1, 2, 3}, kHello, "hello world"},
                      TokenCase{"unknownIdsSkipped", {7, 1, 2}, kHello, "hello"},
                      TokenCase{"interiorRunsStay", {1, 2, 3, 4}, {{1, "\u2581"}, {2, "\u2581a"}, {3, "\u2581"}, {4, "\u2581b"}}, "a  b"},
                      TokenCase{"onlyMarkersAndTabs", {1, 2}, {{1, "\u2581\t"}, {2, "\u2581 "}}, ""},
                      TokenCase{"lineBreaksAtTheEndsStay", {1, 2}, {{1, "\n\u2581a"}, {2, "\u2581\u3000"}}, "\n a"},
                      TokenCase{"blankIsNotSpecial", {0, 1}, {{0, "<b>"}, {1, "\u2581z"}}, "<b> z"},
                      TokenCase{"empty", {}, kHello, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CtcGreedyDecoderTest, collapsesRepeatsAndDropsBlanks) {
    // Blank is id 0; maxima 1 1 0 1 give the id twice, maxima 2 2 2 once.
    EXPECT_EQ(ctcGreedyDecode(framesPicking({1, 1, 0, 1}), vocabulary(), 0), "a a");
    EXPECT_EQ(ctcGreedyDecode(framesPicking({2, 2, 2}), vocabulary(), 0), "b");
    EXPECT_EQ(ctcGreedyDecode(framesPicking({3, 4, 0, 5}), vocabulary(), 0), "cx e");
    // With no usable blank id every frame's best id counts.
    EXPECT_EQ(ctcGreedyDecode(framesPicking({0, 1, 0}), {{0, "\u2581o"}, {1, "\u2581a"}}, -1), "o a o");
    EXPECT_EQ(ctcGreedyDecode(framesPicking({0, 1, 0}), {{0, "\u2581o"}, {1, "\u2581a"}}, 99), "o a o");
}

TEST(CtcGreedyDecoderTest, nestedFormTiesEmptyFramesAndNan) {
    const CtcVocabulary pieces{{0, "\u2581zero"}, {1, "\u2581one"}, {2, "\u2581two"}};
    EXPECT_EQ(ctcGreedyDecode(Frames{{-1.0f, -0.5f, -0.5f}}, pieces, 9), "one");
    // An empty frame neither emits nor separates.
    EXPECT_EQ(ctcGreedyDecode(Frames{{-9, -1, -9}, {}, {-9, -1, -9}}, pieces, 9), "one");
    EXPECT_EQ(ctcGreedyDecode(Frames{{}, {}}, pieces, 9), "");
    EXPECT_EQ(ctcGreedyDecode(Frames{}, pieces, 9), "");
    // A NaN never replaces the best, and a leading NaN stays the best: nothing compares greater.
    EXPECT_EQ(ctcGreedyDecode(Frames{{NAN, 5.0f, 1.0f}}, pieces, 9), "zero");
    EXPECT_EQ(ctcGreedyDecode(Frames{{-1.0f, NAN, 1.0f}}, pieces, 9), "two");
}

TEST(CtcGreedyDecoderTest, arrayFormMatchesTheNestedFormForAnyLayout) {
    const std::vector<std::vector<float>> frames = framesPicking({3, 3, 0, 3, 4, 5, 5});
    const std::string expected = ctcGreedyDecode(frames, vocabulary(), 0);
    ASSERT_EQ(expected, "c cx e");
    // Dense Float32, padded rows, and Float16 all read the same values.
    for (const auto& [type, strides] :
         {std::pair{ml::MultiArrayDataType::Float32, std::vector<int64_t>{}},
          std::pair{ml::MultiArrayDataType::Float32, std::vector<int64_t>{7 * 16, 16, 1}},
          std::pair{ml::MultiArrayDataType::Float16, std::vector<int64_t>{}}}) {
        ml::MultiArray array = strides.empty() ? ml::MultiArray({1, 7, 6}, type) : ml::MultiArray({1, 7, 6}, type, strides);
        for (int64_t t = 0; t < 7; ++t) {
            for (int64_t v = 0; v < 6; ++v) array.setValue(std::vector<int64_t>{0, t, v}, frames[t][v]);
        }
        EXPECT_EQ(ctcGreedyDecode(array, vocabulary(), 0), expected) << ml::toString(type) << strides.size();
        if (type == ml::MultiArrayDataType::Float32) {
            EXPECT_EQ(ctcFrames(array), frames);
        }
    }
}

TEST(CtcGreedyDecoderTest, arrayFormEdgeCases) {
    const CtcVocabulary pieces{{0, "\u2581zero"}, {1, "\u2581one"}};
    ml::MultiArray flat({2, 2}, ml::MultiArrayDataType::Float32);
    EXPECT_EQ(ctcGreedyDecode(flat, pieces, 5), "");
    EXPECT_TRUE(ctcFrames(flat).empty());
    // All entries impossible or NaN: the frame's id is 0. A leading NaN is passed over.
    ml::MultiArray array({1, 2, 2}, ml::MultiArrayDataType::Float32);
    const float values[] = {-kInfinityFloat, NAN, NAN, -3.0f};
    for (int i = 0; i < 4; ++i) array.setValue(i, values[i]);
    EXPECT_EQ(ctcGreedyDecode(array, pieces, 5), "zero one");
    // Dimension 0 is not consulted: a batch of two reads the first T x V values.
    ml::MultiArray batch({2, 1, 2}, ml::MultiArrayDataType::Float32);
    batch.setValue(std::vector<int64_t>{0, 0, 1}, 1.0);
    batch.setValue(std::vector<int64_t>{1, 0, 0}, 5.0);
    EXPECT_EQ(ctcGreedyDecode(batch, pieces, 5), "one");
}

}  // namespace
}  // namespace sonalith
