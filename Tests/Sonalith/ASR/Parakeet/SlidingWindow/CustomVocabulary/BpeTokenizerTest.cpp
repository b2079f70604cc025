/*
 * Tests loading a BPE tokenizer from a tokenizer.json file and encoding text with it. The fixture
 * overwrites the file in its temporary directory and then loads from that directory, so each load
 * reads the most recent write. Load errors are BpeTokenizerError values with exact messages,
 * checked in a fixed order. Encoding is tested for merge ranks, ▁ for spaces, unknown pieces,
 * lower-casing, Unicode compatibility normalisation, and lookup that tries added tokens before the
 * vocabulary.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class BpeTokenizerTest : public ::testing::Test {
protected:
    // The file is written in binary mode, so the JSON bytes reach the tokenizer unchanged.
    std::shared_ptr<const BpeTokenizer> load(const std::string& json) {
        std::ofstream(directory_.path() / "tokenizer.json", std::ios::binary) << json;
        return BpeTokenizer::load(directory_.path());
    }

    void expectLoadFailure(const std::string& json, const std::string& message) {
        EXPECT_THAT([&] { load(json); }, ThrowsMessage<BpeTokenizerError>(StrEq(message))) << json;
    }

    // A BPE model with the given vocabulary and merge list texts.
    std::shared_ptr<const BpeTokenizer> model(const std::string& vocab, const std::string& merges,
                                              const std::string& added = "[]") {
        // Builds the root with "added_tokens" and a "model" object of type BPE; passing a
        // non-array `added` tests how that field is handled.
        return load(R"({"added_tokens": )" + added + R"(, "model": {"type": "BPE", "vocab": )" + vocab +
                    R"(, "merges": )" + merges + "}}");
    }

    testsupport::TemporaryDirectory directory_;
};

// A missing file is reported first, with the full path it looked for.
TEST_F(BpeTokenizerTest, loadingFailuresInOrder) {
    EXPECT_THAT([&] { BpeTokenizer::load(directory_.path()); },
                ThrowsMessage<BpeTokenizerError>(
                    StrEq("tokenizer.json not found at " + (directory_.path() / "tokenizer.json").string())));
    // Well-formed JSON whose root is not an object is told apart from text that does not parse at
    // all.
    expectLoadFailure("[1, 2]", "Invalid JSON: Root is not a dictionary");
    expectLoadFailure("{", "Invalid JSON: the file is not valid JSON");
    // A "model" that is present but not an object is reported as missing.
    expectLoadFailure(R"({"model": []})", "Missing required field: model");
    expectLoadFailure(R"({"model": {"vocab": {}}})", "Missing required field: model.type");
    // The type is tested before the vocabulary, whatever shape that has.
    expectLoadFailure(R"({"model": {"type": "Unigram", "vocab": 3}})",
                      "Unsupported tokenizer type: Unigram. Only 'BPE' is supported.");
    // The type check is case-sensitive: lower-case "bpe" is refused.
    expectLoadFailure(R"({"model": {"type": "bpe"}})", "Unsupported tokenizer type: bpe. Only 'BPE' is supported.");
    // Vocabulary ids must be numbers; a string id makes the whole vocabulary count as missing.
    expectLoadFailure(R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})",
                      "Missing required field: model.vocab");
    // Merges given as two-element arrays are refused; only strings holding a space-separated pair
    // are accepted.
    expectLoadFailure(R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})",
                      "Missing required field: model.merges");
}

TEST_F(BpeTokenizerTest, mergeEntriesAndAddedTokens) {
    const auto tokenizer = model(R"({"a": 1})", R"(["a b", "  a b", "a  b", "ab", "c ", "c d e"])",
                                 R"([{"content": "<s>", "id": 9}, {"content": 3, "id": 4}, {"content": "x"},
                                     {"content": "<s>", "id": 10}])");
    // "  a b" yields the same pair as "a b", "a  b" keeps its second space in the right half, "c d
    // e" splits at its first space, and "ab" and "c " give nothing.
    EXPECT_THAT(tokenizer->merges(), ElementsAre(Pair("a", "b"), Pair("a", "b"), Pair("a", " b"), Pair("c", "d e")));
    // An entry with a non-string content or no id is skipped, and a later entry for "<s>" replaces
    // the earlier one.
    EXPECT_THAT(tokenizer->addedTokens(), ElementsAre(Pair("<s>", 10)));
}

TEST_F(BpeTokenizerTest, malformedAddedTokensAreIgnored) {
    // An "added_tokens" value that is not an array gives no added tokens.
    EXPECT_THAT(model(R"({"a": 1})", "[]", R"({"content": "a", "id": 2})")->addedTokens(), IsEmpty());
    // A single non-object element drops the whole list, unlike the bad objects above, which are
    // skipped one at a time.
    EXPECT_THAT(model(R"({"a": 1})", "[]", R"([{"content": "a", "id": 2}, 5])")->addedTokens(), IsEmpty());
}

TEST_F(BpeTokenizerTest, mergesByRankAcrossWordBoundaries) {
    const auto tokenizer = model(R"({"<unk>": 0, "▁": 1, "h": 2, "e": 3, "he": 4, "▁he": 5, "a": 6, "aa": 7,
                                    "▁a": 8, "y": 9, "ey": 10, "b": 11})",
                                 R"(["h e", "▁ he", "a a", "e y"])");
    // With the third argument set, a ▁ goes before the text, so "▁ he" merges into id 5; without
    // it only "he" (id 4) forms.
    EXPECT_THAT(tokenizer->encode("He", true, true), ElementsAre(5));
    EXPECT_THAT(tokenizer->encode("He", false, false), ElementsAre(4));
    // Pairs merge from the left: the first two a's join, and the third has no partner left.
    EXPECT_THAT(tokenizer->encode("aaa", false, false), ElementsAre(7, 6));  // the third waits for a later rule
    EXPECT_THAT(tokenizer->encode("aaaa", false, false), ElementsAre(7, 7));
    // The whole text is one piece sequence: "▁he" forms across the space.
    EXPECT_THAT(tokenizer->encode("a he", false, false), ElementsAre(6, 5));
    // Each space becomes its own ▁, and no merge rule joins two of them.
    EXPECT_THAT(tokenizer->encode("a  b", false, false), ElementsAre(6, 1, 1, 11));
    // A tab is not turned into ▁; with no piece of its own it becomes the unknown id 0.
    EXPECT_THAT(tokenizer->encode("a\tb", false, false), ElementsAre(6, 0, 11));
    EXPECT_THAT(tokenizer->encode("hey", false, false), ElementsAre(4, 9));  // "h e" outranks "e y"
    EXPECT_THAT(tokenizer->encode("", false, true), ElementsAre(1));
    EXPECT_THAT(tokenizer->encode("", false, false), IsEmpty());
    // The text "<unk>" is split into characters like any other text, and each character is
    // unknown.
    EXPECT_THAT(tokenizer->encode("<unk>", false, false), ElementsAre(0, 0, 0, 0, 0));
}

TEST_F(BpeTokenizerTest, textIsLowerCasedAndCompatibilityNormalised) {
    const auto tokenizer = model(R"({"<unk>": 0, "▁": 1, "a": 2, "b": 3, "é": 4, "fi": 5, "f": 6, "i": 7})",
                                 R"(["f i"])");
    // Compatibility normalisation turns the no-break space into a plain space, which then becomes
    // ▁.
    EXPECT_THAT(tokenizer->encode("A\u00a0B", false, false), ElementsAre(2, 1, 3));  // no-break space
    EXPECT_THAT(tokenizer->encode("E\u0301", false, false), ElementsAre(4));        // composed after lower-casing
    EXPECT_THAT(tokenizer->encode("\ufb01", false, false), ElementsAre(5));         // the ligature unfolds, then merges
}

TEST_F(BpeTokenizerTest, pieceLookupOrder) {
    const auto withUnknown = model(R"({"a": 1, "<unk>": 2})", "[]", R"([{"content": "a", "id": 7}, {"content": "<unk>", "id": 8}])");
    // Added tokens win over the vocabulary: "a" gives 7 rather than 1, and an unknown character
    // gives the added "<unk>" id 8.
    EXPECT_THAT(withUnknown->encode("az", false, false), ElementsAre(7, 8));
    const auto vocabularyUnknown = model(R"({"a": 1, "<unk>": 2})", "[]");
    EXPECT_THAT(vocabularyUnknown->encode("az", false, false), ElementsAre(1, 2));
    const auto noUnknown = model(R"({"a": 1})", "[]");
    // With no "<unk>" entry anywhere, an unknown character gives id 0.
    EXPECT_THAT(noUnknown->encode("az", false, false), ElementsAre(1, 0));
    // A decomposed vocabulary entry still meets the composed text.
    const auto decomposed = model(R"({"e\u0301": 3})", "[]");
    EXPECT_THAT(decomposed->encode("é", false, false), ElementsAre(3));
}

}  // namespace
}  // namespace sonalith
