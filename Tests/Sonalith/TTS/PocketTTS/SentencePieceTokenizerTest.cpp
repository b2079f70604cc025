/*
 * Tests reading a SentencePiece model and encoding text with it. Models are built in memory from
 * (piece, score) pairs, where a piece's id is its place in the list, and the tokenizer picks the
 * segmentation with the best total score. Cases cover malformed protobuf input with the kind of
 * error each gives, fields the reader skips, score ties, duplicate pieces, text no segmentation
 * covers, canonically equivalent Unicode and models with no usable pieces.
 */
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include "Support/PocketTtsFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using testsupport::protoLengthDelimited;
using testsupport::protoTag;
using testsupport::protoVarint;
using testsupport::sentencePieceModelBytes;
using ParseKind = SentencePieceProto::ParseError::Kind;

// The span views the string's bytes, so the string must outlive it.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

SentencePieceTokenizer tokenizerOf(const std::vector<std::pair<std::string, float>>& pieces) {
    const std::string bytes = sentencePieceModelBytes(pieces);
    return SentencePieceTokenizer(bytesOf(bytes));
}

struct MalformedCase {
    const char* name;
    std::string bytes;
    ParseKind kind;
};

class SentencePieceMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(SentencePieceMalformedTest, refusesTheFileWithItsCase) {
    try {
        SentencePieceProto::parse(bytesOf(GetParam().bytes));
        // Reached only when parse returns instead of throwing.
        FAIL() << "parsed";
    } catch (const SentencePieceProto::ParseError& error) {
        EXPECT_EQ(error.kind, GetParam().kind);
    }
}

// Input that ends early gives unexpectedEnd, including a length too large to fit or a fixed32
// running past its own piece's end. Group wire types, wire type 6 and a varint still continuing at
// its tenth byte give invalidData.
INSTANTIATE_TEST_SUITE_P(
    Files, SentencePieceMalformedTest,
    ::testing::Values(
        MalformedCase{"endsInsideAVarint", protoTag(1, 2) + "\x85", ParseKind::unexpectedEnd},
        MalformedCase{"lengthPastTheEnd", protoTag(1, 2) + protoVarint(10) + "abc", ParseKind::unexpectedEnd},
        MalformedCase{"hugeLength", protoTag(1, 2) + protoVarint(UINT64_MAX), ParseKind::unexpectedEnd},
        MalformedCase{"fixed64PastTheEnd", protoTag(5, 1) + "1234567", ParseKind::unexpectedEnd},
        MalformedCase{"fixed32InPiecePastItsEnd", protoLengthDelimited(1, protoTag(2, 5) + "12") + "34",
                      ParseKind::unexpectedEnd},
        MalformedCase{"groupAtTopLevel", protoTag(7, 3), ParseKind::invalidData},
        MalformedCase{"groupEndInPiece", protoLengthDelimited(1, protoTag(4, 4)), ParseKind::invalidData},
        MalformedCase{"wireTypeSix", protoTag(2, 6), ParseKind::invalidData},
        MalformedCase{"tenthVarintByteContinues", protoTag(3, 0) + std::string(9, '\xFF') + "\x81",
                      ParseKind::invalidData},
        MalformedCase{"pieceTextNotUtf8", protoLengthDelimited(1, protoLengthDelimited(1, "a\xC3")),
                      ParseKind::invalidUtf8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SentencePieceProtoTest, readsPiecesAndSkipsEverythingElse) {
    // A piece without text, one whose score is a varint (skipped), settings fields of every
    // wire type, and a tenth varint byte carrying bit 63.
    std::string bytes = protoLengthDelimited(1, protoTag(2, 0) + protoVarint(5));
    // These fields sit between pieces at the top level and must not stop the read: the two pieces
    // after them still come back.
    bytes += protoTag(9, 1) + "12345678" + protoTag(9, 5) + "1234" + protoTag(9, 0) + std::string(9, '\xFF') + "\x01";
    bytes += sentencePieceModelBytes({{"ab", -1.5f}, {"\u00e9", 2.0f}});
    const auto pieces = SentencePieceProto::parse(bytesOf(bytes));
    // All three pieces come back in file order, the text-less one first with empty text and score
    // 0.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].piece, "");
    EXPECT_EQ(pieces[0].score, 0.0f);
    EXPECT_EQ(pieces[1].piece, "ab");
    EXPECT_EQ(pieces[1].score, -1.5f);
    EXPECT_EQ(pieces[2].piece, "\u00e9");
    EXPECT_TRUE(SentencePieceProto::parse({}).empty());
}

TEST(SentencePieceTokenizerTest, findsTheBestScoringSegmentation) {
    // "▁hello" as a whole beats "▁he" + "llo"; "▁there" is only reachable in pieces.
    const auto tokenizer = tokenizerOf({{"\u2581", -5}, {"\u2581hello", -1}, {"\u2581he", -1}, {"llo", -1},
                                        {"\u2581t", -2}, {"here", -2}, {".", -1}});
    // Ids follow list order: "▁hello" (1) at -1 beats "▁he" + "llo" at -2, and "there" becomes
    // "▁t" (4) + "here" (5).
    EXPECT_EQ(tokenizer.encode("hello there."), (std::vector<int64_t>{1, 4, 5, 6}));
    // Length counts code points: "▁hello" is six, though it takes eight bytes.
    EXPECT_EQ(tokenizer.maxPieceLength(), 6u);
    EXPECT_EQ(tokenizer.encode(""), std::vector<int64_t>{});
    // A lone space gives two marker ids.
    EXPECT_EQ(tokenizer.encode(" "), (std::vector<int64_t>{0, 0}));
}

TEST(SentencePieceTokenizerTest, equalTotalsKeepTheLongestLastPiece) {
    const auto tokenizer = tokenizerOf({{"\u2581a", -1}, {"b", -1}, {"\u2581", -1}, {"ab", -1}});
    // Both "▁a" + "b" and "▁" + "ab" total -2; the tie goes to the one ending in the longer piece,
    // "ab".
    EXPECT_EQ(tokenizer.encode("ab"), (std::vector<int64_t>{2, 3}));
}

TEST(SentencePieceTokenizerTest, duplicatePiecesUseTheLaterIdAndScore) {
    const auto tokenizer = tokenizerOf({{"\u2581x", 5}, {"\u2581", -1}, {"x", -1}, {"\u2581x", -10}});
    // The later "▁x" (id 3, score -10) loses against "▁" + "x" (total -2).
    EXPECT_EQ(tokenizer.encode("x"), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(tokenizer.pieceId("\u2581x"), 3);
}

TEST(SentencePieceTokenizerTest, uncoveredTextFallsBackToSingleScalarsAndDropsTheRest) {
    const auto tokenizer = tokenizerOf({{"\u2581", -1}, {"a", -1}, {"b", -1}, {"ab", 10}});
    // "?" is in no piece, so no segmentation reaches the end: markers and letters one by one.
    EXPECT_EQ(tokenizer.encode("ab ?b"), (std::vector<int64_t>{0, 1, 2, 0, 2}));
}

TEST(SentencePieceTokenizerTest, matchesUnderCanonicalEquivalence) {
    const auto tokenizer = tokenizerOf({{"\u2581", -1}, {"\u00e9", -1}, {"e\u0301t", -1}, {"\u2581ab", -9}});
    // Decomposed input meets a composed piece, and composed input a decomposed one.
    EXPECT_EQ(tokenizer.encode("e\u0301"), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(tokenizer.encode("\u00e9t"), (std::vector<int64_t>{0, 2}));
}

TEST(SentencePieceTokenizerTest, withoutPiecesEveryTextHasNoIds) {
    const auto tokenizer = tokenizerOf({});
    EXPECT_EQ(tokenizer.encode("hello"), std::vector<int64_t>{});
    EXPECT_EQ(tokenizer.maxPieceLength(), 0u);
    const auto onlyEmpty = tokenizerOf({{"", 1}});
    EXPECT_EQ(onlyEmpty.encode("a"), std::vector<int64_t>{});
}

}  // namespace
}  // namespace sonalith
