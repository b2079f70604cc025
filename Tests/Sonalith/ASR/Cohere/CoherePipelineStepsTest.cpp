/*
 * Tests the pipeline's pure helper steps one by one. These cover the encoder frame count,
 * attention masks in each element type, and reading logits through strides and half floats into
 * float32. They also cover the repetition penalty, n-gram bans, joining the token streams of
 * overlapping windows, and turning token ids into text with byte-fallback pieces. Every array is
 * read back through the same float32 reader, so the mask and fill checks also depend on that
 * reader.
 */
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using Ids = std::vector<int64_t>;

// The mask and fill checks rely on this reader handling Float16, Float32 and Int32 arrays.
std::vector<float> values(const MultiArray& array) { return CoherePipeline::copyLogitsFloat32(array); }

// Fewer mel frames give fewer encoder frames, never below one and never above the second argument:
// 100 gives 13, while 3500 reaches the cap of 438 or 400.
TEST(CohereDecodingStepsTest, encoderValidFrames) {
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438), 13);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400), 400);
}

TEST(CohereDecodingStepsTest, masks) {
    for (auto type : {MultiArrayDataType::Float16, MultiArrayDataType::Float32}) {
        // The first valid positions are 0 and the rest are -10000.
        auto cross = values(CoherePipeline::buildCrossAttentionMask(6, 4, type));
        EXPECT_EQ(cross, (std::vector<float>{0, 0, 0, 0, -10000, -10000}));
        EXPECT_EQ(values(CoherePipeline::buildCrossAttentionMask(400, 438, type)), std::vector<float>(400, 0.0f));

        // With true, the mask always spans 108 slots and opens those up to the position, so
        // position 0 opens one slot and position 107 opens all. With false, it has position + 1
        // slots, all open.
        auto first = values(CoherePipeline::buildSelfAttentionMask(0, true, type));
        ASSERT_EQ(first.size(), 108u);
        EXPECT_EQ(first[0], 0.0f);
        EXPECT_EQ(std::count(first.begin(), first.end(), -10000.0f), 107);
        EXPECT_EQ(values(CoherePipeline::buildSelfAttentionMask(107, true, type)), std::vector<float>(108, 0.0f));
        EXPECT_EQ(values(CoherePipeline::buildSelfAttentionMask(12, false, type)), std::vector<float>(13, 0.0f));
    }
    // The requested element type is kept even for Int32, and -10000 reads back exactly.
    EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(3, 1, MultiArrayDataType::Int32).dataType(), MultiArrayDataType::Int32);
    EXPECT_EQ(values(CoherePipeline::buildCrossAttentionMask(3, 1, MultiArrayDataType::Int32)), (std::vector<float>{0, -10000, -10000}));
}

TEST(CohereDecodingStepsTest, logitsAreReadThroughStridesAndTypes) {
    // A [2, 2] view whose rows are three elements apart: the padding element must not be read.
    std::vector<float> storage{1, 2, 99, 3, 4, 99};
    // Strides {3, 1} put rows three elements apart, so the 99 between rows must be skipped.
    auto view = MultiArray::wrap(storage.data(), {2, 2}, MultiArrayDataType::Float32, {3, 1});
    EXPECT_EQ(values(view), (std::vector<float>{1, 2, 3, 4}));
    MultiArray half({3}, MultiArrayDataType::Float16);
    // -0.5, 0.5 and 1.5 are exact in half precision, so equality holds after the round trip.
    for (int i = 0; i < 3; ++i) half.data<uint16_t>()[i] = ml::floatToFloat16(float(i) - 0.5f);
    EXPECT_EQ(values(half), (std::vector<float>{-0.5f, 0.5f, 1.5f}));
    MultiArray empty({0}, MultiArrayDataType::Float32);
    EXPECT_TRUE(values(empty).empty());

    // zeroFill clears integer arrays too, including the 7 written before.
    MultiArray ints({4}, MultiArrayDataType::Int32);
    ints.data<int32_t>()[2] = 7;
    CoherePipeline::zeroFill(ints);
    EXPECT_EQ(values(ints), std::vector<float>(4, 0.0f));
}

TEST(CohereDecodingStepsTest, repetitionPenalty) {
    std::vector<float> scores{4, -4, 1, 3};
    // Penalty 2 halves the positive score 4 and doubles the negative -4. The repeated id 0 is
    // penalised once, and ids 9 and -1, outside the scores, are skipped. Penalty 1 leaves the
    // scores unchanged.
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1, 0, 0, 9, -1}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{2, -8, 1, 3}));  // each id once; ids outside ignored
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1}, 1.0f);
    EXPECT_EQ(scores, (std::vector<float>{2, -8, 1, 3}));
}

TEST(CohereDecodingStepsTest, noRepeatNgram) {
    struct Case { const char* name; Ids history; int n; std::vector<bool> banned; };
    const int a = 0, b = 1, c = 2;
    // A banned id's score is set to -1e9. In the trigram case the last two ids, a and b, earlier
    // led to c, so c is banned. Unigram bans every id seen, while a history shorter than n or n =
    // 0 bans nothing. A banned id beyond the scores is ignored.
    for (const Case& test : {Case{"trigram", {a, b, c, a, b}, 3, {false, false, true, false}},
                             Case{"historyTooShort", {a}, 3, {false, false, false, false}},
                             Case{"off", {a, b, a, b}, 0, {false, false, false, false}},
                             Case{"unigram", {a, c, 9}, 1, {true, false, true, false}},
                             Case{"bigram", {a, b, a}, 2, {false, true, false, false}},
                             Case{"bannedIdOutsideScores", {a, 9, a}, 2, {false, false, false, false}}}) {
        std::vector<float> scores(4, 1.0f);
        CoherePipeline::applyNoRepeatNgram(scores, test.history, test.n);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(scores[i] == -1e9f, test.banned[i]) << test.name << " id " << i;
    }
}

TEST(CohereTokenStreamsTest, joinsAtTheOverlap) {
    struct Case { const char* name; Ids prefix, suffix; int minMatch; Ids merged; };
    for (const Case& test : {
             // The suffix is appended from just after its matched run, and the whole prefix is
             // kept even past the run, as prefixKeepsItsTail shows. A run shorter than minMatch
             // gives plain concatenation.
             Case{"overlap", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
             Case{"runTooShort", {1, 2, 3}, {2, 3, 9}, 4, {1, 2, 3, 2, 3, 9}},
             Case{"prefixKeepsItsTail", {7, 1, 2, 3, 4, 9}, {1, 2, 3, 4, 5}, 4, {7, 1, 2, 3, 4, 9, 5}},
             Case{"emptyPrefix", {}, {5, 6}, 4, {5, 6}},
             Case{"emptySuffix", {5, 6}, {}, 4, {5, 6}},
             Case{"firstOfEqualRunsWins", {1, 2, 3, 4, 8, 1, 2, 3, 4}, {1, 2, 3, 4, 7}, 4, {1, 2, 3, 4, 8, 1, 2, 3, 4, 7}},
         }) {
        EXPECT_EQ(CoherePipeline::mergeTokenStreams(test.prefix, test.suffix, 32, test.minMatch), test.merged) << test.name;
    }
    // Only the last `windowTokens` of the prefix are compared.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2, 3, 4, 9, 9}, {1, 2, 3, 4, 5}, 2, 2),
              (Ids{1, 2, 3, 4, 9, 9, 1, 2, 3, 4, 5}));
}

TEST(CohereTokenTextTest, convertsPiecesToText) {
    // Pieces mark word starts with U+2581, which becomes a space that is trimmed at the start of
    // the text. Pieces of the form <0xHH> are raw bytes.
    const CoherePipeline::Vocabulary vocabulary{
        {1, "x"},          {100, "\u2581Hello"}, {101, "<0xC3>"}, {102, "<0xA9>"}, {103, "<|pnc|>"},
        {104, "\u2581a"},  {105, "<0x21>"},      {106, "\u2581b"}, {107, "<0x1F6>"}, {108, ""}, {109, "\t\u2581x\n "},
    };
    struct Case { const char* name; Ids ids; std::string text; };
    // Byte pieces join into one UTF-8 character even across a control piece, and a lone byte
    // becomes U+FFFD. Ids 1, 3 and 4 give nothing, although id 1 has a piece, and unknown, empty
    // and negative ids vanish. Surrounding spaces and tabs are trimmed while the newline stays.
    for (const Case& test : {Case{"controlIdsDropped", {4, 100, 3}, "Hello"},
                             Case{"bytesJoin", {101, 102}, "\u00e9"},
                             Case{"lonelyByte", {100, 101}, "Hello\ufffd"},
                             Case{"controlPieceKeepsBytesTogether", {101, 103, 102}, "\u00e9"},
                             Case{"bytesBetweenWords", {104, 105, 106}, "a! b"},
                             Case{"sevenCharactersAreText", {107}, "<0x1F6>"},
                             Case{"unknownEmptyNegative", {999, 108, -5, 1}, ""},
                             Case{"lineBreaksStay", {109}, "x\n"},
                             Case{"none", {}, ""}}) {
        EXPECT_EQ(CoherePipeline::convertTokensToText(test.ids, vocabulary), test.text) << test.name;
    }
    // Lowercase hex is accepted; anything other than exactly two hex digits between "<0x" and ">"
    // is refused.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xff>"), uint8_t(255));
    for (const char* piece : {"<0xG1>", "<0x41", "<0x4>", "0x41>", "<0x41>>"}) {
        EXPECT_FALSE(CoherePipeline::parseByteFallback(piece).has_value()) << piece;
    }
}

}  // namespace
}  // namespace sonalith
