/*
 * Exercises the vocabulary loader and decoder. Each test writes a JSON object into a temporary
 * vocab.json and builds a Tokenizer from that path. It then checks the decoded text, the parsed
 * id-to-piece map or the exact TokenizerError message. Decode cases share one eight-entry
 * vocabulary, and rejection cases share a message prefix that names the file.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryDirectory;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

class TokenizerFile : public ::testing::Test {
protected:
    // The ofstream is a temporary, so it is flushed and closed at the end of the statement, before
    // the Tokenizer reads the file. The trunc flag lets one fixture write vocabularies over the
    // same path.
    Tokenizer make(const std::string& json) {
        const fs::path path = directory.path() / "vocab.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << json;
        return Tokenizer(path);
    }
    TemporaryDirectory directory;
};

struct DecodeCase {
    const char* name;
    std::vector<int> ids;
    std::string text;
};

class TokenizerDecode : public TokenizerFile, public ::testing::WithParamInterface<DecodeCase> {};

// Pieces starting with U+2581 decode with a space in its place, so {1, 2, 3} gives " Hello world"
// before the leading space is trimmed. Id 7 holds two markers, so {1, 7, 2} keeps three inner
// spaces.
TEST_P(TokenizerDecode, joinsPiecesAndTrimsHorizontalSpace) {
    const Tokenizer tokenizer = make(R"({"1": "\u2581Hello", "2": "\u2581wor", "3": "ld", "4": "line\n",
        "5": " \t", "6": "\u00a0", "7": "\u2581\u2581", "8": "\u3000x"})");
    EXPECT_EQ(tokenizer.decode(GetParam().ids), GetParam().text);
}

// Trimming removes ASCII blanks and tabs, no-break space and ideographic space at either end, but
// keeps a line break. Ids missing from the vocabulary are dropped without error.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerDecode,
    ::testing::Values(DecodeCase{"empty", {}, ""}, DecodeCase{"helloWorld", {1, 2, 3}, "Hello world"},
                      DecodeCase{"unknownIdDropped", {2, 99, 3}, "world"},
                      DecodeCase{"trailingLineBreakKept", {1, 4}, "Helloline\n"},
                      DecodeCase{"blanksAndTabsAtEdgesVanish", {5, 1, 5}, "Hello"},
                      DecodeCase{"noBreakSpaceTrimmed", {6, 1, 6}, "Hello"},
                      DecodeCase{"innerRunsKept", {1, 7, 2}, "Hello   wor"},
                      DecodeCase{"ideographicSpaceTrimmed", {8}, "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only keys made of one optional sign and decimal digits that fit in int64_t survive, so INT64_MIN
// is kept while the 20-digit key is dropped. None of the five spellings of 4 parse, so piece(4) is
// empty, and rawToken keeps the marker.
TEST_F(TokenizerFile, parsesStrictDecimalIdsAndSkipsTheRest) {
    const Tokenizer tokenizer = make(R"({"+5": "plus", "-3": "minus", " 4": "blank", "4.0": "point", "0x4": "hex",
        "4a": "letters", "": "empty", "--2": "signs", "+-2": "mixed", "99999999999999999999": "huge",
        "-9223372036854775808": "lowest", "10": "\u2581ten"})");
    const std::map<int64_t, std::string> expected{
        {5, "plus"}, {-3, "minus"}, {INT64_MIN, "lowest"}, {10, "\u2581ten"}};
    EXPECT_EQ(tokenizer.vocabulary(), expected);
    EXPECT_EQ(tokenizer.piece(10), "\u2581ten");
    EXPECT_EQ(tokenizer.rawToken(10), "\u2581ten");
    EXPECT_EQ(tokenizer.piece(4), std::nullopt);
}

// With no entries every id is unknown, so all of them are dropped.
TEST_F(TokenizerFile, emptyObjectDecodesEverythingToNothing) {
    const Tokenizer tokenizer = make("{}");
    EXPECT_TRUE(tokenizer.vocabulary().empty());
    EXPECT_EQ(tokenizer.decode(std::vector<int>{1, 2, 3}), "");
}

struct RejectCase {
    const char* name;
    std::string json;
    std::string messageEnd;
};

class TokenizerReject : public TokenizerFile, public ::testing::WithParamInterface<RejectCase> {};

// The expected message is built from the fixture's path, so it checks the quoting of the file name
// as well as the JSON type named at its end.
TEST_P(TokenizerReject, rejectsWhatIsNotAnObjectOfStrings) {
    const std::string prefix = "Vocabulary \"" + (directory.path() / "vocab.json").string() + "\" ";
    EXPECT_THAT([&] { make(GetParam().json); },
                ThrowsMessage<TokenizerError>(prefix + GetParam().messageEnd));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerReject,
    ::testing::Values(RejectCase{"array", R"(["a", "b"])", "must be a JSON object of strings: the top level is array"},
                      RejectCase{"number", "7", "must be a JSON object of strings: the top level is number"},
                      RejectCase{"numberValue", R"({"1": "a", "2": 3})",
                                 "must be a JSON object of strings: member \"2\" is number"},
                      RejectCase{"nestedValue", R"({"1": {"x": "y"}})",
                                 "must be a JSON object of strings: member \"1\" is object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parser detail after the colon is not pinned, hence StartsWith. The missing-file case ends with
// the system error text.
TEST_F(TokenizerFile, malformedAndMissingFilesAreClearErrors) {
    const std::string path = (directory.path() / "vocab.json").string();
    EXPECT_THAT([&] { make(R"({"1": "a")"); },
                ThrowsMessage<TokenizerError>(StartsWith("Vocabulary \"" + path + "\" is not valid JSON: ")));
    const fs::path missing = directory.path() / "absent.json";
    EXPECT_THAT([&] { Tokenizer{missing}; },
                ThrowsMessage<TokenizerError>("Cannot read vocabulary \"" + missing.string() + "\": No such file or directory"));
}

}  // namespace
}  // namespace sonalith
