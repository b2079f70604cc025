/*
 * Checks how the phoneme vocabulary is read from vocab.json and how it turns text into ids between
 * two boundary zeros. It also checks how a voice pack file is size-checked and sliced into two
 * 128-value style vectors for a given phoneme count.
 */
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Support/KokoroModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::TemporaryDirectory;
using testsupport::writeFile;

TEST(KokoroAneVocabTest, keepsOnlySingleCharacterKeysWithIntegerIds) {
    TemporaryDirectory folder;
    // Of these nine keys only a, e plus a combining acute, ə and f survive. ab is two characters,
    // 2.5 and "7" are not integers, the empty key has no character, and 4294967296 is beyond 32
    // bits. Negative ids are kept.
    writeFile(folder.path() / "vocab.json",
              R"({"a": 5, "ab": 6, "b": 2.5, "c": "7", "": 8, "e\u0301": 9, "ə": 10, "d": 4294967296, "f": -3})");
    const KokoroAneVocab vocab = KokoroAneVocab::load(folder.path() / "vocab.json");
    EXPECT_EQ(vocab.map().size(), 4u);
    // The decomposed key matches its precomposed form; symbols the map lacks are dropped.
    EXPECT_THAT(vocab.encode("a\u00e9əxf"), ElementsAre(0, 5, 9, 10, -3, 0));
}

TEST(KokoroAneVocabTest, loadFailuresNameTheFile) {
    TemporaryDirectory folder;
    // The folder name holds a space, and the message must show the whole path.
    const auto file = folder.path() / "my vocab" / "vocab.json";
    EXPECT_THAT([&] { KokoroAneVocab::load(file); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne vocab.json not found at " + file.string() + ".")));
    writeFile(file, "[1, 2]");
    EXPECT_THAT([&] { KokoroAneVocab::load(file); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne vocab.json at " + file.string() +
                                                    " is malformed: expected top-level JSON object")));
    writeFile(file, "{not json");
    // Text that is not JSON at all only has to throw; the exception type is left open.
    EXPECT_THROW(KokoroAneVocab::load(file), std::exception);
}

TEST(KokoroAneVocabTest, encodesUpTo510CharactersBetweenBoundaryIds) {
    const KokoroAneVocab vocab({{"a", 7}});
    // When no symbol is known, the result is just the two boundary ids.
    EXPECT_THAT(vocab.encode(""), ElementsAre(0, 0));
    EXPECT_THAT(vocab.encode("zzz"), ElementsAre(0, 0));
    // 510 characters give 512 ids: one per character plus the two boundary ids.
    EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
    EXPECT_THAT([&] { vocab.encode(std::string(511, 'a')); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne phoneme sequence has 511 characters (max 510).")));
    // A letter with its combining mark counts once.
    std::string clusters;
    // 510 clusters are 1020 code points, yet they stay within the limit because length counts
    // user-perceived characters.
    for (int i = 0; i < 510; ++i) clusters += "e\u0301";
    EXPECT_NO_THROW(vocab.encode(clusters));
}

struct PackSizeCase {
    const char* name;
    size_t bytes;
    std::string message;  // empty: loads
};

class KokoroAneVoicePackSizeTest : public ::testing::TestWithParam<PackSizeCase> {};

TEST_P(KokoroAneVoicePackSizeTest, acceptsExactly130560Floats) {
    TemporaryDirectory folder;
    const auto file = folder.path() / "v.bin";
    // The file holds only zero bytes, so only its size matters.
    writeFile(file, std::string(GetParam().bytes, '\0'));
    if (GetParam().message.empty()) {
        EXPECT_EQ(KokoroAneVoicePack::load(file).storage().size(), 130560u);
    } else {
        EXPECT_THAT([&] { KokoroAneVoicePack::load(file); }, ThrowsMessage<KokoroAneError>(StrEq(GetParam().message)));
    }
}

// 522240 bytes are 130560 floats of 4 bytes, that is 510 rows of 256. One byte over fails the
// multiple-of-4 check before any count is taken. Four bytes short gives 130559, and an empty file
// gives 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KokoroAneVoicePackSizeTest,
    ::testing::Values(PackSizeCase{"exact", 522240, ""},
                      PackSizeCase{"oneFloatShort", 522236,
                                   "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559"},
                      PackSizeCase{"oneByteOver", 522241,
                                   "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4"},
                      PackSizeCase{"empty", 0, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KokoroAneVoicePackTest, missingFileIsNamed) {
    EXPECT_THAT([] { KokoroAneVoicePack::load("/nonexistent/af_heart.bin"); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne voice pack not found at /nonexistent/af_heart.bin.")));
}

TEST(KokoroAneVoicePackTest, slicesTheRowOfTheLengthWithTheProsodyHalfLast) {
    TemporaryDirectory folder;
    writeFile(folder.path() / "v.bin", testsupport::kokoroVoicePackBytes());
    const KokoroAneVoicePack pack = KokoroAneVoicePack::load(folder.path() / "v.bin");
    // Each pair is a phoneme count and the row it selects: the count minus one, held between 0 and
    // 509. So -4, 0 and 1 all pick row 0, and 5000 picks row 509.
    const std::vector<std::pair<long, float>> rows{{-4, 0}, {0, 0}, {1, 0}, {100, 99}, {510, 509}, {5000, 509}};
    for (const auto& [count, row] : rows) {
        const auto style = pack.slice(count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        // Row r reads as r in the timbre vector and as -r in the style vector, so both ends of
        // each vector show which row was taken.
        EXPECT_EQ(style.styleTimbre.front(), row) << count;
        EXPECT_EQ(style.styleTimbre.back(), row) << count;
        EXPECT_EQ(style.styleS.front(), -row) << count;
        EXPECT_EQ(style.styleS.back(), -row) << count;
    }
}

}  // namespace
}  // namespace sonalith
